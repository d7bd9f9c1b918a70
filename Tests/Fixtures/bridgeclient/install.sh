#!/usr/bin/env bash
# Installs the driver's npm packages (playwright-core, pinned by package-lock.json) into DEST,
# never globally:  install.sh DEST  ->  DEST/node_modules. Nothing is done when DEST already
# holds the same lock. playwright-core downloads no browser; the driver uses Debian's chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: install.sh DEST}
mkdir -p "$dest"
if cmp -s "$here/package-lock.json" "$dest/package-lock.json" && [ -f "$dest/node_modules/playwright-core/package.json" ]; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
