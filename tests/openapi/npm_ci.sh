#!/bin/sh
# npm_ci.sh: installs the pinned checker packages of this folder into the cache folder that
# node_dir.sh names, again only when the lock file changed. scripts/install-deps runs it (with
# the network); the test suite runs it too and then finds everything in place.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=$("$here/node_dir.sh")
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node and npm are needed for the API document checks (scripts/install-deps installs them)"
  exit 77
fi
if cmp -s "$here/package-lock.json" "$dest/node_modules/.installed-lock.json"; then
  echo "checker packages up to date in $dest"
  exit 0
fi
# Install beside the old copy and swap, so a failed install leaves the old one usable.
tmp=$dest.new.$$
rm -rf "$tmp"
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$tmp/"
(cd "$tmp" && npm ci --no-audit --no-fund --ignore-scripts --prefer-offline --loglevel=error)
cp "$here/package-lock.json" "$tmp/node_modules/.installed-lock.json"
rm -rf "$dest"
mv "$tmp" "$dest"
echo "checker packages installed in $dest"
