#!/usr/bin/env bash
# Installs the dependencies (when missing), configures and builds into build/ (or $TESK_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${TESK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${TESK_BUILD_TYPE:-RelWithDebInfo} ${TESK_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
