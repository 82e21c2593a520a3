#!/usr/bin/env bash
# Builds everything and runs the whole test suite (lavapipe runs the GPU tests when no GPU is present), then
# runs the tests again in an AddressSanitizer + UndefinedBehaviorSanitizer build (set TESK_SKIP_SANITIZE=1
# to leave that pass out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${TESK_BUILD_DIR:-$root/build}
jobs=${TESK_TEST_JOBS:-$(nproc)}

# The MCP client tests use the official MCP SDK client from the npm registry, pinned by its lock file.
mcp_tests="$root/tests/mcp"
if [ -f "$mcp_tests/package-lock.json" ] && \
   ! [ "$mcp_tests/node_modules/.package-lock.json" -nt "$mcp_tests/package-lock.json" ]; then
  (cd "$mcp_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" ${TESK_CTEST_ARGS:-}) || status=1

if [ "${TESK_SKIP_SANITIZE:-0}" != 1 ]; then
  asan=${TESK_ASAN_BUILD_DIR:-$root/build-asan}
  TESK_BUILD_DIR="$asan" TESK_CMAKE_ARGS="-DTESK_SANITIZE=ON -DTESK_BUILD_APP=OFF -DTESK_BUILD_BENCH=OFF" \
    bash "$root/scripts/build.sh"
  # Leaks inside the Vulkan driver, loader and validation layer are theirs, not ours.
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
  export ASAN_OPTIONS="detect_stack_use_after_return=0:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # The long end-to-end runs and the Node client (which starts the program) run in the plain build only.
  (cd "$asan" && ctest --output-on-failure -j"$jobs" -LE long -E '^mcp\.' ) || status=1
fi
exit $status
