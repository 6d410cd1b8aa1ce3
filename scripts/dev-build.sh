#!/usr/bin/env bash
# Incremental in-place build into a build directory of one's own: scripts/dev-build.sh NAME [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?build name}; shift
bdir=build/dev-$name
if [ ! -f "$bdir/build.ninja" ]; then
  .venv/bin/cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DBRIMLET_INPLACE=ON >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
.venv/bin/cmake --build "$bdir" "${targets[@]}" -- -k 0
