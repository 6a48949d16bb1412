#!/usr/bin/env bash
# The main job: one Listen session of tolkaris-api-brain on this machine, end to end. The outside
# services (hosted service, identity service, streaming recognition) are the LOCAL STAND-INS of
# localcloud/, and the microphone and headphones are the headless audio rig; nothing leaves
# 127.0.0.1. What the headphones received is saved under demo-output/.
#
#   scripts/demo.sh            build (release), run the demo, clean up; on a machine with a display
#                              (DISPLAY set) it opens the desktop application instead
#                              (scripts/demo-desktop.sh); DEMO_HEADLESS=1 keeps the headless demo
#   DEMO_SKIP_BUILD=1 scripts/demo.sh   reuse an existing build (DEMO_BUILD_DIR, default build/release)
#   DEMO_OUTPUT=DIR                     where the recording, its page and the engines' record go
#                                       (default demo-output/)
#
# The demo user speaks English (flite's voice into the microphone) and hears Spanish: the recognition
# stand-in recognises what the microphone carries with the machine's speech recogniser, the hosted
# stand-in translates with the translator installed on this machine and speaks with the speech
# synthesiser, in the pitch of the voice sample the demo uploads (the voice that speaks into the
# microphone).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${DISPLAY:-}" ] && [ -z "${DEMO_HEADLESS:-}" ]; then
  exec bash scripts/demo-desktop.sh
fi
ROOT=$(pwd)
OUT="${DEMO_OUTPUT:-$ROOT/demo-output}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolkaris-demo.XXXXXX")
API=http://127.0.0.1:8790
HOSTED=https://127.0.0.1:8800
PKI="$WORK/pki"
CLOUD_PID="" BACKEND_PID="" RECORDER_PID="" MIC_RECORDER_PID="" FEED_PID="" RIG_STARTED=""

# shellcheck source=lib/stand-ins.sh
source scripts/lib/stand-ins.sh

say() { printf 'demo: %s\n' "$*"; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$FEED_PID" ] && kill "$FEED_PID" 2>/dev/null || true
  if [ -n "$BACKEND_PID" ] && kill -0 "$BACKEND_PID" 2>/dev/null; then
    curl -s -m 5 -X POST -H 'Content-Length: 0' "$API/api/shutdown" >/dev/null 2>&1 || true
    for _ in $(seq 1 30); do kill -0 "$BACKEND_PID" 2>/dev/null || break; sleep 0.1; done
    kill "$BACKEND_PID" 2>/dev/null || true
  fi
  [ -n "$RECORDER_PID" ] && kill -INT "$RECORDER_PID" 2>/dev/null && wait "$RECORDER_PID" 2>/dev/null || true
  [ -n "$MIC_RECORDER_PID" ] && kill -INT "$MIC_RECORDER_PID" 2>/dev/null && wait "$MIC_RECORDER_PID" 2>/dev/null || true
  [ -n "$CLOUD_PID" ] && kill "$CLOUD_PID" 2>/dev/null && wait "$CLOUD_PID" 2>/dev/null || true
  [ -n "$RIG_STARTED" ] && bash scripts/audio-rig.sh stop "$WORK/rig" >/dev/null 2>&1 || true
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'say "interrupted, shutting everything down"; exit 130' INT TERM

bash scripts/install-deps.sh
if [ -z "${DEMO_SKIP_BUILD:-}" ]; then
  # A release configuration includes the desktop shell, which refuses to configure without the interface.
  [ -f desktop/ui/dist/index.html ] || bash scripts/build-ui.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target tolkaris-api-brain tolkaris-localcloud
fi
BIN="${DEMO_BUILD_DIR:-$ROOT/build/release}"

for port in 8790 8800 8801; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    say "port $port is already in use; stop what listens there and try again" >&2
    exit 1
  fi
done

say "starting the LOCAL STAND-INS of the hosted service, the identity service and streaming recognition"
say "(they imitate the outside services on 127.0.0.1; no real account, recognition or voice is used)"
start_stand_ins

say "starting the headless audio rig (a private sound server: Headset Microphone, Speakers, Headphones, Tolkaris Virtual Microphone)"
start_audio_rig

say "starting tolkaris-api-brain as shipped, trusting the stand-ins' test CA instead of its own bundle"
SSL_CERT_FILE="$PKI/ca.pem" HOSTED_API_URL="$HOSTED" TOLKARIS_DEEPGRAM_URL="wss://127.0.0.1:8801/v1/listen" \
  TOLKARIS_PERF_LOG="$WORK/perf-trace.log" "$BIN/backend/tolkaris-api-brain" >"$WORK/backend.log" 2>&1 &
BACKEND_PID=$!
for _ in $(seq 1 150); do
  curl -s -m 1 "$API/api/health" 2>/dev/null | grep -q '"ok":true' && break
  kill -0 "$BACKEND_PID" 2>/dev/null || { say "the backend ended during start-up:"; cat "$WORK/backend.log"; exit 1; }
  sleep 0.1
done
say "backend: $(curl -s "$API/api/health")"

say "signing in the demo user at the identity stand-in"
TOKEN=$(curl -s --cacert "$PKI/ca.pem" -X POST "$HOSTED/auth/v1/token?grant_type=password" \
  -H 'Content-Type: application/json' \
  -d "{\"email\":\"${LOCALCLOUD_DEMO_EMAIL:-demo@tolkaris.test}\",\"password\":\"${LOCALCLOUD_DEMO_PASSWORD:-tolkaris-demo}\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("access_token",""))')
[ -n "$TOKEN" ] || { say "the identity stand-in gave no access token"; exit 1; }

# The token goes to curl through a header file, never on a command line others can read.
HEADERS="$WORK/auth-headers"
( umask 077; printf 'Authorization: Bearer %s\n' "$TOKEN" >"$HEADERS" )
unset TOKEN

DEVICES=$(curl -s "$API/api/audio/devices")
device_id() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(next(e["id"] for e in d[sys.argv[2]] if e["name"]==sys.argv[3]))' \
    "$DEVICES" "$1" "$2"
}
say "target languages offered: $(curl -s "$API/api/settings/options" |
  python3 -c 'import json,sys; print(", ".join(o["label"] for o in json.load(sys.stdin)["languages"]))')"
curl -s -X PATCH "$API/api/settings" -H 'Content-Type: application/json' \
  -d '{"fromLanguage":"English","toLanguage":"Spanish"}' >/dev/null
say "settings: English -> Spanish"

SENTENCES=("Good morning everyone, thank you for joining."
           "Today we look at the results of the last quarter."
           "Please ask your questions at the end.")
# The microphone's speech: each sentence on its own, with a pause after it that ends the sentence
# for recognition and lets its translation be heard before the next one, so the report can tell the
# translations apart in the recording (the output plays queued translations back to back).
# The English speaker is flite: the machine's recogniser hears its voice far better than espeak-ng's.
FEED_PARTS=("$WORK/lead.wav")
sox -n -r 16000 -c 1 -b 16 "$WORK/lead.wav" trim 0 0.5
for i in "${!SENTENCES[@]}"; do
  flite -voice slt -t "${SENTENCES[$i]}" -o "$WORK/sentence-$i.raw.wav"
  sox "$WORK/sentence-$i.raw.wav" "$WORK/sentence-$i.wav" silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse pad 0 3.5
  FEED_PARTS+=("$WORK/sentence-$i.wav")
done
sox "${FEED_PARTS[@]}" "$WORK/speech.wav"

say "uploading the demo user's voice sample (the voice that speaks into the microphone)"
curl -s --cacert "$PKI/ca.pem" -X PUT -H 'Content-Type: application/json' -d '{"delayMs":0}' "$HOSTED/__admin/hosted/voice-delay" >/dev/null || true
curl -s --cacert "$PKI/ca.pem" -H @"$HEADERS" -F "audio=@$WORK/speech.wav;type=audio/wav" "$HOSTED/api/custom-voice" |
  python3 -c 'import json,sys; v=json.load(sys.stdin); print("demo: voice sample:", v.get("customVoice", {}).get("status", v.get("error")))'

MIC=$(device_id microphones "Headset Microphone")
PHONES=$(device_id speakers Headphones)
curl -s -X PATCH "$API/api/audio/devices" -H 'Content-Type: application/json' \
  -d "{\"inputDeviceId\":$MIC,\"outputDeviceId\":$PHONES}" >/dev/null
say "microphone: Headset Microphone (#$MIC), Listen output: Headphones (#$PHONES)"

mkdir -p "$OUT"
STAMP=$(date +%Y%m%d-%H%M%S)
WAV="$OUT/headphones-$STAMP.wav"
# The microphone's feed is recorded beside the headphones, so both share one clock for the latencies.
parecord --device=headphones.monitor --latency-msec=20 --file-format=wav --format=s16le --rate=24000 --channels=1 "$WAV" &
RECORDER_PID=$!
parecord --device=mic_feed.monitor --latency-msec=20 --file-format=wav --format=s16le --rate=24000 --channels=1 "$WORK/microphone.wav" &
MIC_RECORDER_PID=$!
# The recorders' start on the monotonic clock places the sentences' ends in the backend's perf trace;
# taken once both are launched, it is off by their start-up only.
python3 -c 'import time; print(time.monotonic())' >"$WORK/recorders-started"

say "starting a Listen session"
START=$(curl -s -X POST -H @"$HEADERS" -H 'Content-Type: application/json' -d '' "$API/api/session/test/start")
if ! printf '%s' "$START" | grep -q '"ok":true'; then
  say "the session did not start: $(printf '%s' "$START" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("error"))')"
  exit 1
fi

say "speaking into the microphone (flite): ${#SENTENCES[@]} sentences"
paplay --device=mic_feed "$WORK/speech.wav" &
FEED_PID=$!

say "translation log (polled like the interface, 650 ms after each answer):"
python3 - "$API" "$FEED_PID" "$WORK/translation-log.json" "${#SENTENCES[@]}" <<'PY'
import json, os, sys, time, urllib.request
api, feed, saved, expected = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
entries = []
seen, last_new, translated = set(), time.time(), 0
feed_ended = time.time()
deadline = time.time() + 150
while time.time() < deadline:
    try:
        with urllib.request.urlopen(api + "/api/session/live-state", timeout=5) as r:
            live = json.load(r)
    except Exception as e:
        print(f"  (live state unavailable: {e})", flush=True)
        break
    for entry in live.get("translationLog", []):
        if entry["id"] not in seen:
            seen.add(entry["id"])
            entries.append(entry)
            last_new = time.time()
            translated += entry["type"] == "translated"
            print(f"  [{entry['timestamp']}] {entry['type']:>10}: {entry['text']}", flush=True)
    status = live.get("sessionStatus", {})
    if status.get("error"):
        print(f"  session error: {status['error']}", flush=True)
        break
    feeding = os.path.exists(f"/proc/{feed}") and not open(f"/proc/{feed}/stat").read().split()[2] == "Z"
    if not feeding:
        # After the speech ends: once every sentence is translated, time for the last one to be
        # spoken; before that, a busy machine's recogniser may still be catching up, so only a long
        # quiet ends the wait.
        quiet = time.time() - max(last_new, feed_ended)
        if quiet > (8 if translated >= expected else 20 if translated else 40):
            break
    else:
        feed_ended = time.time()
    time.sleep(0.65)
print(f"  {translated} translation(s)", flush=True)
json.dump(entries, open(saved, "w"))
PY
FEED_PID=""

if ! kill -0 "$BACKEND_PID" 2>/dev/null; then
  say "the backend ended unexpectedly; its last lines:"
  grep -v -i -e '^ALSA lib' -e jack -e 'cannot connect to server' "$WORK/backend.log" | tail -n 15 | sed 's/^/  /'
  exit 1
fi

say "stopping the session"
curl -s -X POST -H @"$HEADERS" -H 'Content-Type: application/json' -d '' "$API/api/session/stop" |
  python3 -c 'import json,sys; s=json.load(sys.stdin)["state"]["sessionStatus"]; print("demo: session status after stop:", json.dumps(s))'
kill -INT "$RECORDER_PID" "$MIC_RECORDER_PID" 2>/dev/null || true
wait "$RECORDER_PID" "$MIC_RECORDER_PID" 2>/dev/null || true
RECORDER_PID="" MIC_RECORDER_PID=""
say "the headphones received: $WAV ($(du -h "$WAV" | cut -f1))"
curl -s --cacert "$PKI/ca.pem" "$HOSTED/__admin/engines/records" >"$OUT/engines-$STAMP.json" || true

say "where the time went, stage by stage, from the backend's perf trace (rows start at the end of each sentence):"
TIMELINE="$OUT/latency-$STAMP.svg"
if bash scripts/latency-report.sh "$WORK/perf-trace.log" "$TIMELINE" --speech "$WORK/microphone.wav" \
     --speech-clock "$(cat "$WORK/recorders-started")" | sed 's/^/  /'; then
  say "timeline picture: $TIMELINE"
else
  TIMELINE=""
fi
say "what was said, what recognition heard, its translation, and the time from the end of the sentence to the first sound of it:"
python3 scripts/lib/demo_report.py --microphone "$WORK/microphone.wav" --headphones "$WAV" \
  --log "$WORK/translation-log.json" --engines "$OUT/engines-$STAMP.json" --page "$OUT/demo-$STAMP.html" \
  ${TIMELINE:+--timeline "$TIMELINE"} --sentences "${SENTENCES[@]}" | tee "$WORK/report.txt"
say "page with the report, the timeline, the log and a player: $OUT/demo-$STAMP.html"

say "shutting the backend down"
curl -s -X POST -H 'Content-Type: application/json' -d '' "$API/api/shutdown" >/dev/null || true
wait "$BACKEND_PID" 2>/dev/null || true
BACKEND_PID=""
say "done (the services used were the local stand-ins, not the real ones)"
