#!/usr/bin/env bash
# Smoke run of every fuzz target: 30 seconds each, one at a time. The test command runs this beside
# ctest, where a fuzzer gets only the CPU the tests leave: one at a time spreads the targets over the
# whole of ctest, also over its quieter second half, instead of crowding them into the busy first.
# fuzz.sh runs the targets that are fast even on little CPU first, while ctest's unit tests keep both
# cores busy; the slow ones get the quieter end.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)
status=0
# The sanitizer build of the test command already holds the targets; a plain build needs the fuzz preset.
preset=fuzz
[ "${PRESET:-}" = asan ] && preset=asan
FUZZ_PRESET=$preset FUZZ_PARALLEL=1 bash scripts/fuzz.sh 30 || status=$?
echo "fuzz smoke run: $(( $(date +%s) - started ))s (build included)"
exit $status
