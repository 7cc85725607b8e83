#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
#   scripts/test.sh            (build folder: build/)
# VX_BUILD_DIR, VX_BUILD_TYPE (Debug, Release, RelWithDebInfo, MinSizeRel), VX_JOBS
# and VX_SANITIZE=ON change the defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VX_BUILD_DIR:-$root/build}
jobs=${VX_JOBS:-$(nproc)}

"$root/scripts/setup.sh"
# An include that climbs the layers fails before the long build (CTest runs it too).
python3 "$root/scripts/check-layers.py" "$root"
cmake -S "$root" -B "$build" -G Ninja -DVX_SANITIZE="${VX_SANITIZE:-OFF}" \
  -DCMAKE_BUILD_TYPE="${VX_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600
