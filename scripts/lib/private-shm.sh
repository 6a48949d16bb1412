# Sourced by scripts that run the audio tests: gives the run a /dev/shm of its own (a fresh tmpfs in
# a private mount namespace) where the system allows it (root, as in CI). The audio libraries keep
# shared state there that outlives every process: a JACK client (PortAudio and ALSA's jack plugin
# each open one while probing devices) joins a lock file there, and a process killed while holding
# that lock leaves every later device probe on the machine hanging. A run then never sees what
# earlier runs or other programs left there, and leaves nothing behind in it.
#   enter_private_shm SCRIPT ARGS...   re-runs SCRIPT inside the namespace (does not return), or
#                                      returns when it is already inside or cannot be made

enter_private_shm() {
  local script=$1
  shift
  local own_shm='mount -t tmpfs -o mode=1777,nosuid,nodev tolkaris-test-shm /dev/shm'
  if [ -z "${TOLKARIS_TEST_OWN_SHM:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    unshare --mount --propagation private sh -c "$own_shm" 2>/dev/null; then
    export TOLKARIS_TEST_OWN_SHM=1
    exec unshare --mount --propagation private bash -c "$own_shm"' && exec bash "$0" "$@"' "$script" "$@"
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
}
