"""Wall time and peak memory of the velkalign command on long speech files.

Scenarios, each a fresh `python -m velkalign` process pinned to one core:
  pair   two 30-minute speech files to a CSV time map (the second is the
         first re-timed: 4 % slower, pitch moved), `velkalign A B -o map.csv`
  demo   `velkalign --demo`
  long   (with --long) the same for two 3-hour files, with this installation
         only (a whole-file analysis of them needs some 17 GB)

Speech comes from espeak-ng (and sox for the re-timing) when they are
installed, otherwise from a synthetic speech-like signal made here. Every
scenario runs --rounds times after one warm-up run, so the figures are those
of a warm machine (files in the page cache, modules compiled); with
--against PYTHON another installation's velkalign runs in turns with this
one, so both see the same machine.

    python benchmarks/cli_files.py [--rounds 3] [--core 2] [--against OTHER/bin/python]
        [--workdir DIR] [--long]
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from machine import cpu_model


WORDS = """time river number story people water city morning evening light house garden
window music voice letter paper mountain question answer reason minute second hour small
large quiet bright early later simple careful sudden gentle distant open close walk speak
listen carry follow remember forget begin finish travel wait return the a of and to in on
with from under over between after before because while""".split()


def make_speech(workdir: str, seconds: int) -> tuple[str, str]:
    first = os.path.join(workdir, f"speech-{seconds}.wav")
    second = os.path.join(workdir, f"speech-{seconds}-retimed.wav")
    if os.path.exists(first) and os.path.exists(second):
        return first, second
    if shutil.which("espeak-ng") and shutil.which("sox"):
        rng = random.Random(12)
        sentences = []
        # About 2.9 words a second at espeak-ng's default speed, 10 a sentence.
        for _ in range(int(seconds * 0.35) + 10):
            words = [rng.choice(WORDS) for _ in range(rng.randint(6, 14))]
            sentences.append(" ".join(words).capitalize() + ".")
        text = os.path.join(workdir, "text.txt")
        with open(text, "w") as stream:
            stream.write(" ".join(sentences))
        raw = os.path.join(workdir, "raw.wav")
        subprocess.run(["espeak-ng", "-f", text, "-w", raw], check=True)
        subprocess.run(["sox", raw, first, "trim", "0", str(seconds)], check=True)
        subprocess.run(["sox", "-V1", first, second, "tempo", "-s", "0.96", "pitch", "40"],
                       check=True)
        os.remove(raw)
    else:
        import soundfile

        rate = 22050
        rng_np = np.random.default_rng(12)
        with soundfile.SoundFile(first, "w", rate, 1, "PCM_16") as a, \
                soundfile.SoundFile(second, "w", rate, 1, "PCM_16") as b:
            for _ in range(seconds // 10):
                t = np.arange(10 * rate) / rate
                pitch = 120 * (1 + 0.2 * np.sin(2 * np.pi * rng_np.uniform(0.2, 2) * t))
                voiced = np.sign(np.sin(2 * np.pi * np.cumsum(pitch) / rate))
                gate = np.repeat(rng_np.random(50) > 0.3, t.size // 50 + 1)[:t.size]
                chunk = 0.3 * voiced * gate + 0.01 * rng_np.standard_normal(t.size)
                a.write(chunk)
                b.write(np.interp(np.arange(0, t.size, 0.96), np.arange(t.size), chunk))
    return first, second


def measure(python: str, argv: list[str], core: int | None) -> tuple[float, int]:
    """Wall seconds and peak resident bytes of one child process."""
    command = [python, "-m", "velkalign", *argv]
    if core is not None and shutil.which("taskset"):
        command = ["taskset", "-c", str(core), *command]
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    error = child.stderr.read().decode() if child.stderr else ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed: {error}")
    return wall, usage.ru_maxrss * 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--core", type=int, default=2, help="CPU to pin the children to")
    parser.add_argument("--against", metavar="PYTHON",
                        help="another installation's interpreter, measured in turns")
    parser.add_argument("--workdir", help="keep the speech files here (default: a temporary "
                        "directory)")
    parser.add_argument("--long", action="store_true", help="also the 3-hour pair")
    args = parser.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="velkalign-bench-")
    os.makedirs(workdir, exist_ok=True)
    scenarios = [("pair 30 min", make_speech(workdir, 1800)), ("demo", None)]
    if args.long:
        scenarios.append(("pair 3 h", make_speech(workdir, 10800)))
    installs = [("this", sys.executable)]
    if args.against:
        installs.append(("other", args.against))

    print(cpu_model())
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; "
          f"children pinned to CPU {args.core}; {args.rounds} rounds after a warm-up")
    for label, files in scenarios:
        if files is None:
            argv = ["--demo"]
        else:
            argv = [*files, "-o", os.path.join(workdir, "map.csv")]
        runs = installs[:1] if label == "pair 3 h" else installs
        figures: dict[str, list[tuple[float, int]]] = {name: [] for name, _ in runs}
        for name, python in runs:
            measure(python, argv, args.core)  # warm-up: page cache, compiled modules
        for _ in range(args.rounds):
            for name, python in runs:
                figures[name].append(measure(python, argv, args.core))
        for name, _ in runs:
            walls = [wall for wall, _ in figures[name]]
            peak = max(peak for _, peak in figures[name])
            print(f"{label:12s} {name:5s}: wall median {statistics.median(walls):6.2f} s "
                  f"(min {min(walls):.2f}, max {max(walls):.2f}), peak {peak / 2**20:6.0f} MB")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
