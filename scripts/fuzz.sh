#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 30), then prints per target
# the executions, the speed, libFuzzer's final coverage (cov: edges, ft: features) and whether it
# crashed. Exits non-zero when any target crashed, leaked or timed out; the input that did it is
# kept in build/fuzz/artifacts/<target>/.
#   FUZZ_PARALLEL  targets run at once (default 1)
#   FUZZ_TARGETS   names to run instead of all of them (e.g. "http_request minisign")
#   FUZZ_NICE      niceness of the runs (default 0)
#   FUZZ_PRESET    the build to take the targets from: fuzz (default; optimised, for long runs) or
#                  asan (unoptimised; the test command's build, so its smoke run builds nothing new)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
PARALLEL=${FUZZ_PARALLEL:-1}
NICE=${FUZZ_NICE:-0}
source scripts/lib/build-env.sh
build_env

# Fastest first (executions a second): run beside other work, the slow ones get the later, often
# quieter time.
ALL_TARGETS=(minisign release_document bridge_message user_status voice_upload transcript_folding
             brain_answer route_bodies http_request)
read -r -a TARGETS <<<"${FUZZ_TARGETS:-${ALL_TARGETS[*]}}"

PRESET_NAME=${FUZZ_PRESET:-fuzz}
cmake --preset "$PRESET_NAME" >/dev/null
cmake --build --preset "$PRESET_NAME" -j2 --target "${TARGETS[@]/#/fuzz_}"

BUILD=build/$PRESET_NAME
mkdir -p "$BUILD/logs"

run_target() {
  local name=$1 rc=0
  # New inputs go to the build tree; the committed seeds are only read.
  mkdir -p "$BUILD/corpus/$name" "$BUILD/artifacts/$name"
  nice -n "$NICE" "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=25 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$BUILD/artifacts/$name/" "$BUILD/corpus/$name" "fuzz/corpus/$name" \
    >"$BUILD/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$BUILD/logs/$name.rc"
}

started=$(date +%s)
running=0
for name in "${TARGETS[@]}"; do
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$BUILD/logs/$name.rc"
  run_target "$name" &
  running=$((running + 1))
done
wait || true

status=0
printf '%-20s %12s %8s %7s %7s  %s\n' target executions exec/s cov ft result
for name in "${TARGETS[@]}"; do
  log=$BUILD/logs/$name.log
  rc=$(cat "$BUILD/logs/$name.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" != 0 ]; then
    result="CRASH (exit $rc): $(ls "$BUILD/artifacts/$name" | head -3 | tr '\n' ' ')see $log"
    status=1
  fi
  printf '%-20s %12s %8s %7s %7s  %s\n' "$name" "${execs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "$result"
done
echo "fuzz: ${#TARGETS[@]} targets, ${SECONDS_EACH}s each, $PARALLEL at a time, $(( $(date +%s) - started ))s"
exit $status
