# Sourced by the demo scripts: starts the local stand-ins and the headless audio rig.
# Expects BIN, WORK, PKI, HOSTED and a `say` function; sets CLOUD_PID and RIG_STARTED and exports
# the rig's environment.

start_stand_ins() {
  # Recognition listens: it recognises the English it hears with the machine's speech recogniser;
  # the English -> Spanish translator is loaded at start so the first sentence does not wait for it.
  "$BIN/localcloud/tolkaris-localcloud" --port 8800 --recognition-port 8801 --pki-dir "$PKI" \
    --recognition listen --warm-up English:Spanish >"$WORK/localcloud.log" 2>&1 &
  CLOUD_PID=$!
  for _ in $(seq 1 100); do
    [ -f "$PKI/ca.pem" ] && curl -s -m 2 --cacert "$PKI/ca.pem" "$HOSTED/__admin/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  say "the stand-ins did not start; their log:" >&2
  cat "$WORK/localcloud.log" >&2
  return 1
}

start_audio_rig() {
  local rig_env
  rig_env=$(bash scripts/audio-rig.sh start "$WORK/rig")
  RIG_STARTED=1
  eval "$rig_env"
  export JACK_NO_START_SERVER=1
}
