#!/usr/bin/env bash
# Installs xadesjs and @xmldom/xmldom (pinned by package-lock.json) into DEST, never globally:
#   install.sh DEST  ->  DEST/node_modules. Nothing is done when DEST already holds the same lock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: install.sh DEST}
mkdir -p "$dest"
if cmp -s "$here/package-lock.json" "$dest/package-lock.json" && [ -f "$dest/node_modules/xadesjs/package.json" ]; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
