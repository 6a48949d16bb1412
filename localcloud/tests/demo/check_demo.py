#!/usr/bin/env python3
"""Runs the headless demo against a build and checks that what the headphones received is Spanish
speech: recognition heard the English spoken into the microphone, the stand-ins translated with the
English -> Spanish translator and spoke with the speech synthesiser's Spanish voice, and the
recording's level rises and falls like speech (a tone would stay flat)."""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

source_dir, build_dir = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source_dir, "scripts", "lib"))
import demo_report  # noqa: E402

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


with tempfile.TemporaryDirectory(prefix="tolkaris-demo-check.") as out:
    env = dict(os.environ, DEMO_HEADLESS="1", DEMO_SKIP_BUILD="1", DEMO_BUILD_DIR=build_dir, DEMO_OUTPUT=out)
    env.pop("DISPLAY", None)
    run = subprocess.run(["bash", os.path.join(source_dir, "scripts", "demo.sh")], env=env, cwd=source_dir,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=280)
    print(run.stdout)
    check(run.returncode == 0, "the demo ran to its end")

    engines = json.load(open(glob.glob(os.path.join(out, "engines-*.json"))[0])).get("records", []) \
        if glob.glob(os.path.join(out, "engines-*.json")) else []
    translations = [r for r in engines if r.get("kind") == "translation"]
    speech = [r for r in engines if r.get("kind") == "speech"]
    check(len(translations) >= 3 and all(r["engine"] == "apertium:eng-spa" for r in translations),
          "every sentence was translated by the English -> Spanish translator")
    check(any("Buenos días" in r.get("translated", "") for r in translations), "the greeting came out in Spanish")
    check(len(speech) >= 3 and all(r["engine"] == "espeak-ng" and r.get("voice", "").startswith("es")
                                   for r in speech), "every translation was spoken by the synthesiser's Spanish voice")
    check(all(r.get("pitchHz") for r in speech), "the voice took its pitch from the uploaded voice sample")

    wavs = glob.glob(os.path.join(out, "headphones-*.wav"))
    check(len(wavs) == 1, "the headphones' recording was saved")
    if wavs:
        frame_levels = demo_report.levels(wavs[0])
        heard = demo_report.utterances(frame_levels)
        variation = demo_report.envelope_variation(frame_levels)
        # Translations that wait their turn play back to back and may be heard as one stretch, so the
        # sound heard is also held against the length of the speech made.
        spoken_s = sum(r.get("samples", 0) for r in speech) / 24000.0
        heard_s = sum(end - start for start, end in heard)
        check(len(heard) >= 3 or (heard and heard_s >= 0.6 * spoken_s),
              f"the headphones heard each translation ({len(heard)} utterances, "
              f"{heard_s:.1f} s of sound for {spoken_s:.1f} s of speech made)")
        check(variation > 4.0, f"the recording's level moves like speech ({variation:.1f} dB; a tone stays near 0)")
    pages = glob.glob(os.path.join(out, "demo-*.html"))
    page = open(pages[0], encoding="utf-8").read() if len(pages) == 1 else ""
    check(wavs and os.path.basename(wavs[0]) in page, "the page beside the recording plays it")
    check("<svg" in page and "the end of its sentence" in page, "the page shows the timeline, rows from each sentence's end")
    check("end of sentence -> first sound of its translation:" in run.stdout and "not heard" not in run.stdout,
          "the log gives each sentence's latency")
    rates = [int(r) for r in re.findall(r"recognised: .*\(word error rate (\d+) %\)", run.stdout)]
    check(len(rates) == 3 and sum(rates) / 3 <= 40,
          f"recognition heard what was said into the microphone (word error rates {rates} %)")
    pictures = glob.glob(os.path.join(out, "latency-*.svg"))
    check(len(pictures) == 1 and f"timeline picture: {pictures[0]}" in run.stdout
          and open(pictures[0], encoding="utf-8").read().count("<title>translation:") >= 3,
          "the demo drew where each sentence's time went and said where the picture is")

sys.exit(1 if failures else 0)
