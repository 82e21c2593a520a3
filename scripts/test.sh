#!/usr/bin/env bash
# Builds everything and runs the whole test suite (lavapipe runs the GPU tests when no GPU is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${TESK_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j"${TESK_TEST_JOBS:-2}" ${TESK_CTEST_ARGS:-}
