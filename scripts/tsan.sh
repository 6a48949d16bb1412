#!/usr/bin/env bash
# Builds the ThreadSanitizer preset and runs the C++ suite under it. Every process the tests start
# (the backend, the local stand-ins) writes its reports to build/tsan/reports/, which a test's own
# output would otherwise lose; the script prints them and exits non-zero when there is any report
# or a failed test. Extra arguments go to ctest (e.g. `scripts/tsan.sh -L unit` or `-R Scheduler`).
#   TSAN_JOBS  tests run at once (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build-env.sh
build_env
JOBS=${TSAN_JOBS:-2}

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j2

reports=$PWD/build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
# Added to the preset's options (the suppressions file, both stacks of a lock-order inversion):
# one report file per process.
export TSAN_OPTIONS="log_path=$reports/tsan"

status=0
ctest --preset tsan --output-on-failure --timeout 900 -j "$JOBS" "$@" || status=1

shopt -s nullglob
files=("$reports"/tsan.*)
if ((${#files[@]})); then
  for f in "${files[@]}"; do
    echo "== $f"
    cat "$f"
  done
  echo "ThreadSanitizer: ${#files[@]} process(es) reported; see above"
  status=1
else
  echo "ThreadSanitizer: no reports"
fi
exit $status
