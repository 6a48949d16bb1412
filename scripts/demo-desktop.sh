#!/usr/bin/env bash
# The desktop application against the LOCAL STAND-INS: builds the interface with the stand-ins'
# addresses, builds tolkaris-ui (release), starts the stand-ins and opens the window; the shell
# starts tolkaris-api-brain itself. Sign in as the demo user (demo@tolkaris.test / tolkaris-demo
# unless LOCALCLOUD_DEMO_EMAIL / _PASSWORD say otherwise), pick Spanish in the settings and speak
# English: recognition listens to what the microphone hears.
#
# The microphone is the machine's own default microphone when its sound server has one; otherwise
# (or with DEMO_RIG=1) the headless audio rig stands in, and you speak into it with
#   PULSE_SERVER=<printed> paplay --device=mic_feed file.wav   (e.g. a file made by flite -o)
#
# Needs a display. Without one, run it under Xvfb:
#   Xvfb :99 -screen 0 1280x900x24 & DISPLAY=:99 scripts/demo-desktop.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolkaris-desktop.XXXXXX")
PKI="$WORK/pki"
HOSTED=https://127.0.0.1:8800
CLOUD_PID="" RIG_STARTED=""

# shellcheck source=lib/stand-ins.sh
source scripts/lib/stand-ins.sh

say() { printf 'demo-desktop: %s\n' "$*"; }
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$CLOUD_PID" ] && kill "$CLOUD_PID" 2>/dev/null && wait "$CLOUD_PID" 2>/dev/null || true
  [ -n "$RIG_STARTED" ] && bash scripts/audio-rig.sh stop "$WORK/rig" >/dev/null 2>&1 || true
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -n "${DISPLAY:-}" ] || { say "no display; run under Xvfb (see the top of this script)" >&2; exit 1; }

bash scripts/install-deps.sh
say "building the interface for the local stand-ins"
SUPABASE_URL="$HOSTED" SUPABASE_ANON_KEY="local-stand-in" HOSTED_API_BASE_URL="$HOSTED" bash scripts/build-ui.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tolkaris-ui tolkaris-api-brain tolkaris-localcloud
BIN="$ROOT/build/release"

say "starting the LOCAL STAND-INS of the hosted service, the identity service and streaming recognition"
start_stand_ins

# The sound server's default source, when it is a real input (a monitor only echoes an output).
default_microphone() {
  command -v pactl >/dev/null || return 1
  local source
  source=$(timeout 5 pactl info 2>/dev/null | sed -n 's/^Default Source: //p')
  [ -n "$source" ] && [ "${source%.monitor}" = "$source" ] || return 1
  printf '%s\n' "$source"
}
if [ -z "${DEMO_RIG:-}" ] && MICROPHONE=$(default_microphone); then
  say "using this machine's sound server: the default microphone is $MICROPHONE; speak English into it"
else
  say "no microphone on this machine's sound server; starting the headless audio rig"
  start_audio_rig
  say "microphone feed: PULSE_SERVER=$PULSE_SERVER paplay --device=mic_feed <file.wav>"
fi

# The backend the shell starts inherits these: it trusts the stand-ins' CA and talks to them.
export SSL_CERT_FILE="$PKI/ca.pem" HOSTED_API_URL="$HOSTED" TOLKARIS_DEEPGRAM_URL="wss://127.0.0.1:8801/v1/listen"
# The web view accepts the stand-ins' server certificate for 127.0.0.1.
export TOLKARIS_DEV_TRUST_CA="$PKI/server.pem"
say "opening Tolkaris (close the window to end)"
"$BIN/desktop/shell/tolkaris-ui"
