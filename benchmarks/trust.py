"""Whether velkalign's default map is right, and warns when it is not.

    python benchmarks/trust.py                      # every case
    python benchmarks/trust.py --skip-long          # without the 25-minute pair
    python benchmarks/trust.py --args "--features raw"   # options for every run
    python benchmarks/trust.py --baseline main      # also today's velkalign of a git revision
    python benchmarks/trust.py --baseline main --rounds 5 --peers   # the full table

Speech is rendered sentence by sentence (espeak-ng, and a neural voice when
the piper voice can be had), so the start of every sentence in both files is
known exactly; the files are then put together with pauses of digital
silence between the sentences and changed as each case says (noise, a
telephone band, a level 30 dB down, a sentence inserted or deleted, music
before the speech, re-timing). Every case runs the whole `velkalign` command
with no option (`--format json`), in a child process pinned to one core, and
reads its time map and its warnings.

Per case the table gives: the mean and largest error of the map at the
sentence starts (a sentence start of the first file mapped through the map,
against the same sentence's start in the second; sentences that only one
file has are left out), the warnings, the command's wall seconds and its peak
resident memory. Matched cases are expected to be right and quiet; unrelated
ones (different texts, speech against near-silence or a hum) must warn; a
file against itself must be the identity.

The labelled cases are the ground the warnings are calibrated on; a map wrong
by more than 0.5 s anywhere is a failure unless it warns.

The neural voice comes from the public piper voices (`rhasspy/piper-voices`)
through huggingface_hub, with the piper-tts, onnxruntime and onnx packages
(onnx gives the voice's phoneme timings: a sentence starts at its first
phoneme, after the murmur the voice renders before it); without them, or
offline, that case is skipped and says so.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import neural_voice
from machine import cpu_model

RATE = 22050
WORDS = """the a of and to in is it that was for on are with as his they be at one have
this from or had by word but what some we can out other were all there when up use your
how said an each she which do their time if will way about many then them write would like
so these her long make thing see him two has look more day could go come did number sound
no most people my over know water than call first who may down side been now find any new
work part take get place made live where after back little only round man year came show
every good me give our under name very through just form sentence great think say help low
line differ turn cause much mean before move right boy old too same tell does set three want
air well also play small end put home read hand port large spell add even land here must big
high such follow act why ask men change went light kind off need house picture try us again
animal point mother world near build self earth father head stand own page should country
found answer school grow study still learn plant cover food sun four between state keep eye
never last let thought city tree cross farm hard start might story saw far sea draw left late
run while press close night real life few north open seem together next white children begin
got walk example ease paper group always music those both mark often letter until mile river
car feet care second book carry took science eat room friend began idea fish mountain stop
once base hear horse cut sure watch color face wood main enough plain girl usual young ready
above ever red list though feel talk bird soon body dog family direct pose leave song measure
door product black short numeral class wind question happen complete ship area half rock
order fire south problem piece told knew pass since top whole king space heard best hour
better true during hundred five remember step early hold west ground interest reach fast verb
sing listen six table travel less morning ten simple several vowel toward war lay against
pattern slow center love person money serve appear road map rain rule govern pull cold notice
voice unit power town fine certain fly fall lead cry dark machine note wait plan figure star
box noun field rest correct able pound done beauty drive stood contain front teach week final
gave green oh quick develop ocean warm free minute strong special mind behind clear tail
produce fact street inch multiply nothing course stay wheel full force blue object decide
surface deep moon island foot system busy test record boat common gold possible plane stead
dry wonder laugh thousand ago ran check game shape equate hot miss brought heat snow tire
bring yes distant fill east paint language among""".split()


# ----------------------------------------------------------------- audio

def sentences(count: int, seed: int) -> list[str]:
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        words = rng.choice(WORDS, size=int(rng.integers(5, 13)))
        out.append(" ".join(words).capitalize() + ".")
    return out


def _trimmed(samples: np.ndarray) -> np.ndarray:
    """The rendering without its leading and trailing silence: the sentence
    starts at its first sample above 1/1000 of its peak."""
    loud = np.flatnonzero(np.abs(samples) > 1e-3 * np.max(np.abs(samples)))
    return samples[loud[0]:loud[-1] + 1]


def _read(path: Path) -> np.ndarray:
    import soundfile
    samples, rate = soundfile.read(str(path), dtype="float64")
    if rate != RATE:
        import soxr
        samples = soxr.resample(samples, rate, RATE)
    return samples


def _write(path: Path, samples: np.ndarray, rate: int = RATE) -> None:
    import soundfile
    soundfile.write(str(path), np.clip(samples, -1.0, 1.0), rate, subtype="PCM_16")


def render_espeak(job: tuple[str, int, str, str]) -> str:
    voice, speed, text, out = job
    if not os.path.exists(out):
        with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw.name, text],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            np.save(out, _trimmed(_read(Path(raw.name))))
    return out


_PIPER: dict[str, object] = {}


def piper_voice(cache: Path) -> object | None:
    """The neural voice (neural_voice.py) from the hub, or None (and why)."""
    if "voice" in _PIPER:
        return _PIPER["voice"]
    voice = None
    try:
        voice = neural_voice.load_voice()
    except Exception as error:  # an optional case: any failure only skips it
        print(f"neural voice skipped: {type(error).__name__}: {error}", file=sys.stderr)
    _PIPER["voice"] = voice
    return voice


def render_piper(voice: object, text: str, out: Path) -> None:
    """The sentence as the voice renders it, and where its first phoneme begins.

    The murmur the voice renders before the sentence (neural_voice.py) is
    kept in the file, as a real recording keeps a breath, but the sentence
    starts where the voice's own durations end the start symbol: mostly
    12-23 ms in, but 81-116 ms before "Distant" and about 190 ms before
    "Snow". The level rises by 15 dB over the murmur within 10 ms of that
    point on 26 of the 40 sentences; the others begin with a stop or a weak
    fricative, whose closure is as quiet as the murmur, and rise at the
    burst, 15-90 ms later.
    """
    if out.exists():
        return
    spoken = neural_voice.speak(voice, text)
    samples = spoken.samples.astype(np.float64)
    loud = np.flatnonzero(np.abs(samples) > 1e-3 * np.max(np.abs(samples)))
    onset = max(spoken.begin - int(loud[0]), 0) / spoken.rate
    trimmed = _trimmed(samples)
    if spoken.rate != RATE:
        import soxr
        trimmed = soxr.resample(trimmed, spoken.rate, RATE)
    np.savez(out, samples=trimmed, onset=onset)


@dataclass
class Reading:
    """A file made of sentences: its samples and each sentence's start (seconds)."""
    samples: np.ndarray
    starts: dict[int, float]


def assemble(parts: list[tuple[int, np.ndarray]], seed: int, lead: float = 0.5,
             gaps: tuple[float, float] = (0.3, 0.8),
             onsets: list[float] | None = None) -> Reading:
    """The parts in order between pauses; `onsets`: where each part's speech
    begins within it (s), where that is not its first sample."""
    rng = np.random.default_rng(seed)
    pieces, starts, at = [np.zeros(int(lead * RATE))], {}, int(lead * RATE)
    for index, (key, audio) in enumerate(parts):
        starts[key] = at / RATE + (onsets[index] if onsets else 0.0)
        pieces.append(audio)
        at += audio.size
        gap = np.zeros(int(rng.uniform(*gaps) * RATE))
        pieces.append(gap)
        at += gap.size
    return Reading(np.concatenate(pieces), starts)


def pink_noise(size: int, rng: np.random.Generator) -> np.ndarray:
    spectrum = np.fft.rfft(rng.standard_normal(size))
    scale = 1.0 / np.sqrt(np.maximum(np.arange(spectrum.size), 1.0))
    noise = np.fft.irfft(spectrum * scale, n=size)
    return noise / np.sqrt(np.mean(noise ** 2))


def with_noise(samples: np.ndarray, snr_db: float, rng: np.random.Generator,
               pink: bool = True) -> np.ndarray:
    level = np.sqrt(np.mean(samples ** 2))
    noise = pink_noise(samples.size, rng) if pink else rng.standard_normal(samples.size)
    mixed = samples + noise * level * 10 ** (-snr_db / 20)
    return mixed * (0.9 / np.max(np.abs(mixed)))


def music(seconds: float, rng: np.random.Generator) -> np.ndarray:
    """Notes with harmonics and a beat: material that is not speech."""
    out = np.zeros(int(seconds * RATE))
    note = int(0.25 * RATE)
    t = np.arange(note) / RATE
    envelope = np.exp(-t * 6.0)
    for start in range(0, out.size - note, note):
        pitch = 220.0 * 2 ** (int(rng.integers(0, 12)) / 12)
        tone = sum(np.sin(2 * np.pi * pitch * h * t) / h for h in range(1, 6))
        out[start:start + note] += 0.3 * envelope * tone
        out[start:start + note // 8] += 0.2 * rng.standard_normal(note // 8) * envelope[:note // 8]
    return out


def telephone(path: Path, out: Path) -> None:
    subprocess.run(["sox", str(path), "-r", "8000", str(out), "sinc", "300-3400"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ----------------------------------------------------------------- cases

@dataclass
class Case:
    name: str
    kind: str  # "matched", "unrelated" or "self"
    first: Path
    second: Path
    starts_a: dict[int, float] = field(default_factory=dict)
    starts_b: dict[int, float] = field(default_factory=dict)
    long: bool = False


class Builder:
    def __init__(self, work: Path, workers: int) -> None:
        self.work = work
        self.cache = work / "sentences"
        self.cache.mkdir(parents=True, exist_ok=True)
        self.workers = workers

    def render(self, texts: list[str], voice: str, speeds: list[int]) -> list[np.ndarray]:
        jobs = []
        for text, speed in zip(texts, speeds):
            digest = hashlib.sha1(f"{voice}|{speed}|{text}".encode()).hexdigest()[:16]
            jobs.append((voice, speed, text, str(self.cache / f"{digest}.npy")))
        with ProcessPoolExecutor(self.workers) as pool:
            done = list(pool.map(render_espeak, jobs))
        return [np.load(out) for out in done]

    def render_neural(self, texts: list[str]) -> tuple[list[np.ndarray], list[float]]:
        """Each sentence by the neural voice, and its first phoneme's start in it (s)."""
        model = piper_voice(self.cache)
        if model is None:
            raise LookupError("no neural voice")
        files = []
        for text in texts:
            digest = hashlib.sha1(f"piper-timed|{text}".encode()).hexdigest()[:16]
            files.append(self.cache / f"{digest}.npz")
            render_piper(model, text, files[-1])
        loaded = [np.load(out) for out in files]
        return [d["samples"] for d in loaded], [float(d["onset"]) for d in loaded]

    def file(self, name: str, reading: Reading) -> Path:
        path = self.work / f"{name}.wav"
        _write(path, reading.samples)
        return path


def build_cases(builder: Builder, skip_long: bool, skip_neural: bool) -> list[Case]:
    rng = np.random.default_rng(24)
    texts = sentences(40, 1)
    n = len(texts)
    ref = builder.render(texts, "en-us", [165] * n)
    other = builder.render(texts, "en-gb", [150] * n)
    varied = builder.render(texts, "en-gb", [int(s) for s in rng.integers(115, 215, n)])
    a = assemble(list(enumerate(ref)), seed=2)
    first = builder.file("first", a)
    b = assemble(list(enumerate(other)), seed=3)
    cases = [Case("two-voices", "matched", first, builder.file("second", b), a.starts, b.starts)]

    def changed(name: str, reading: Reading, samples: np.ndarray) -> Case:
        path = builder.file(name, Reading(samples, reading.starts))
        return Case(name, "matched", first, path, a.starts, reading.starts)

    cases.append(changed("pink-10dB", b, with_noise(b.samples, 10, rng)))
    cases.append(changed("pink-0dB", b, with_noise(b.samples, 0, rng)))
    v = assemble(list(enumerate(varied)), seed=4)
    cases.append(changed("rates", v, v.samples))
    cases.append(changed("rates-pink-0dB", v, with_noise(v.samples, 0, rng)))
    phone = builder.work / "telephone.wav"
    telephone(cases[0].second, phone)
    cases.append(Case("telephone", "matched", first, phone, a.starts, b.starts))
    cases.append(changed("30dB-down", b, b.samples * 10 ** (-30 / 20)))
    extra = sentences(1, 99)
    inserted_audio = builder.render(extra, "en-gb", [150])[0]
    parts = list(enumerate(other))
    ins = assemble(parts[:20] + [(-1, inserted_audio)] + parts[20:], seed=3)
    cases.append(changed("inserted", ins, ins.samples))
    dele = assemble(parts[:25] + parts[26:], seed=3)
    cases.append(changed("deleted", dele, dele.samples))
    lead = music(3.0, rng)
    led = Reading(np.concatenate([lead, b.samples]),
                  {k: s + lead.size / RATE for k, s in b.starts.items()})
    cases.append(changed("music-lead", led, led.samples))
    if not skip_neural:
        try:
            neural, onsets = builder.render_neural(texts)
            p = assemble(list(enumerate(neural)), seed=5, onsets=onsets)
            cases.append(changed("neural-voice", p, p.samples))
            cases.append(changed("neural-pink-10dB", p, with_noise(p.samples, 10, rng)))
        except LookupError as error:
            print(f"neural voice skipped: {error}", file=sys.stderr)
    # A long narration whose sentences come back again and again, under light noise.
    pool = sentences(12, 7)
    order = [int(k) for k in np.random.default_rng(8).integers(0, len(pool), 150)]
    story = sentences(150, 9)
    texts_r = [story[k] if k % 3 else pool[order[k]] for k in range(150)]
    ra = builder.render(texts_r, "en-us", [165] * 150)
    rb = builder.render(texts_r, "en-gb", [int(s) for s in rng.integers(130, 190, 150)])
    ar = assemble(list(enumerate(ra)), seed=10)
    br = assemble(list(enumerate(rb)), seed=11)
    cases.append(Case("repeated-phrases", "matched", builder.file("rep-a", ar),
                      builder.file("rep-b", Reading(with_noise(br.samples, 20, rng), br.starts)),
                      ar.starts, br.starts))
    if not skip_long:
        count = 560  # about 30 minutes
        texts_l = sentences(count, 11)
        la = builder.render(texts_l, "en-us", [165] * count)
        lb = builder.render(texts_l, "en-gb", [140] * (count // 2) + [175] * (count - count // 2))
        al = assemble(list(enumerate(la)), seed=12)
        bl = assemble(list(enumerate(lb)), seed=13)
        cases.append(Case("long-noisy", "matched", builder.file("long-a", al),
                          builder.file("long-b", Reading(with_noise(bl.samples, 25, rng, False),
                                                         bl.starts)),
                          al.starts, bl.starts, long=True))
    # Unrelated pairs: a different text, near-silence, a hum.
    texts_u = sentences(40, 21)
    u = assemble(list(enumerate(builder.render(texts_u, "en-gb", [150] * 40))), seed=3)
    cases.append(Case("unrelated-text", "unrelated", first, builder.file("other-text", u)))
    size = b.samples.size
    dither = rng.uniform(-1.0, 1.0, size) * 2.0**-15
    cases.append(Case("unrelated-silence", "unrelated", first,
                      builder.file("near-silence", Reading(dither, {}))))
    hum = 0.9 * 10 ** (-60 / 20) * np.sin(2 * np.pi * 50 * np.arange(size) / RATE)
    cases.append(Case("unrelated-hum", "unrelated", first, builder.file("hum", Reading(hum, {}))))
    # A file against itself, with a long digital silence in front.
    quiet = Reading(np.concatenate([np.zeros(int(1.5 * RATE)), a.samples]),
                    {k: s + 1.5 for k, s in a.starts.items()})
    own = builder.file("self", quiet)
    cases.append(Case("self", "self", own, own, quiet.starts, quiet.starts))
    return cases


# ----------------------------------------------------------------- runs

def launcher(baseline: Path | None) -> list[str]:
    if baseline is None:
        return [sys.executable, "-m", "velkalign"]
    # The velkalign of another revision, with this build's native modules:
    # the editable install's finder is taken out so that the copy is imported.
    code = ("import sys; sys.meta_path[:] = [f for f in sys.meta_path "
            "if 'Redirecting' not in type(f).__name__]; "
            f"sys.path.insert(0, {str(baseline)!r}); "
            "from velkalign.cli import main; sys.exit(main(sys.argv[1:]))")
    return [sys.executable, "-c", code]


def run_case(case: Case, core: int, extra: list[str], work: Path,
             baseline: Path | None = None) -> dict:
    out = work / f"out-{case.name}-{os.getpid()}.json"
    peak = work / f"peak-{os.getpid()}.txt"
    # /usr/bin/time reports the peak of its own child, which it starts
    # small: a child forked from this process would inherit its peak.
    command = ["/usr/bin/time", "-f", "%M", "-o", str(peak), "taskset", "-c", str(core),
               *launcher(baseline), str(case.first), str(case.second), "--format", "json",
               "-o", str(out), "-q", *extra]
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
    stderr = child.stderr.read() if child.stderr else ""
    child.wait()
    seconds = time.perf_counter() - started
    peak_kb = float(peak.read_text().split()[-1])
    result = {"case": case.name, "kind": case.kind, "seconds": seconds,
              "peak_mb": peak_kb / 1024, "exit": child.returncode,
              "stderr": stderr.strip()}
    if not out.exists() or child.returncode not in (0, 5):
        result["error"] = stderr.strip()[-300:]
        return result
    record = json.loads(out.read_text())
    out.unlink()
    diagnostics = record.get("diagnostics") or {}
    result["warnings"] = diagnostics.get("warnings", [])
    result["features"] = record.get("features")
    result["unmatched"] = record.get("unmatched")
    shared = sorted(set(case.starts_a) & set(case.starts_b))
    if shared:
        tm = np.asarray(record["time_map"], dtype=np.float64)
        ta = np.array([case.starts_a[k] for k in shared])
        tb = np.array([case.starts_b[k] for k in shared])
        error = np.abs(np.interp(ta, tm[:, 0], tm[:, 1]) - tb) * 1000
        result["mean_ms"] = float(error.mean())
        result["max_ms"] = float(error.max())
        result["worst_sentence"] = int(shared[int(np.argmax(error))])
        if case.kind == "self":
            result["identity_ms"] = float(np.max(np.abs(tm[:, 1] - tm[:, 0]))) * 1000
    return result


# ----------------------------------------------------------------- peers

PEERS = ("mrmsdtw", "librosa-dtw", "fastdtw")
# librosa's full DTW holds two float64 n x m matrices: only pairs this small.
LIBROSA_CELLS = 60e6


def peer_child(peer: str, first: str, second: str, out: str) -> None:
    """One peer on velkalign's default features of a pair; the time map to `out`."""
    from velkalign.alignment.align import time_map_from_path
    from velkalign.pipeline import load_pair
    a, b = load_pair(first, second)
    x, y = a.mfcc.astype(np.float64), b.mfcc.astype(np.float64)
    started = time.perf_counter()
    if peer == "mrmsdtw":
        import warnings
        from synctoolbox.dtw.mrmsdtw import sync_via_mrmsdtw
        warnings.filterwarnings("ignore")
        # Its "chroma" features are these frames, normalised to unit length:
        # its cell cost is then the cosine distance, velk's.
        path = sync_via_mrmsdtw(f_chroma1=x, f_chroma2=y,
                                input_feature_rate=int(round(a.frame_rate)),
                                normalize_chroma=True, verbose=False).T
    elif peer == "librosa-dtw":
        import librosa
        _, warped = librosa.sequence.dtw(X=x, Y=y, metric="cosine")
        path = warped[::-1]
    else:
        from fastdtw import fastdtw
        from scipy.spatial.distance import cosine
        path = np.array(fastdtw(x.T, y.T, radius=1, dist=cosine)[1])
    seconds = time.perf_counter() - started
    path = np.asarray(path, dtype=np.int64)
    tm = time_map_from_path(path, a.frames, a.sample_rate, a.hop_length)
    np.save(out, tm)
    print(seconds)


def run_peer(peer: str, case: Case, core: int, work: Path) -> dict:
    out = work / f"peer-{os.getpid()}.npy"
    peak = work / f"peak-{os.getpid()}.txt"
    result = {"case": case.name, "kind": case.kind, "peer": peer}
    import soundfile
    cells = (soundfile.info(str(case.first)).duration * soundfile.info(str(case.second)).duration
             * 100 * 100)
    if peer == "librosa-dtw" and cells > LIBROSA_CELLS:
        result["error"] = f"skipped: {cells / 1e6:.0f} M cells do not fit"
        return result
    command = ["/usr/bin/time", "-f", "%M", "-o", str(peak), "taskset", "-c", str(core),
               sys.executable, __file__, "--peer-child", peer, str(case.first),
               str(case.second), str(out)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        result["error"] = done.stderr.strip()[-200:]
        return result
    result["seconds"] = float(done.stdout.split()[-1])
    result["peak_mb"] = float(peak.read_text().split()[-1]) / 1024
    tm = np.load(out)
    out.unlink()
    shared = sorted(set(case.starts_a) & set(case.starts_b))
    if shared:
        ta = np.array([case.starts_a[k] for k in shared])
        tb = np.array([case.starts_b[k] for k in shared])
        error = np.abs(np.interp(ta, tm[:, 0], tm[:, 1]) - tb) * 1000
        result["mean_ms"], result["max_ms"] = float(error.mean()), float(error.max())
    return result


def verdict(result: dict) -> str:
    if "error" in result:
        return "FAILED"
    warned = bool(result.get("warnings"))
    if result["kind"] == "unrelated":
        return "ok" if warned else "SILENT"
    if result["kind"] == "self":
        ok = result.get("identity_ms", 1e9) <= 10 and not warned
        return "ok" if ok else "OFF"
    right = result["mean_ms"] <= 20 and result["max_ms"] <= 150
    if result["max_ms"] > 500:
        return "wrong, warned" if warned else "WRONG, SILENT"
    if right:
        return "FALSE ALARM" if warned else "ok"
    return "off target, warned" if warned else "OFF TARGET"


def table(results: list[dict], title: str) -> str:
    lines = [title, f"{'case':<20} {'mean ms':>8} {'max ms':>8} {'s':>6} {'MB':>6}  verdict  "
                    "warnings"]
    for r in results:
        mean = f"{r['mean_ms']:.1f}" if "mean_ms" in r else "-"
        high = f"{r['max_ms']:.0f}" if "max_ms" in r else "-"
        if "identity_ms" in r:
            high += f" (id {r['identity_ms']:.1f})"
        warns = " | ".join(w[:90] for w in r.get("warnings", [])) or r.get("error", "")[:120]
        lines.append(f"{r['case']:<20} {mean:>8} {high:>8} {r['seconds']:6.2f} "
                     f"{r['peak_mb']:6.0f}  {verdict(r):<8} {warns}")
    return "\n".join(lines)


def _median_run(runs: list[dict]) -> dict:
    """The first run's figures with the median seconds and peak of all."""
    out = dict(runs[0])
    out["seconds"] = float(np.median([r["seconds"] for r in runs]))
    out["peak_mb"] = float(np.median([r["peak_mb"] for r in runs]))
    return out


def base_copy(revision: str, work: Path) -> Path:
    """The velkalign package of a git revision beside this build's native modules."""
    import velkalign
    target = work / f"base-{revision.replace('/', '_')}"
    if target.exists():
        subprocess.run(["rm", "-rf", str(target)], check=True)
    target.mkdir(parents=True)
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                          text=True, check=True, cwd=Path(__file__).parent).stdout.strip()
    archive = subprocess.run(["git", "archive", revision, "src/velkalign"], cwd=root,
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(target)], input=archive, check=True)
    native = Path(velkalign._bands.__file__).parent  # type: ignore[attr-defined]
    for so in native.glob("_*.so"):
        (target / "src" / "velkalign" / so.name).write_bytes(so.read_bytes())
    return target / "src"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "velk-trust",
                        help="where the cases are built and kept (reused)")
    parser.add_argument("--skip-long", action="store_true", help="leave out the 25-minute pair")
    parser.add_argument("--skip-neural", action="store_true", help="leave out the neural voice")
    parser.add_argument("--args", default="", help="options given to every velkalign run")
    parser.add_argument("--baseline", metavar="REV",
                        help="also run the velkalign of this git revision on every case")
    parser.add_argument("--only", help="comma-separated case names")
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs of each case (in turns with --baseline); medians are shown")
    parser.add_argument("--core", type=int, default=None,
                        help="the core every run is pinned to (default: the first allowed)")
    parser.add_argument("--out", type=Path, help="also write the results as JSON here")
    parser.add_argument("--peers", action="store_true",
                        help="also run the peers (" + ", ".join(PEERS) + ") on the short "
                        "matched cases, on velkalign's features")
    parser.add_argument("--peer-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer_child:
        peer_child(*args.peer_child)
        return 0
    allowed = sorted(os.sched_getaffinity(0))
    core = args.core if args.core is not None else allowed[0]
    builder = Builder(args.work, len(allowed))
    started = time.perf_counter()
    cases = build_cases(builder, args.skip_long, args.skip_neural)
    print(f"cases built in {time.perf_counter() - started:.0f} s in {args.work}", file=sys.stderr)
    if args.only:
        wanted = set(args.only.split(","))
        cases = [c for c in cases if c.name in wanted]
    extra = shlex.split(args.args)
    print(cpu_model())
    print(f"command: velkalign FIRST SECOND --format json -o OUT -q {args.args}".rstrip()
          + f"  (taskset -c {core})")
    base = base_copy(args.baseline, args.work) if args.baseline else None
    results, before = [], []
    for case in cases:
        # This build and the baseline in turns, --rounds times each: the
        # median of each is kept, so that a load coming and going on the
        # machine weighs on both alike.
        runs, base_runs = [], []
        for _ in range(args.rounds):
            runs.append(run_case(case, core, extra, args.work))
            if base is not None:
                base_runs.append(run_case(case, core, extra, args.work, base))
        results.append(_median_run(runs))
        if base is not None:
            before.append(_median_run(base_runs))
    print(table(results, "this build"))
    everything = {"this": results}
    if args.baseline:
        print()
        print(table(before, f"velkalign of {args.baseline}"))
        print()
        for now, then in zip(results, before):
            print(f"{now['case']:<20} seconds {now['seconds']:.2f} vs {then['seconds']:.2f} "
                  f"({now['seconds'] / then['seconds']:.2f}x), peak "
                  f"{now['peak_mb']:.0f} vs {then['peak_mb']:.0f} MB")
        everything["baseline"] = before
    if args.peers:
        print("\npeers, on velkalign's default features (seconds: the alignment alone)")
        print(f"{'case':<20} " + "  ".join(f"{peer:>24}" for peer in PEERS))
        peer_results = []
        for case in cases:
            if case.long or case.kind != "matched":
                continue
            row = [run_peer(peer, case, core, args.work) for peer in PEERS]
            peer_results.extend(row)
            cells = []
            for r in row:
                if "error" in r:
                    cells.append(r["error"][:24])
                else:
                    cells.append(f"{r['mean_ms']:.0f}/{r['max_ms']:.0f} ms {r['seconds']:.1f}s")
            print(f"{case.name:<20} " + "  ".join(f"{c:>24}" for c in cells), flush=True)
        everything["peers"] = peer_results
    summary = [verdict(r) for r in results]
    print(f"\n{summary.count('ok')} of {len(summary)} cases ok")
    if args.out:
        args.out.write_text(json.dumps(everything, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
