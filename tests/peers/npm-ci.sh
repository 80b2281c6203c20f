#!/bin/sh
# npm-ci.sh SRC DEST: installs the test peer in SRC (its package.json and package-lock.json, which
# pin every package by version and integrity hash) into DEST with `npm ci`, without install
# scripts, and copies the peer's scripts beside it. DEST/node_modules/.qv-installed marks a
# complete install of exactly this lock file.
set -eu
src=$1
dest=$2
mkdir -p "$dest"
for f in "$src"/*.mjs; do cp "$f" "$dest/"; done
if [ -f "$dest/node_modules/.qv-installed" ] && cmp -s "$src/package-lock.json" "$dest/node_modules/.qv-installed"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
if ! command -v npm >/dev/null 2>&1; then
  echo "test peers: npm is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ! (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
  echo "test peers: npm ci in $dest failed (the npm registry must be reachable once):" >&2
  tail -n 20 "$dest/npm-ci.log" >&2
  exit 1
fi
cp "$src/package-lock.json" "$dest/node_modules/.qv-installed"
