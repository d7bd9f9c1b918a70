#!/bin/sh
# Installs the pinned SDKs and the scripts that drive orlenda-mcp into a folder of the build tree
# (never globally), and lays out the documents the scripts verify.
#   install-peers.sh SOURCE_DIR PEERS_DIR
set -eu
src=$1
dest=$2
mkdir -p "$dest/docs"
cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$dest/"
# npm ci replaces node_modules on every run: only when the lock changed.
if [ ! -d "$dest/node_modules" ] || ! cmp -s "$src/package-lock.json" "$dest/node_modules/.installed-lock.json"; then
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$dest/node_modules/.installed-lock.json"
fi
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' > "$dest/docs/unsigned.pdf"
printf 'not a document\n' > "$dest/docs/notes.txt"
