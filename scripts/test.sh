#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through ctest (unit, integration with the
# local stand-ins and the headless audio rig, the desktop shell under Xvfb) and the interface's
# unit, component and end-to-end tests. TOLKARIS_TEST_PRESET picks the C++ build (default asan:
# AddressSanitizer + UndefinedBehaviorSanitizer; debug for a plain build). Prints the time of every
# stage at the end, also when a stage failed.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

# A /dev/shm of the run's own for the audio libraries' shared state; the build's cache and
# sanitizer options as every build script has them.
source scripts/lib/private-shm.sh
enter_private_shm "$self" "$@"
export PRESET=${TOLKARIS_TEST_PRESET:-asan}
export TOLKARIS_PRESET=$PRESET
source scripts/lib/build-env.sh
build_env "$PRESET"

stage_names=()
stage_times=()
stage_results=()
current_stage=""
started=$(date +%s)

# stage NAME COMMAND...: runs COMMAND and records its time and result; returns its exit status.
stage() {
  local name=$1 begin rc=0
  shift
  echo "== $name"
  begin=$(date +%s)
  current_stage=$name
  current_begin=$begin
  "$@" || rc=$?
  current_stage=""
  stage_names+=("$name")
  stage_times+=($(( $(date +%s) - begin )))
  if [ "$rc" -eq 0 ]; then stage_results+=(ok); else stage_results+=("failed ($rc)"); fi
  return "$rc"
}

print_times() {
  local i
  echo "== stage times"
  for i in "${!stage_names[@]}"; do
    printf '  %-36s %6ss  %s\n' "${stage_names[$i]}" "${stage_times[$i]}" "${stage_results[$i]}"
  done
  if [ -n "$current_stage" ]; then
    printf '  %-36s %6ss  %s\n' "$current_stage" $(( $(date +%s) - current_begin )) interrupted
  fi
  printf '  %-36s %6ss\n' total $(( $(date +%s) - started ))
}
hooks_pid=""
on_exit() {
  if [ -n "$hooks_pid" ]; then kill -- "-$hooks_pid" 2>/dev/null || true; fi
  print_times
}
trap on_exit EXIT

cxx_build() {
  cmake --preset "$PRESET" >/dev/null && cmake --build --preset "$PRESET"
}

stage install bash scripts/install-deps.sh
stage "interface build" bash scripts/build-ui.sh
stage "C++ build ($PRESET)" cxx_build

status=0

# The hooks in scripts/test.d (the fuzz smoke run) run beside ctest, one after another, at idle CPU
# priority (SCHED_IDLE): the tests spend much of their time waiting on sockets, timers and audio, and
# the hooks get only the CPU time the tests leave. Their output follows ctest's; their times join the
# stages.
hooks_dir=$(mktemp -d)
run_hooks() {
  local hook begin rc
  for hook in scripts/test.d/*.sh; do
    [ -e "$hook" ] || continue
    begin=$(date +%s)
    rc=0
    chrt --idle 0 bash "$hook" >>"$hooks_dir/output" 2>&1 || rc=$?
    printf '%s\t%s\t%s\n' "$hook (beside ctest)" $(( $(date +%s) - begin )) "$rc" >>"$hooks_dir/times"
  done
}
set -m  # the hooks in a process group of their own, so an interrupted run can end them all
run_hooks &
hooks_pid=$!
set +m

# Four at a time on two cores: most tests wait on sockets, timers and audio rather than compute.
stage "ctest ($PRESET)" ctest --preset "$PRESET" --output-on-failure --timeout 600 -j 4 || status=1

wait "$hooks_pid" || true
hooks_pid=""
if [ -s "$hooks_dir/output" ]; then
  echo "== scripts/test.d output"
  cat "$hooks_dir/output"
fi
if [ -s "$hooks_dir/times" ]; then
  while IFS=$'\t' read -r name seconds rc; do
    stage_names+=("$name")
    stage_times+=("$seconds")
    if [ "$rc" -eq 0 ]; then stage_results+=(ok); else stage_results+=("failed ($rc)"); status=1; fi
  done <"$hooks_dir/times"
fi
rm -rf "$hooks_dir"
stage "C and C++ layout" bash scripts/check-format.sh || status=1
stage "interface lint" bash -c 'cd desktop/ui && npm run lint --silent' || status=1
stage "interface unit and component tests" bash -c 'cd desktop/ui && npm test --silent' || status=1
stage "interface end-to-end tests" bash -c 'cd desktop/ui && npm run e2e --silent' || status=1

exit $status
