#!/usr/bin/env bash
# Smoke run of every fuzz target: 30 seconds each, two at a time (the CI machine has two cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)
status=0
# The sanitizer build of the test command already holds the targets; a plain build needs the fuzz preset.
preset=fuzz
[ "${PRESET:-}" = asan ] && preset=asan
FUZZ_PRESET=$preset FUZZ_PARALLEL=2 bash scripts/fuzz.sh 30 || status=$?
echo "fuzz smoke run: $(( $(date +%s) - started ))s (build included)"
exit $status
