"""The CTC forced-alignment contender for benchmarks/text.py: wav2vec2-base-960h.

Runs in an environment of its own with torch and transformers (not velk's):

    python -m venv .venv-bench && .venv-bench/bin/pip install torch transformers soundfile soxr
    python benchmarks/text.py --keep CASES ...            # writes the recordings and truth
    .venv-bench/bin/python benchmarks/text_ctc.py CASES    # aligns them the CTC way

For each case the model's letter probabilities (every 20 ms, the audio in 30 s
pieces at 16 kHz) are aligned with the transcript's letters by the usual CTC
Viterbi path (blank between letters, word separators as letters), and each
sentence spans the frames of its first to its last letter. Prints the same
boundary figures as benchmarks/text.py, seconds per audio minute and the
process's peak memory.
"""
from __future__ import annotations

import json
import os
import sys
import time

import numpy as np
import soundfile
import soxr

MODEL = "facebook/wav2vec2-base-960h"
PIECE_SECONDS = 30.0


def emissions(model, processor, audio: np.ndarray, rate: int):
    import torch

    audio = soxr.resample(audio.astype(np.float64), rate, 16000)
    step = int(PIECE_SECONDS * 16000)
    out = []
    with torch.inference_mode():
        for start in range(0, audio.size, step):
            piece = audio[start:start + step]
            if piece.size < 400:
                continue
            values = processor(piece, sampling_rate=16000, return_tensors="pt").input_values
            logits = model(values).logits[0]
            out.append(torch.log_softmax(logits, dim=-1).numpy())
    return np.concatenate(out), 0.02


def forced_path(log_probs: np.ndarray, tokens: list[int], blank: int) -> np.ndarray:
    """The frame at which each token is emitted first and last on the best CTC path."""
    states = [blank]
    for token in tokens:
        states += [token, blank]
    states = np.array(states)
    s_count, frames = states.size, log_probs.shape[0]
    score = np.full(s_count, -np.inf)
    score[0] = log_probs[0, states[0]]
    score[1] = log_probs[0, states[1]]
    # A state may be reached from itself, the one before, or (a letter after a
    # blank, unlike its predecessor letter) the one two before.
    skip = np.zeros(s_count, dtype=bool)
    skip[2:] = (states[2:] != blank) & (states[2:] != states[:-2])
    back = np.zeros((frames, s_count), dtype=np.int8)
    for t in range(1, frames):
        stay = score
        step = np.concatenate([[-np.inf], score[:-1]])
        jump = np.where(skip, np.concatenate([[-np.inf, -np.inf], score[:-2]]), -np.inf)
        best = np.maximum(np.maximum(stay, step), jump)
        back[t] = np.where(best == stay, 0, np.where(best == step, 1, 2))
        score = best + log_probs[t, states]
    state = s_count - 1 if score[-1] >= score[-2] else s_count - 2
    first = np.full(len(tokens), -1)
    last = np.full(len(tokens), -1)
    for t in range(frames - 1, -1, -1):
        if state % 2 == 1:
            k = state // 2
            first[k] = t
            if last[k] < 0:
                last[k] = t
        state -= int(back[t, state])
    return np.stack([first, last], axis=1)


def summary(values: list[float]) -> str:
    """As benchmarks/text.py prints them (that module needs velk, this environment lacks it)."""
    v = np.asarray(values)
    within = " / ".join(f"{np.mean(v <= limit):.0%}" for limit in (50, 100, 200))
    return (f"{np.median(v):.0f} / {np.percentile(v, 90):.0f} / {v.max():.0f} ms, "
            f"mean {v.mean():.0f}, within 50/100/200 ms {within}")


def peak_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024
    return 0.0


def main() -> None:
    from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor

    folder = sys.argv[1]
    import torch

    torch.set_num_threads(1)
    processor = Wav2Vec2Processor.from_pretrained(MODEL)
    model = Wav2Vec2ForCTC.from_pretrained(MODEL).eval()
    vocab = processor.tokenizer.get_vocab()
    blank = processor.tokenizer.pad_token_id
    print(f"CTC forced alignment ({MODEL}), one thread")
    for name in sorted(os.listdir(folder)):
        case = os.path.join(folder, name)
        with open(os.path.join(case, "case.json"), encoding="utf-8") as stream:
            info = json.load(stream)
        if info["language"] != "en":
            continue
        audio, rate = soundfile.read(os.path.join(case, "rec.wav"), dtype="float32")
        started = time.perf_counter()
        log_probs, step = emissions(model, processor, audio, rate)
        tokens, owner = [], []
        for index, line in enumerate(info["lines"]):
            letters = "|".join(word for word in
                               ("".join(c for c in w.upper() if c in vocab) for w in line.split())
                               if word)
            if tokens:
                tokens.append(vocab["|"])
                owner.append(-1)
            for c in letters:
                tokens.append(vocab[c])
                owner.append(index if c != "|" else -1)
        spans = forced_path(log_probs, tokens, blank)
        seconds = time.perf_counter() - started
        owner = np.array(owner)
        errors = []
        for truth in info["truth"]:
            mine = spans[owner == truth["index"]]
            errors.append(abs(mine[0, 0] * step - truth["begin"]) * 1000)
            errors.append(abs((mine[-1, 1] + 1) * step - truth["end"]) * 1000)
        minutes = audio.size / rate / 60
        print(f"{info['name']:<24} {minutes:5.2f} min  sentences: {summary(errors)}")
        print(f"{'':<24} {seconds / minutes:.2f} s per audio minute, peak {peak_mb():.0f} MB")


if __name__ == "__main__":
    main()
