#!/usr/bin/env python3
"""The demo's report: each spoken sentence, its translation, and the time from the end of the
sentence (found in the microphone's recording) to the first sound of its translation (found in the
headphones' recording, recorded on the same clock). Also writes a small HTML page with the report,
the translation log and a player for the headphones' recording."""
import argparse
import html
import json
import os
import sys
import wave

FRAME_S = 0.02
THRESHOLD_DBFS = -45.0
GAP_S = 0.6  # pauses shorter than this stay inside one utterance (commas, between words)


def levels(path):
    """Level (dBFS) of each 20 ms frame of a 16-bit WAV, channels mixed."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: 16-bit PCM expected")
        rate, channels = w.getframerate(), w.getnchannels()
        data = w.readframes(w.getnframes())
    import array
    import math
    samples = array.array("h", data)
    if sys.byteorder == "big":
        samples.byteswap()
    step = int(FRAME_S * rate) * channels
    out = []
    for at in range(0, len(samples) - step + 1, step):
        chunk = samples[at:at + step]
        power = sum(x * x for x in chunk) / len(chunk) / (32768.0 * 32768.0)
        out.append(10 * math.log10(power) if power > 0 else -200.0)
    return out


def utterances(frame_levels):
    """(start_s, end_s) of each stretch of sound, pauses under GAP_S bridged."""
    spans = []
    for i, db in enumerate(frame_levels):
        if db < THRESHOLD_DBFS:
            continue
        t = i * FRAME_S
        if spans and t - spans[-1][1] < GAP_S:
            spans[-1][1] = t + FRAME_S
        else:
            spans.append([t, t + FRAME_S])
    return [tuple(s) for s in spans if s[1] - s[0] >= 0.2]


def envelope_variation(frame_levels):
    """How much the level moves inside the sound: speech rises and falls, a tone stays flat."""
    import statistics
    loud = [db for db in frame_levels if db >= THRESHOLD_DBFS]
    if len(loud) < 10:
        return 0.0
    return statistics.pstdev(loud)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--microphone", required=True)
    ap.add_argument("--headphones", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--engines")
    ap.add_argument("--page")
    ap.add_argument("--sentences", nargs="+", required=True)
    a = ap.parse_args()

    spoken = utterances(levels(a.microphone))
    phones_levels = levels(a.headphones)
    heard = utterances(phones_levels)
    log = json.load(open(a.log)) if os.path.exists(a.log) else []
    translations = [e["text"] for e in log if e.get("type") == "translated"]
    # What recognition heard, as the log shows it; the script's sentence when the log has none.
    heard_said = [e["text"] for e in log if e.get("type") == "spoken"]

    lines = []
    latencies = []
    for i, sentence in enumerate(a.sentences):
        translation = translations[i] if i < len(translations) else "(no translation)"
        latency = None
        if i < len(spoken):
            end = spoken[i][1]
            later = [s for s, _ in heard if s >= end]
            if later and (i + 1 >= len(spoken) or later[0] < spoken[i + 1][1] + 10):
                latency = later[0] - end
        figure = f"{latency * 1000:.0f} ms" if latency is not None else "not heard"
        if latency is not None:
            latencies.append(latency)
        lines.append(f"  said:  {heard_said[i] if i < len(heard_said) else sentence}")
        lines.append(f"  heard: {translation}")
        lines.append(f"         end of sentence -> first sound of its translation: {figure}")
    if latencies:
        lines.append(f"  latency: min {min(latencies) * 1000:.0f} ms, max {max(latencies) * 1000:.0f} ms, "
                     f"mean {sum(latencies) / len(latencies) * 1000:.0f} ms over {len(latencies)} sentence(s)")
    engines = []
    if a.engines and os.path.exists(a.engines):
        try:
            engines = json.load(open(a.engines)).get("records", [])
        except ValueError:
            engines = []
    made = sorted({f"{r['engine']} ({r.get('voice', '')})" for r in engines if r.get("kind") == "speech"})
    lines.append(f"  headphones: {len(heard)} utterance(s), level variation {envelope_variation(phones_levels):.1f} dB; "
                 f"speech made by {', '.join(made) or 'nothing'}")
    print("\n".join(lines), flush=True)

    if a.page:
        rows = "".join(
            f"<tr><td>{html.escape(e.get('timestamp', ''))}</td><td>{html.escape(e.get('type', ''))}</td>"
            f"<td>{html.escape(e.get('text', ''))}</td></tr>" for e in log)
        page = f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tolkaris demo</title>
<style>body{{font-family:sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem}}
pre{{background:#f4f4f4;padding:1rem;white-space:pre-wrap}}td{{padding:.2rem .6rem;vertical-align:top}}</style>
</head><body>
<h1>Tolkaris demo: English into Spanish</h1>
<p>What the headphones received:</p>
<audio controls src="{html.escape(os.path.basename(a.headphones))}"></audio>
<h2>Report</h2>
<pre>{html.escape(chr(10).join(lines))}</pre>
<h2>Translation log</h2>
<table>{rows}</table>
</body></html>
"""
        with open(a.page, "w", encoding="utf-8") as f:
            f.write(page)


if __name__ == "__main__":
    main()
