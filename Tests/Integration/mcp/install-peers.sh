#!/bin/sh
# Installs the pinned SDKs and the scripts that drive orlenda-mcp into a folder of the build tree
# (never globally), and lays out the documents the scripts verify.
#   install-peers.sh SOURCE_DIR PEERS_DIR MAKE_DOCUMENTS PKI_DIR
set -eu
src=$1
dest=$2
make_documents=$3
pki=$4
mkdir -p "$dest/docs"
cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$dest/"
# npm ci replaces node_modules on every run: only when the lock changed.
if [ ! -d "$dest/node_modules" ] || ! cmp -s "$src/package-lock.json" "$dest/node_modules/.installed-lock.json"; then
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$dest/node_modules/.installed-lock.json"
fi
python3 "$make_documents" "$pki" "$dest/docs"
printf 'not a document\n' > "$dest/docs/notes.txt"
