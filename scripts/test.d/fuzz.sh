#!/usr/bin/env bash
# Smoke run of every fuzz target: 30 seconds each, two at a time (the CI machine has two cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)
status=0
FUZZ_PARALLEL=2 bash scripts/fuzz.sh 30 || status=$?
echo "fuzz smoke run: $(( $(date +%s) - started ))s (build included)"
exit $status
