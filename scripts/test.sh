#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through ctest (unit, integration with the
# local stand-ins and the headless audio rig, the desktop shell under Xvfb) and the interface's
# unit, component and end-to-end tests. TOLKARIS_TEST_PRESET picks the C++ build (default asan:
# AddressSanitizer + UndefinedBehaviorSanitizer; debug for a plain build). Prints the time of every
# stage at the end, also when a stage failed.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

# The tests run with a /dev/shm of their own (a fresh tmpfs in a private mount namespace) where the
# system allows it (root, as in CI). The audio libraries keep shared state there that outlives every
# process: a JACK client (PortAudio and ALSA's jack plugin each open one while probing devices)
# joins a lock file there, and a process killed while holding that lock leaves every later device
# probe on the machine hanging. A run then never sees what earlier runs or other programs left
# there, and leaves nothing behind in it.
own_shm='mount -t tmpfs -o mode=1777,nosuid,nodev tolkaris-test-shm /dev/shm'
if [ -z "${TOLKARIS_TEST_OWN_SHM:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
  unshare --mount --propagation private sh -c "$own_shm" 2>/dev/null; then
  export TOLKARIS_TEST_OWN_SHM=1
  exec unshare --mount --propagation private bash -c "$own_shm"' && exec bash "$0" "$@"' "$self" "$@"
fi
if [ -z "${TOLKARIS_TEST_OWN_SHM:-}" ]; then
  echo "note: the tests share this machine's /dev/shm (a private one needs root and unshare)"
elif [ ! -e "/dev/shm/jack_db-$(id -u)" ]; then
  # JACK's database is made by its first client. One client makes it here, alone, before the tests
  # start probing devices several at a time: a client that dies while it is still making the
  # database leaves it locked too. (No JACK server runs, so the client itself fails at once.)
  python3 -c 'import ctypes; ctypes.CDLL("libjack.so.0").jack_client_open(b"tolkaris-tests", 1, None)' \
    >/dev/null 2>&1 || true
fi

export PRESET=${TOLKARIS_TEST_PRESET:-asan}
export TOLKARIS_PRESET=$PRESET
# Compiler cache entries keyed by paths relative to the checkout, so any clone reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Keys leave out the build folder too, so a fresh clone elsewhere reuses them (debug info may name
# the folder the object was first built in).
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The sanitizer build's options also for the programs the interface's end-to-end tests start (the
# same as the asan test preset's).
if [ "$PRESET" = asan ]; then
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp:print_suppressions=0}
fi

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
stage "interface lint" bash -c 'cd desktop/ui && npm run lint --silent' || status=1
stage "interface unit and component tests" bash -c 'cd desktop/ui && npm test --silent' || status=1
stage "interface end-to-end tests" bash -c 'cd desktop/ui && npm run e2e --silent' || status=1

exit $status
