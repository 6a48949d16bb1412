#!/usr/bin/env bash
# Headless audio rig: a private PulseAudio daemon whose devices look like a user's machine (null
# sinks keep real time). No hardware, and the machine's own sound server (if any) is never touched.
#
#   scripts/audio-rig.sh start DIR [OWNER_PID]
#                                    start a rig whose files live in DIR (created); prints env lines.
#                                    With OWNER_PID the rig also stops itself once that process is
#                                    gone, so a crashed test leaves nothing running.
#   scripts/audio-rig.sh env DIR     print the environment of a running rig, one "export K=V" a line
#   scripts/audio-rig.sh stop DIR    stop the rig's daemon (and its owner watcher)
#   scripts/audio-rig.sh status DIR  exit 0 when the rig's daemon answers
#
# Using it from a test: run `start` with a fresh DIR, apply every line of `env` to the process
# environment before the audio layer is first used, and run `stop` when done. The C++ helper
# tolkaris::testing::AudioRig (backend/tests/support/audio_rig.h) does all three. Exported variables:
#   PULSE_SERVER       unix:DIR/native, for the programs under test and pactl/paplay/parecord
#   PULSE_RUNTIME_PATH, PULSE_STATE_PATH, PULSE_CLIENTCONFIG (autospawn off)
#   TOLKARIS_AUDIO_RIG_DIR  DIR
#   JACK_NO_START_SERVER=1  a program that goes through ALSA's JACK plugin must not start a server
# A program started from such a process (tolkaris-api-brain in an end-to-end test) inherits the rig.
#
# The sound server's devices (name: description):
#   source headset_mic: "Headset Microphone"    the default input, 48000 Hz mono; feed it with
#                                                `paplay --device=mic_feed file.wav`
#   sink speakers: "Speakers"                    the default output
#   sink headphones: "Headphones"
#   sink tolkaris_virtual_microphone and source tolkaris_virtual_microphone_input:
#     "Tolkaris Virtual Microphone"              the virtual microphone as the desktop program makes
#                                                it (a user who set up Broadcast has it)
#   sink mic_feed: "Microphone Feed"             what plays here is what the headset microphone hears
# Record what a playback device played with `parecord --device=<sink>.monitor --raw --latency-msec=20 ...`
# (without the small latency parecord holds up to 2 s of audio back). A stream that runs dry plays
# silence in between; compare recordings with silence left out. Sinks never rewind, so a stream
# that starts while another is recorded arrives whole.
# Playback sinks run at 24000 Hz stereo (the speech rate, so nothing is resampled on the way);
# the microphone's feed sink runs at 48000 Hz mono.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|env|stop|status DIR" >&2
  exit 2
fi

env_lines() {
  local d
  d=$(cd "$dir" && pwd)
  cat <<EOF
export PULSE_SERVER=unix:$d/native
export PULSE_RUNTIME_PATH=$d/runtime
export PULSE_STATE_PATH=$d/state
export PULSE_CLIENTCONFIG=$d/client.conf
export TOLKARIS_AUDIO_RIG_DIR=$d
export JACK_NO_START_SERVER=1
EOF
}

rig_pids() {
  [ -f "$dir/pids" ] && cat "$dir/pids" || true
}

answers() {
  PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" timeout 5 pactl info >/dev/null 2>&1
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home/.config/pulse"
    chmod 700 "$dir/runtime"
    cat >"$dir/client.conf" <<EOF
autospawn = no
enable-shm = no
default-server = unix:$dir/native
EOF
    cat >"$dir/home/.config/pulse/daemon.conf" <<EOF
default-sample-rate = 48000
alternate-sample-rate = 24000
avoid-resampling = no
enable-shm = no
flat-volumes = no
exit-idle-time = -1
EOF
    # One module a line; a line's sink or master name is how AudioRig::plug_back finds it again.
    cat >"$dir/rig.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=mic_feed norewinds=1 format=s16le rate=48000 channels=1 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source master=mic_feed.monitor source_name=headset_mic source_properties='device.description="Headset Microphone"'
load-module module-null-sink sink_name=speakers norewinds=1 format=s16le rate=24000 channels=2 sink_properties='device.description="Speakers"'
load-module module-null-sink sink_name=headphones norewinds=1 format=s16le rate=24000 channels=2 sink_properties='device.description="Headphones"'
load-module module-null-sink sink_name=tolkaris_virtual_microphone norewinds=1 format=s16le rate=24000 channels=2 sink_properties='device.description="Tolkaris Virtual Microphone"'
load-module module-remap-source master=tolkaris_virtual_microphone.monitor source_name=tolkaris_virtual_microphone_input source_properties='device.description="Tolkaris Virtual Microphone"'
set-default-sink speakers
set-default-source headset_mic
EOF
    # The daemon's own environment: nothing of a real session's sound server leaks in.
    env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/runtime" \
      PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
      setsid pulseaudio --system=false --daemonize=no -n -F "$dir/rig.pa" --exit-idle-time=-1 \
      --use-pid-file=no --high-priority=yes --realtime=yes --log-target=file:"$dir/pulse.log" --log-level=notice \
      </dev/null >/dev/null 2>&1 &
    daemon_pid=$!
    echo "$daemon_pid" >"$dir/pids"
    owner=${3:-}
    if [ -n "$owner" ]; then
      setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 0.5; done; kill -TERM "$2" 2>/dev/null' \
        rig-watch "$owner" "$daemon_pid" </dev/null >/dev/null 2>&1 &
      echo $! >>"$dir/pids"
    fi
    for _ in $(seq 1 100); do
      if answers; then
        env_lines
        exit 0
      fi
      sleep 0.1
    done
    echo "audio-rig: PulseAudio did not answer on $dir/native; see $dir/pulse.log" >&2
    "$0" stop "$dir" || true
    exit 1
    ;;
  env)
    env_lines
    ;;
  status)
    answers
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    # The first pid is the daemon; a second one, if any, is the owner watcher (ours to kill outright).
    daemon_pid=$(rig_pids | sed -n 1p)
    watcher_pid=$(rig_pids | sed -n 2p)
    [ -n "$watcher_pid" ] && kill -KILL "$watcher_pid" 2>/dev/null || true
    if [ -n "$daemon_pid" ]; then
      kill -TERM "$daemon_pid" 2>/dev/null || true
      for _ in $(seq 1 10); do
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
    rm -f "$dir/pids" "$dir/native"
    ;;
  *)
    echo "usage: $0 start|env|stop|status DIR" >&2
    exit 2
    ;;
esac
