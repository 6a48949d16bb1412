#!/usr/bin/env python3
"""Where the time of each utterance goes, from the backend's perf trace: an SVG timeline with one
row per utterance and one coloured bar per stage, and a table of medians and p90 per stage.

Stages, from the trace lines of one unit:
  recognition         first transcript event of the utterance -> its final event sent
                      (unit_committed: heard_at -> event_at)
  decision            final event sent -> commit answer (unit_committed: event_at -> decided_at)
  translation         translate request -> answer (translate_done: at -> done_at)
  speech first bytes  speech request -> first bytes (tts_first_audio_byte: at -> first_byte_at)
  playback            first bytes -> last samples handed to the device (tts_playback_done)
Speech lines carry no unit: a unit's speech is the one asked for right after its translation.

With --speech (a recording of the microphone) and --speech-clock (the monotonic time at which that
recording started), each row starts at the end of its sentence's speech, and the stage
  end of speech        the sentence's last sound -> its final event sent
is added; bars are drawn from that point on."""
import argparse
import html
import os
import re
import statistics
import sys

LINE = re.compile(r"^(\S+ \S+) PERF brain_runtime\.(\w+)(?: \+(-?\d+)ms)?((?: \S+=\S*)*)\s*$")
STAGES = [
    ("end of speech", "#3f6fb0"),
    ("recognition", "#7aa6d8"),
    ("decision", "#e0a045"),
    ("translation", "#6dbb7a"),
    ("speech first bytes", "#c46fb6"),
    ("playback", "#9aa0a6"),
]


def read_trace(path, since):
    events = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m or (since and m.group(1) < since):
                continue
            fields = dict(kv.split("=", 1) for kv in m.group(4).split())
            events.append((m.group(2), fields))
    return events


def utterances(events):
    """Units in commit order with their stages. A trace file may hold several sessions (even at once),
    so each stage is matched by time: the unit's translation is the first of its id after the commit,
    its speech the first asked for within a second after that translation, its playback the one that
    started with that speech."""
    units, translations, firsts, dones = [], [], [], {}
    for name, f in events:
        try:
            if name == "unit_committed" and "event_at" in f:
                units.append({"unit": f["unit"], "recognition": (float(f["heard_at"]), float(f["event_at"])),
                              "decision": (float(f["event_at"]), float(f["decided_at"]))})
            elif name == "translate_done" and "unit" in f and "at" in f:
                translations.append((f["unit"], float(f["at"]), float(f["done_at"])))
            elif name == "tts_first_audio_byte" and "at" in f:
                firsts.append((f["at"], float(f["at"]), float(f["first_byte_at"])))
            elif name == "tts_playback_done" and "at" in f:
                dones[f["at"]] = float(f["done_at"])
        except (KeyError, ValueError):
            continue  # a line of another build's trace format
    units.sort(key=lambda u: u["decision"][1])
    for u in units:
        decided = u["decision"][1]
        t = next((t for t in translations if t[0] == u["unit"] and decided - 0.001 <= t[1] < decided + 60), None)
        if not t:
            continue
        translations.remove(t)
        u["translation"] = (t[1], t[2])
        sp = next((sp for sp in firsts if 0 <= sp[1] - t[2] < 1.0), None)
        if not sp:
            continue
        firsts.remove(sp)
        u["speech first bytes"] = (sp[1], sp[2])
        if sp[0] in dones:
            u["playback"] = (sp[2], dones[sp[0]])
    return [u for u in units if "translation" in u]


def place_on_speech(units, sentences):
    """Sets each unit's origin to the end of the sentence it came from: the last sentence that had
    begun when the unit's first words were heard."""
    for u in units:
        heard = u["recognition"][0]
        begun = [s for s in sentences if s[0] <= heard + 0.05]
        if not begun:
            continue
        end = begun[-1][1]
        u["origin"] = end
        if u["recognition"][1] >= end:
            u["end of speech"] = (end, u["recognition"][1])


def table(units):
    rows = ["stage                 n   median ms    p90 ms"]
    for stage, _ in STAGES + [("total", None)]:
        if stage == "end of speech" and not any(stage in u for u in units):
            continue
        if stage == "total":
            values = [(u["speech first bytes"][1] - u.get("origin", u["decision"][0])) * 1000
                      for u in units if "speech first bytes" in u]
        else:
            values = [(u[stage][1] - u[stage][0]) * 1000 for u in units if stage in u]
        if not values:
            rows.append(f"{stage:<20} {0:>3}           -         -")
            continue
        values.sort()
        p90 = values[min(len(values) - 1, round(0.9 * (len(values) - 1)))]
        rows.append(f"{stage:<20} {len(values):>3} {statistics.median(values):>11.0f} {p90:>9.0f}")
    rows.append("recognition: first words recognised -> final transcript sent (it includes the speaking)")
    if any("origin" in u for u in units):
        rows.append("total: end of the sentence's speech -> first speech bytes")
    else:
        rows.append("total: final transcript sent -> first speech bytes")
    return rows


def svg(units, rows):
    left, width, row_h, top = 150, 900, 26, 50
    def origin(u):
        return u.get("origin", u["recognition"][0])
    spans = [max(v[1] for k, v in u.items() if isinstance(v, tuple)) - origin(u) for u in units] or [1.0]
    scale = width / max(max(spans), 0.001)
    height = top + row_h * len(units) + 40 + 16 * len(rows)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 30}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="18" font-size="14">Where the time of each utterance goes (rows start at '
           f'{"the end of its sentence" if any("origin" in u for u in units) else "its first transcript event"})</text>']
    x = left
    for name, colour in STAGES:
        if name == "end of speech" and not any(name in u for u in units):
            continue
        out.append(f'<rect x="{x}" y="26" width="12" height="12" fill="{colour}"/>'
                   f'<text x="{x + 16}" y="36">{html.escape(name)}</text>')
        x += 30 + 7 * len(name)
    step = 0.25 if max(spans) <= 3 else 0.5 if max(spans) <= 6 else 1.0
    t = 0.0
    while t <= max(spans) + 1e-9:
        gx = left + t * scale
        out.append(f'<line x1="{gx:.1f}" y1="{top - 4}" x2="{gx:.1f}" y2="{top + row_h * len(units)}" stroke="#e4e4e4"/>'
                   f'<text x="{gx:.1f}" y="{top + row_h * len(units) + 14}" text-anchor="middle" fill="#666">{t * 1000:.0f} ms</text>')
        t += step
    for i, u in enumerate(units):
        y = top + i * row_h
        start = origin(u)
        out.append(f'<text x="10" y="{y + 17}">{html.escape(u["unit"])}</text>')
        for name, colour in STAGES:
            if name not in u or u[name][1] < start:
                continue
            # From the sentence's end on, recognition is what the end-of-speech bar already shows.
            if name == "recognition" and "end of speech" in u:
                continue
            a, b = max(u[name][0], start), u[name][1]
            w = max((b - a) * scale, 1.0)
            out.append(f'<rect x="{left + (a - start) * scale:.1f}" y="{y + 4}" width="{w:.1f}" height="{row_h - 8}" '
                       f'fill="{colour}"><title>{html.escape(name)}: {(b - a) * 1000:.0f} ms</title></rect>')
    y = top + row_h * len(units) + 36
    for r in rows:
        out.append(f'<text x="10" y="{y}" font-family="monospace" xml:space="preserve">{html.escape(r)}</text>')
        y += 16
    out.append("</svg>")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trace", help="the backend's perf trace (TOLKARIS_PERF_LOG)")
    ap.add_argument("--svg", required=True, help="where to write the picture")
    ap.add_argument("--since", help="only lines stamped at or after this local time (YYYY-mm-dd HH:MM:SS)")
    ap.add_argument("--speech", help="a WAV recording of the microphone: rows start at each sentence's end")
    ap.add_argument("--speech-clock", type=float, help="monotonic time (s) at which --speech started recording")
    a = ap.parse_args()
    units = utterances(read_trace(a.trace, a.since))
    if a.speech and a.speech_clock is not None:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import demo_report
        place_on_speech(units, [(a.speech_clock + s, a.speech_clock + e)
                                for s, e in demo_report.utterances(demo_report.levels(a.speech))])
    rows = table(units)
    with open(a.svg, "w", encoding="utf-8") as f:
        f.write(svg(units, rows))
    print("\n".join(rows))
    print(f"{len(units)} utterance(s); timeline: {a.svg}")
    return 0 if units else 1


if __name__ == "__main__":
    sys.exit(main())
