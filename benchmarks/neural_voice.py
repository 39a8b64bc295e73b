"""The neural voice the benchmarks of this folder record with, and where each
of its sentences truly begins and ends.

The voice is piper's en_US-ljspeech-medium from the public piper voices
(`rhasspy/piper-voices` on the Hugging Face hub, through huggingface_hub),
run by the piper-tts and onnxruntime packages; with the onnx package the
model also returns its phoneme durations.

The voice renders its start-of-sentence symbol as a low murmur, 20-50 dB
below the sentence's loudest 5 ms, of a random length (mostly 12-46 ms, up
to some 200 ms), and its closing punctuation and end-of-sentence symbol as a
fading tail, 30-50 dB down, that outlasts the last phoneme by 30-100 ms
after a voiced fricative or a stop's release. Both are above any threshold
that still keeps a soft first or last sound, so the level of the output
cannot say where the sentence is; the voice's own durations can. A sentence
begins where the start symbol ends: the first phoneme's sound fills the
blank the voice puts after that symbol. It ends where the blank after its
last phoneme ends (a final stop releases in that blank), before the closing
punctuation and the end symbol.
"""
from __future__ import annotations

import unicodedata
from dataclasses import dataclass

import numpy as np

VOICE = "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx"


def load_voice() -> object:
    """The voice from the hub, with its phoneme durations, computing on as many
    threads as this process has cores.

    Left to its default, onnxruntime starts a thread for every core of the
    machine and pins each to its core, whatever cores the process was given;
    with the count set it starts that many and leaves them where the process
    may run. The durations are an output the model computes anyway: the onnx
    package marks it as one (piper's own patch, in memory).
    """
    import json
    import os

    import onnx
    import onnxruntime
    from huggingface_hub import hf_hub_download
    from piper import PiperConfig, PiperVoice
    from piper.patch_voice_with_alignment import add_alignment_output

    model_path = hf_hub_download("rhasspy/piper-voices", VOICE)
    config_path = hf_hub_download("rhasspy/piper-voices", VOICE + ".json")
    model = onnx.load(model_path)
    add_alignment_output(model)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = len(os.sched_getaffinity(0))
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(model.SerializeToString(), sess_options=options,
                                           providers=["CPUExecutionProvider"])
    with open(config_path, encoding="utf-8") as stream:
        config = PiperConfig.from_dict(json.load(stream))
    return PiperVoice(session=session, config=config)


@dataclass(frozen=True)
class Spoken:
    """A text as the voice renders it (float32 at `rate`), and the samples where
    its first phoneme begins and its last phoneme ends."""
    samples: np.ndarray
    rate: int
    begin: int
    end: int


def _closing(phoneme: str) -> bool:
    """A symbol after the last phoneme: punctuation, a word space, the end symbol."""
    return phoneme in ("$", " ") or all(unicodedata.category(c).startswith("P")
                                        for c in phoneme)


def speak(voice, text: str, config=None) -> Spoken:
    """`text` by the voice (piper's SynthesisConfig `config`, or its defaults):
    its samples and where its speech begins and ends by the voice's durations.
    Piper renders each sentence of `text` on its own, one after the other; the
    span runs from the first one's first phoneme to the last one's last."""
    chunks = list(voice.synthesize(text, config, include_alignments=True))
    start_symbol = voice.config.phoneme_id_map["^"]
    for chunk in chunks:
        if (chunk.phoneme_id_samples is None or chunk.phoneme_alignments is None
                or chunk.phoneme_ids[:len(start_symbol)] != start_symbol):
            raise LookupError("the neural voice gave no phoneme timings (is onnx installed?)")
    # The start symbol alone: the blank after it is the first phoneme's.
    begin = int(sum(chunks[0].phoneme_id_samples[:len(start_symbol)]))
    # Each alignment is a phoneme with the blank after it.
    last = chunks[-1].phoneme_alignments
    keep = len(last)
    while keep > 1 and _closing(last[keep - 1].phoneme):
        keep -= 1
    end = sum(c.audio_float_array.size for c in chunks[:-1]) + \
        int(sum(a.num_samples for a in last[:keep]))
    samples = np.concatenate([c.audio_float_array for c in chunks]).astype(np.float32)
    return Spoken(samples, chunks[0].sample_rate, begin, end)
