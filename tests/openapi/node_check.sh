#!/bin/sh
# node_check.sh SCRIPT ARGS...: runs one checker with the packages npm_ci.sh installed.
set -eu
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is needed for the API document checks (scripts/install-deps installs it)"
  exit 77
fi
NODE_PATH=$("$(dirname "$0")/node_dir.sh")/node_modules exec node "$@"
