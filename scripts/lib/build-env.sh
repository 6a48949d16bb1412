# Sourced by the scripts that build: the compiler cache's keys and the sanitizer builds' run-time
# options, the same for every script, so one build's cache serves the others.
#   build_env [PRESET]   run from the checkout's root; PRESET asan adds the sanitizer options

build_env() {
  local preset=${1:-}
  # Cache entries keyed by paths relative to the checkout, so any clone reuses them; keys leave out
  # the build folder too (debug info may name the folder the object was first built in).
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The asan preset's options also for the programs that tests start outside ctest (the interface's
  # end-to-end tests start the backend and the stand-ins).
  if [ "$preset" = asan ]; then
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp:print_suppressions=0}
  fi
}
