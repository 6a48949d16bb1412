#!/usr/bin/env python3
"""The demo's report: each spoken sentence, what recognition heard of it and its word error rate,
its translation, and the time from the end of the sentence (found in the microphone's recording) to
the first sound of its translation (found in the headphones' recording, recorded on the same clock).
Also writes a small HTML page with the report, the timeline picture, the translation log and a player
for the headphones' recording."""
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


def words_of(text):
    """Lower-case words, punctuation dropped (apostrophes kept)."""
    out = []
    for token in text.split():
        w = "".join(c for c in token.lower() if c.isalnum() or c == "'")
        if w:
            out.append(w)
    return out


def align(reference, said):
    """For each word of `said`, the index of the reference word it lines up with in a least-edits
    alignment (an inserted word takes the reference word before it)."""
    n, m = len(reference), len(said)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                             cost[i - 1][j - 1] + (reference[i - 1] != said[j - 1]))
    at = [0] * m
    i, j = n, m
    while j > 0:
        if i > 0 and cost[i][j] == cost[i - 1][j - 1] + (reference[i - 1] != said[j - 1]):
            at[j - 1] = i - 1
            i, j = i - 1, j - 1
        elif cost[i][j] == cost[i][j - 1] + 1:
            at[j - 1] = max(i - 1, 0)
            j -= 1
        else:
            i -= 1
    return at


def word_error_rate(reference, said):
    ref, hyp = words_of(reference), words_of(said)
    if not ref:
        return 0.0
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
    return row[len(hyp)] / len(ref)


def per_sentence(sentences, log):
    """The log's (spoken, translated) pairs given to the sentences they came from: each pair goes to
    the sentence most of its recognised words line up with."""
    pairs, pending = [], None
    for e in log:
        if e.get("type") == "spoken":
            pending = e.get("text", "")
        elif e.get("type") == "translated" and pending is not None:
            pairs.append((pending, e.get("text", "")))
            pending = None
    reference, owner = [], []
    for i, sentence in enumerate(sentences):
        for w in words_of(sentence):
            reference.append(w)
            owner.append(i)
    said = [(k, w) for k, (spoken, _) in enumerate(pairs) for w in words_of(spoken)]
    lined_up = align(reference, [w for _, w in said]) if reference else []
    votes = [dict() for _ in pairs]
    for (k, _), r in zip(said, lined_up):
        votes[k][owner[r]] = votes[k].get(owner[r], 0) + 1
    heard = [([], []) for _ in sentences]
    for k, (spoken, translated) in enumerate(pairs):
        if votes[k]:
            i = max(votes[k], key=lambda s: (votes[k][s], -s))
            heard[i][0].append(spoken)
            heard[i][1].append(translated)
    return [(" ".join(s), " ".join(t)) for s, t in heard]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--microphone", required=True)
    ap.add_argument("--headphones", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--engines")
    ap.add_argument("--page")
    ap.add_argument("--timeline", help="the latency-*.svg picture to embed in the page")
    ap.add_argument("--sentences", nargs="+", required=True)
    a = ap.parse_args()

    spoken = utterances(levels(a.microphone))
    phones_levels = levels(a.headphones)
    heard = utterances(phones_levels)
    log = json.load(open(a.log)) if os.path.exists(a.log) else []
    heard_per_sentence = per_sentence(a.sentences, log)

    lines = []
    latencies = []
    errors = []
    for i, sentence in enumerate(a.sentences):
        recognised, translation = heard_per_sentence[i]
        wer = word_error_rate(sentence, recognised)
        errors.append(wer)
        latency = None
        if i < len(spoken):
            end = spoken[i][1]
            later = [s for s, _ in heard if s >= end]
            if later and (i + 1 >= len(spoken) or later[0] < spoken[i + 1][1] + 10):
                latency = later[0] - end
        figure = f"{latency * 1000:.0f} ms" if latency is not None else "not heard"
        if latency is not None:
            latencies.append(latency)
        lines.append(f"  said:        {sentence}")
        lines.append(f"  recognised:  {recognised or '(nothing)'}   (word error rate {wer * 100:.0f} %)")
        lines.append(f"  translation: {translation or '(none)'}")
        lines.append(f"               end of sentence -> first sound of its translation: {figure}")
    if errors:
        lines.append(f"  recognition: word error rate {sum(errors) / len(errors) * 100:.0f} % on average over "
                     f"{len(errors)} sentence(s)")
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
        timeline = ""
        if a.timeline and os.path.exists(a.timeline):
            with open(a.timeline, encoding="utf-8") as f:
                picture = f.read()
            timeline = ("<h2>Where the time went</h2>\n<p>One row per sentence, from the end of its speech "
                        f"({html.escape(os.path.basename(a.timeline))}):</p>\n<div>{picture}</div>")
        page = f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tolkaris demo</title>
<style>body{{font-family:sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem}}
pre{{background:#f4f4f4;padding:1rem;white-space:pre-wrap}}td{{padding:.2rem .6rem;vertical-align:top}}</style>
</head><body>
<h1>Tolkaris demo: English into Spanish</h1>
<p>English spoken by flite into the microphone, recognised by the local recognition stand-in, translated and spoken in Spanish.</p>
<p>What the headphones received:</p>
<audio controls src="{html.escape(os.path.basename(a.headphones))}"></audio>
<h2>Report</h2>
<pre>{html.escape(chr(10).join(lines))}</pre>
{timeline}
<h2>Translation log</h2>
<table>{rows}</table>
</body></html>
"""
        with open(a.page, "w", encoding="utf-8") as f:
            f.write(page)


if __name__ == "__main__":
    main()
