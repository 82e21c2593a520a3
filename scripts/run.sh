#!/usr/bin/env bash
# Builds the programs and runs the main job: a whole capture (frames, COLMAP camera solve, Gaussian training)
# of the sample photos in samples/monstree, or of the media given as arguments.
# The result lands in build/sample-run/<name>_corvantis/output/scene.ply.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${TESK_BUILD_DIR:-$root/build}
# Vanilla refines only after step 500 and before half the run, so the sample needs well over 1200 steps to
# grow any splats; 2000 gives four refinement rounds and the first SH band in a few minutes on a CPU.
if [ $# -eq 0 ]; then
  set -- "$root/samples/monstree" --iterations "${TESK_SAMPLE_ITERATIONS:-2000}"
fi
exec "$build/bin/CorvantisCLI" run "$@" --out "$build/sample-run"
