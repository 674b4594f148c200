#!/usr/bin/env bash
# Starts the desktop program from a build folder.
set -euo pipefail
build_dir=${1:-build}
if [[ -x "$build_dir/src/tovalo" ]]; then
  exec "$build_dir/src/tovalo"
fi
echo "The desktop program is not built yet; only the tests exist so far (make test)." >&2
