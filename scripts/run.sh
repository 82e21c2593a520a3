#!/usr/bin/env bash
# Builds the programs and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${TESK_BUILD_DIR:-$root/build}
echo "Built: $(ls "$build/bin")"
