"""The Whisper contender for benchmarks/text.py: openai/whisper-base's word timestamps.

Runs in the environment of benchmarks/text_ctc.py (torch, transformers):

    .venv-bench/bin/python benchmarks/text_whisper.py CASES

Whisper transcribes each recording (30 s pieces, word timestamps from its
cross-attention, as transformers' pipeline gives them); its words are
matched to the transcript's (lower case, letters and digits only) by
difflib's longest matching blocks, and each sentence spans its first to
its last matched word. A sentence with no matched word counts as missed.
"""
from __future__ import annotations

import difflib
import json
import os
import re
import sys
import time

import numpy as np
import soundfile
import soxr

from text_ctc import peak_mb, summary  # beside this file, on the path as the script runs

MODEL = "openai/whisper-base"


def plain(word: str) -> str:
    return re.sub(r"[^\w]", "", word.lower())


def main() -> None:
    import torch
    from transformers import pipeline

    torch.set_num_threads(1)
    recognise = pipeline("automatic-speech-recognition", model=MODEL, device="cpu")
    folder = sys.argv[1]
    print(f"Whisper word timestamps ({MODEL}), one thread")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name, "case.json"), encoding="utf-8") as stream:
            info = json.load(stream)
        if info["language"] != "en":
            continue
        audio, rate = soundfile.read(os.path.join(folder, name, "rec.wav"), dtype="float32")
        started = time.perf_counter()
        heard = recognise({"raw": soxr.resample(audio, rate, 16000), "sampling_rate": 16000},
                          return_timestamps="word", chunk_length_s=30, batch_size=1,
                          generate_kwargs={"language": "en"})
        seconds = time.perf_counter() - started
        said = [(plain(c["text"]), c["timestamp"]) for c in heard["chunks"]]
        said = [(w, t) for w, t in said if w]
        written, owner = [], []
        for index, line in enumerate(info["lines"]):
            for word in line.split():
                if plain(word):
                    written.append(plain(word))
                    owner.append(index)
        matcher = difflib.SequenceMatcher(None, written, [w for w, _ in said], autojunk=False)
        times: dict[int, list[tuple[float, float]]] = {}
        for block in matcher.get_matching_blocks():
            for k in range(block.size):
                begin, end = said[block.b + k][1]
                times.setdefault(owner[block.a + k], []).append(
                    (begin, end if end is not None else begin))
        errors, missed = [], 0
        for truth in info["truth"]:
            spans = times.get(truth["index"])
            if not spans:
                missed += 1
                continue
            errors.append(abs(spans[0][0] - truth["begin"]) * 1000)
            errors.append(abs(spans[-1][1] - truth["end"]) * 1000)
        minutes = audio.size / rate / 60
        print(f"{info['name']:<24} {minutes:5.2f} min  sentences: {summary(errors)}; "
              f"{missed} missed")
        print(f"{'':<24} {seconds / minutes:.2f} s per audio minute, peak {peak_mb():.0f} MB")


if __name__ == "__main__":
    main()
