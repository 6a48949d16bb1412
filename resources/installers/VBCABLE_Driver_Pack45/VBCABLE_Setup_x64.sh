#!/bin/sh
# Linux virtual cable for Tolkaris's Broadcast mode. It creates, on the desktop's sound server
# (PulseAudio or PipeWire's PulseAudio service):
#   - a playback device "CABLE Input (VB-Audio Virtual Cable)" that Tolkaris plays the translation
#     into, and
#   - a recording device "CABLE Output (VB-Audio Virtual Cable)" fed by it, which meeting apps pick
#     as their microphone,
# and declares both to ALSA (in ~/.asoundrc, or $TOLKARIS_ASOUNDRC) so PortAudio lists them.
# Running it again changes nothing. The devices last until the sound server restarts.
# Exit codes: 0 done, 2 pactl missing, 3 no sound server, 4 a device could not be created.
set -u

SINK=vb_cable_input
SOURCE=vb_cable_output
SINK_DESCRIPTION="CABLE Input (VB-Audio Virtual Cable)"
SOURCE_DESCRIPTION="CABLE Output (VB-Audio Virtual Cable)"
ASOUNDRC=${TOLKARIS_ASOUNDRC:-${HOME:-/root}/.asoundrc}
MARK_BEGIN="# >>> Tolkaris virtual cable >>>"
MARK_END="# <<< Tolkaris virtual cable <<<"

if ! command -v pactl >/dev/null 2>&1; then
  echo "Tolkaris virtual cable: pactl is not installed (package pulseaudio-utils)" >&2
  exit 2
fi
if ! pactl info >/dev/null 2>&1; then
  echo "Tolkaris virtual cable: no sound server answers" >&2
  exit 3
fi

has_device() {  # kind name
  pactl list short "$1" | awk '{print $2}' | grep -qx "$2"
}

if ! has_device sinks "$SINK"; then
  pactl load-module module-null-sink sink_name="$SINK" \
    "sink_properties='device.description=\"$SINK_DESCRIPTION\"'" >/dev/null || exit 4
fi
if ! has_device sources "$SOURCE"; then
  pactl load-module module-remap-source master="$SINK.monitor" source_name="$SOURCE" \
    "source_properties='device.description=\"$SOURCE_DESCRIPTION\"'" >/dev/null || exit 4
fi

if ! grep -qF "$MARK_BEGIN" "$ASOUNDRC" 2>/dev/null; then
  cat >>"$ASOUNDRC" <<ALSA
$MARK_BEGIN
pcm.vb-cable-input {
  type pulse
  device "$SINK"
  hint { show on description "$SINK_DESCRIPTION" }
}
pcm.vb-cable-output {
  type pulse
  device "$SOURCE"
  hint { show on description "$SOURCE_DESCRIPTION" }
}
$MARK_END
ALSA
fi

echo "Tolkaris virtual cable: $SINK_DESCRIPTION -> $SOURCE_DESCRIPTION is ready"
exit 0
