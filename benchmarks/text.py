"""How well `velkalign --text` times a transcript, on recordings with known truth.

Each recording is made sentence by sentence by espeak-ng in another voice
than the aligner's (a variant of another accent), every sentence at its own
rate (130 to 220 words per minute), with pauses of 0.1 to 1.5 s between
them, and optionally noise; where each sentence and word sounds is known
from the making. The rows are aligned with velkalign.align_text one after
another in this process and printed: sentence and word boundary errors
(median, 90th percentile, max, share within 50 / 100 / 200 ms), seconds of
the whole alignment (synthesis, features, alignment) per minute of audio,
peak memory of a child process doing it alone, and the warnings.

    python benchmarks/text.py [--quick] [--core N] [--readings] [--normalization HOW]

Trust cases (--trust): a transcript of another text (the wrong chapter), a
recording that lacks a paragraph of the text, a recording with speech the
text lacks: each must be warned about; the matched ones must not.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

from velkalign.features.mfcc import FeatureSettings
from velkalign.inputs.synthesis.espeak import EspeakNG
from velkalign.inputs.transcripts import Transcript

import neural_voice

TEXTS = {
    "en": """The old harbour town woke slowly under a grey sky.
Fishermen carried their nets down to the boats before the sun had risen.
A boy ran along the quay with a basket of fresh bread for his grandmother.
Nobody noticed the stranger who stepped off the morning ferry.
He wore a long coat and carried a small leather case in his left hand.
At the inn, the landlady poured him a cup of strong black coffee.
He asked whether anyone still lived in the lighthouse on the northern cliff.
She laughed and said that the lighthouse had been empty for twenty years.
The stranger paid for his coffee and walked out into the rain.
By noon the whole town was talking about the man in the long coat.
Some said he was a painter, others that he had come to buy the old mill.
The schoolteacher thought she had seen his face in a newspaper long ago.
In the afternoon the wind turned, and the fishing boats came home early.
The stranger was seen on the cliff path, looking out over the water.
That night a light burned in the lighthouse for the first time in years.
The children stood at their windows and counted the long slow flashes.
In the morning the landlady climbed the hill with a basket of eggs.
She found the door open and the stairs swept clean.
At the top, the stranger was polishing the great glass lens.
He told her that his father had kept this light when he was a child.
He had come back to keep it burning, as long as the town needed it.
The landlady went home and told everyone what she had seen.
From then on the fishermen waved to the lighthouse as they sailed out.
And every evening, when the lamp was lit, the stranger waved back.""",
    "de": """Am Morgen lag dichter Nebel über dem kleinen Dorf am See.
Die Bäckerin öffnete ihren Laden schon um sechs Uhr.
Ein alter Mann kaufte jeden Tag zwei Brötchen und eine Zeitung.
Heute aber kam er nicht, und die Bäckerin machte sich Sorgen.
Sie schloss den Laden für eine Stunde und ging zu seinem Haus.
Der Garten war voller Blumen, und die Tür stand weit offen.
Im Wohnzimmer saß der Mann und las einen langen Brief.
Sein Sohn hatte nach vielen Jahren aus Amerika geschrieben.
Er wollte im Sommer mit seiner Familie nach Hause kommen.
Der alte Mann lachte und weinte zugleich vor Freude.""",
    "fr": """Ce matin-là, la pluie tombait sans arrêt sur la ville.
Marie prit son parapluie rouge et sortit de la maison.
Au coin de la rue, elle rencontra son voisin qui promenait son chien.
Ils parlèrent un moment du temps et des vacances à venir.
Puis elle prit le bus pour aller au marché du centre.
Les marchands vendaient des fruits, des légumes et des fleurs.
Elle acheta des pommes, un fromage et un bouquet de tulipes.
En rentrant, le soleil apparut enfin entre les nuages.
Les enfants sortirent jouer dans les flaques d'eau.
Marie sourit et pensa que la journée serait belle.""",
    "es": """La familia llegó a la playa muy temprano por la mañana.
El padre montó una sombrilla grande cerca del agua.
Los niños corrieron hacia el mar con sus cubos de colores.
La madre leía un libro mientras escuchaba el ruido de las olas.
A mediodía comieron pan, queso y fruta bajo la sombrilla.
Por la tarde, el viento empezó a soplar con más fuerza.
Las nubes cubrieron el sol y el agua se volvió gris.
Recogieron sus cosas y caminaron despacio hacia el coche.
En el camino de vuelta, todos cantaron canciones alegres.
Fue un día que nadie en la familia iba a olvidar.""",
}
RECORDING_VOICES = {"en": "en-us", "de": "de", "fr": "fr-fr", "es": "es"}
RECORDING_VARIANT = "m3"


def sentences(language: str, count: int, seed: int) -> list[str]:
    lines = TEXTS[language].split("\n")
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        batch = lines[:]
        if out:
            rng.shuffle(batch)
        out.extend(batch)
    return out[:count]


def espeak_speaker(language: str):
    """Sentences in espeak-ng's other accent of the language and a variant voice."""
    def speak(line: str, rng: np.random.Generator, folder: str):
        voice = EspeakNG(word_gap_ms=0, fragment_pause=0.0, rate=int(rng.uniform(130, 220)))
        speech = voice.synthesize([line], os.path.join(folder, "s.wav"),
                                  language=RECORDING_VOICES[language], voice=RECORDING_VARIANT)
        samples, _ = soundfile.read(speech.path, dtype="float32")
        span = speech.fragments[0]
        return samples, span.begin, span.end, [(w.begin, w.end) for w in span.words]
    return speak


SETTINGS: FeatureSettings | None = None
"""The features every alignment of the run uses (None: velkalign's default)."""


def piper_speaker():
    """Sentences by a neural voice (neural_voice.py: rhasspy/piper-voices from the
    hub), each at its own rate; a sentence's truth is where the voice's own
    durations put its first phoneme's start and its last phoneme's end, past the
    murmur it renders before a sentence and short of the tail it renders after
    one (both stay in the recording)."""
    from piper import SynthesisConfig

    voice = neural_voice.load_voice()

    def speak(line: str, rng: np.random.Generator, folder: str):
        config = SynthesisConfig(length_scale=float(rng.uniform(0.8, 1.3)))
        spoken = neural_voice.speak(voice, line, config)
        return spoken.samples, spoken.begin / spoken.rate, spoken.end / spoken.rate, None
    return speak


def reverberate(audio: np.ndarray, rng: np.random.Generator, seconds: float = 0.4) -> np.ndarray:
    """A room's tail: the signal convolved with exponentially decaying noise (RT60 `seconds`)."""
    rate = 22050
    t = np.arange(int(seconds * rate)) / rate
    response = rng.normal(0, 1, t.size) * np.exp(-6.9 * t / seconds)
    response[0] = 1.0
    response /= np.sqrt(np.sum(response ** 2))
    out = np.convolve(audio, response)[:audio.size] if audio.size < 2_000_000 else \
        np.fft.irfft(np.fft.rfft(audio, audio.size + t.size) *
                     np.fft.rfft(response, audio.size + t.size))[:audio.size]
    return (out * (np.max(np.abs(audio)) / np.max(np.abs(out)))).astype(np.float32)


def make_recording(lines: list[str], path: str, *, language: str, seed: int,
                   noise_db: float | None = None, drop: range | None = None,
                   extra: list[str] | None = None, speaker=None, reverb: bool = False,
                   hesitate: bool = False) -> dict:
    """Speak `lines` one by one in the recording voice; returns the truth.

    drop: indexes of lines left out of the recording (a missing paragraph);
    extra: lines spoken after the first third that the transcript lacks;
    hesitate: a filler ("uh", "um", "er") inside two sentences in five.
    """
    speak = speaker or espeak_speaker(language)
    rng = np.random.default_rng(seed)
    rate = 22050
    pieces = [np.zeros(int(rate * rng.uniform(0.3, 1.0)), dtype=np.float32)]
    truth = []
    position = pieces[0].size
    spoken = [(k, line) for k, line in enumerate(lines) if drop is None or k not in drop]
    if extra:
        third = len(spoken) // 3
        spoken = spoken[:third] + [(-1, line) for line in extra] + spoken[third:]
    with tempfile.TemporaryDirectory() as folder:
        for index, line in spoken:
            if hesitate and rng.random() < 0.4:
                # A hesitation the transcript lacks, inside the sentence.
                words_of = line.split()
                at = int(rng.integers(1, len(words_of)))
                line = " ".join(words_of[:at] + [str(rng.choice(["uh,", "um,", "er,"]))]
                                + words_of[at:])
            samples, begin, end, words = speak(line, rng, folder)
            if hesitate:
                words = None  # the recording's words are no longer the text's
            offset = position / rate
            if index >= 0:
                truth.append({"index": index, "begin": offset + begin, "end": offset + end,
                              "words": [(b + offset, e + offset) for b, e in words or []]})
            pieces.append(samples)
            position += samples.size
            gap = np.zeros(int(rate * rng.uniform(0.1, 1.5)), dtype=np.float32)
            pieces.append(gap)
            position += gap.size
    audio = np.concatenate(pieces)
    if reverb:
        audio = reverberate(audio, rng)
    if noise_db is not None:
        level = np.sqrt(np.mean(audio[np.abs(audio) > 1e-3] ** 2))
        audio = audio + rng.normal(0, level * 10 ** (-noise_db / 20), audio.size).astype(
            np.float32)
    audio = np.clip(audio, -1, 1)
    soundfile.write(path, audio, rate, subtype="PCM_16")
    return {"truth": truth, "duration": audio.size / rate}


def errors(result, truth: list[dict], words: bool, side: str = "both"
           ) -> tuple[list[float], list[float]]:
    """Boundary errors in ms of sentences and words; `side` "begin", "end" or "both"."""
    by_index = {t["index"]: t for t in truth}
    sentence, word = [], []
    for fragment in result.fragments:
        t = by_index.get(fragment.index)
        if t is None:
            continue
        if side in ("begin", "both"):
            sentence.append(abs(fragment.begin - t["begin"]) * 1000)
        if side in ("end", "both"):
            sentence.append(abs(fragment.end - t["end"]) * 1000)
        if words and len(fragment.words) == len(t["words"]):
            for w, (b, e) in zip(fragment.words, t["words"]):
                word.append(abs(w.begin - b) * 1000)
                word.append(abs(w.end - e) * 1000)
    return sentence, word


def summary(values: list[float]) -> str:
    if not values:
        return "-"
    v = np.asarray(values)
    within = " / ".join(f"{np.mean(v <= limit):.0%}" for limit in (50, 100, 200))
    return (f"{np.median(v):.0f} / {np.percentile(v, 90):.0f} / {v.max():.0f} ms, "
            f"mean {v.mean():.0f}, within 50/100/200 ms {within}")


def child_run(recording: str, lines: list[str], language: str, words: bool) -> dict:
    """One alignment alone in a fresh process: its seconds and peak memory."""
    transcript = recording + ".txt"
    with open(transcript, "w", encoding="utf-8") as stream:
        stream.write("\n".join(lines) + "\n")
    code = (
        "import json, resource, sys, time\n"
        "from velkalign import FeatureSettings, align_text\n"
        "started = time.perf_counter()\n"
        f"r = align_text({recording!r}, {transcript!r}, language={language!r}, words={words!r}, "
        f"settings={SETTINGS!r})\n"
        "seconds = time.perf_counter() - started\n"
        # VmHWM starts anew at exec; ru_maxrss would carry the parent's peak.
        "peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
        "print(json.dumps({'seconds': seconds, 'peak_mb': int(peak.split()[1]) / 1024}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter recordings")
    parser.add_argument("--core", type=int, help="pin this process (and its children) to a core")
    parser.add_argument("--readings", action="store_true",
                        help="also read the boundaries at the runs' edges without the pause rule "
                        "and at the time map's midpoints, from the same path")
    parser.add_argument("--trust", action="store_true", help="also the disagreement cases")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep each case's recording, lines and truth in DIR/NAME/ (for "
                        "benchmarks/text_ctc.py)")
    parser.add_argument("--word-gap", type=int, metavar="MS",
                        help="the aligner's word gap instead of its default")
    parser.add_argument("--neural", action="store_true",
                        help="also recordings by a neural voice (piper-tts, its voice from the hub)")
    parser.add_argument("--long", type=float, default=0.0, metavar="MINUTES",
                        help="also time one recording of about this many minutes")
    parser.add_argument("--normalization", metavar="HOW",
                        help="the features' normalisation (FeatureSettings.normalization) "
                        "instead of the default")
    args = parser.parse_args()
    global SETTINGS
    if args.normalization is not None:
        SETTINGS = FeatureSettings(normalization=args.normalization)
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})
    if args.word_gap is not None:
        EspeakNG.__init__.__kwdefaults__["word_gap_ms"] = args.word_gap
    count = 12 if args.quick else 40
    cases = [("en clean", "en", None, False, None), ("en noise 15 dB", "en", 15.0, False, None),
             ("en hesitating", "en", None, "hesitate", None)]
    if not args.quick:
        cases += [("de clean", "de", None, False, None), ("fr clean", "fr", None, False, None),
                  ("es clean", "es", None, False, None)]
    if args.neural:
        neural = piper_speaker()
        cases += [("en neural", "en", None, False, neural),
                  ("en neural reverb, 15 dB", "en", 15.0, True, neural),
                  ("en neural hesitating", "en", None, "hesitate", neural)]
    print(_cpu_model())
    from velkalign.alignment.text import TEXT_FEATURES

    print("features:", SETTINGS or TEXT_FEATURES)
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'case':<16} {'minutes':>7}  sentence boundaries: median / 90th / max")
        for name, language, noise, reverb, speaker in cases:
            lines = sentences(language, count if language == "en" else min(count, 20), seed=3)
            path = os.path.join(folder, "rec.wav")
            made = make_recording(lines, path, language=language, seed=11, noise_db=noise,
                                  reverb=reverb is True, speaker=speaker,
                                  hesitate=reverb == "hesitate")
            if args.keep:
                kept = os.path.join(args.keep, "".join(c if c.isalnum() else "-" for c in name))
                os.makedirs(kept, exist_ok=True)
                shutil.copy(path, os.path.join(kept, "rec.wav"))
                with open(os.path.join(kept, "case.json"), "w", encoding="utf-8") as stream:
                    json.dump({"name": name, "language": language, "lines": lines,
                               "truth": made["truth"]}, stream)
            readings = ("pauses", "runs", "midpoints") if args.readings else ("pauses",)
            started = time.perf_counter()
            results = _align(path, lines, language, readings)
            seconds = time.perf_counter() - started
            for reading in readings:
                result = results[reading]
                sentence, word = errors(result, made["truth"], True)
                label = name if len(readings) == 1 else f"{name} ({reading})"
                print(f"{label:<16} {made['duration'] / 60:7.2f}  {summary(sentence)}")
                for side in ("begin", "end"):
                    print(f"{'':<16} {'':>7}  sentence {side}s: "
                          f"{summary(errors(result, made['truth'], False, side)[0])}")
                print(f"{'':<16} {'':>7}  words: {summary(word)}")
                print(f"{'':<16} {'':>7}  {seconds / (made['duration'] / 60):.3f} s per audio "
                      f"minute in this process; warnings: {list(result.warnings) or 'none'}")
        if args.trust:
            trust_cases(folder)
        if args.long:
            lines = sentences("en", int(args.long * 60 / 4.2), seed=5)
            path = os.path.join(folder, "long.wav")
            made = make_recording(lines, path, language="en", seed=13)
            run = child_run(path, lines, "en", True)
            print(f"long: {made['duration'] / 60:.1f} min, {run['seconds']:.2f} s "
                  f"({run['seconds'] / (made['duration'] / 60):.3f} s per audio minute), "
                  f"peak {run['peak_mb']:.0f} MB")
    print("peak memory of this process:",
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


def _cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return " ".join(line.split())
    return "model name : unknown"


def _align(path: str, lines: list[str], language: str, readings) -> dict:
    """The alignment read each way of `readings`, all from one synthesis and one
    path (espeak-ng's speech varies a little from call to call, and the path
    with it); the first reading's is what align_text returns."""
    import velkalign.pipeline as pipeline

    inputs = {}
    align_speech = pipeline.align_speech

    def keep(transcript, speech, features, **kwargs):
        # The features kept for the other readings (align_text hands its
        # own over, to be freed once read).
        inputs["args"], inputs["kwargs"] = (transcript, speech, list(features)), kwargs
        return align_speech(transcript, speech, features, **dict(kwargs, reading=readings[0]))

    pipeline.align_speech = keep
    try:
        results = {readings[0]: pipeline.align_text(path, lines, language=language, words=True,
                                                    settings=SETTINGS)}
    finally:
        pipeline.align_speech = align_speech
    for reading in readings[1:]:
        transcript, speech, features = inputs["args"]
        results[reading] = align_speech(transcript, speech, list(features),
                                        **dict(inputs["kwargs"], reading=reading))
    return results


def music(seconds: float, rate: int, seed: int = 1) -> np.ndarray:
    """Notes of pure tones, two a second, each fading: a preface without speech."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    out = np.zeros_like(t)
    for k in range(int(seconds * 2)):
        on = (t >= k / 2) & (t < k / 2 + 0.6)
        out[on] += 0.2 * np.sin(2 * np.pi * 220 * 2 ** (rng.integers(0, 24) / 12) * t[on]) \
            * np.exp(-3 * (t[on] - k / 2))
    return out.astype(np.float32)


def _verdict(result) -> str:
    """A trust case's figures (the alignment's match ratio and fastest stretch) and warnings."""
    d = result.alignment.diagnostics
    return (f"match {d.match_ratio:.2f}, fastest {d.fastest_ratio:.1f}x: "
            f"{list(result.warnings) or 'no warning'}")


def trust_cases(folder: str) -> None:
    from velkalign import align_text as align

    def align_text(*args, **kwargs):
        return align(*args, settings=SETTINGS, **kwargs)

    lines = sentences("en", 24, seed=3)
    other = [line for line in TEXTS["de"].split("\n")]
    path = os.path.join(folder, "trust.wav")
    print("trust cases (warned?):")
    neural = None
    try:
        neural = piper_speaker()
    except ImportError:
        pass
    if neural is not None:
        make_recording(lines, path, language="en", seed=31, speaker=neural, reverb=True,
                       noise_db=15.0)
        for name, text, language in (("neural reverb matched", lines, "en"),
                                     ("neural reverb, German text", other, "de"),
                                     ("neural reverb, reordered", lines[12:] + lines[:12], "en")):
            result = align_text(path, text, language=language)
            print(f"  {name}: {_verdict(result)}")
        make_recording(lines, path, language="en", seed=32, speaker=neural, drop=range(8, 13))
        print(f"  neural, recording lacks lines 9-13: "
              f"{_verdict(align_text(path, lines))}")
        make_recording(lines, path, language="en", seed=33, speaker=neural,
                       extra=TEXTS["en"].split("\n")[:5])
        print(f"  neural, recording has 5 lines the text lacks: "
              f"{_verdict(align_text(path, lines))}")
    make_recording(lines, path, language="en", seed=21)
    for name, text in (("matched", lines), ("wrong chapter (German text)", other),
                       ("wrong chapter (English, reordered)", lines[12:] + lines[:12])):
        result = align_text(path, text, language="de" if "German" in name else "en")
        print(f"  {name}: {_verdict(result)}")
    make_recording(lines, path, language="en", seed=22, drop=range(8, 13))
    result = align_text(path, lines)
    print(f"  recording lacks lines 9-13: {_verdict(result)}")
    make_recording(lines, path, language="en", seed=23, extra=TEXTS["en"].split("\n")[:5])
    result = align_text(path, lines)
    print(f"  recording has 5 lines the text lacks: {_verdict(result)}")
    make_recording(lines, path, language="en", seed=24)
    speech, rate = soundfile.read(path, dtype="float32")
    soundfile.write(path, np.concatenate([music(10.0, rate), speech]), rate, subtype="PCM_16")
    result = align_text(path, lines)
    print(f"  10 s of music before the reading: {_verdict(result)}")


if __name__ == "__main__":
    main()
