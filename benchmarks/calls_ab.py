"""Side-by-side timing of whole velk.compute_best_path calls across builds.

Builds the extension of every git revision named on the command line (and
of the working tree with --worktree) into a directory of its own, loads
them all into one process pinned to one core and times each case's calls
build by build in turns, round by round (the order reversed every other
round), so that a machine whose speed drifts slows every build alike; the
median of each round's ratios is printed beside the ratio of best times. The
paths of every build must be the same. Each case is n/delta/calls: n = m
frames, the band, and how many calls one timed run makes.

    python benchmarks/calls_ab.py a60a7c8 --worktree
    python benchmarks/calls_ab.py HEAD~1 HEAD --cases 100/10/300,20000/10/2 --rounds 41
"""
from __future__ import annotations

import argparse
import glob
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench import make_inputs
from core_ab import REPO, export
from machine import cpu_model


def build(source: Path, into: Path) -> Path:
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--quiet",
                           "--target", str(into), str(source)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stdout + done.stderr)
    return Path(glob.glob(str(into / "velk.*"))[0])


def load(shared_object: Path):
    # Each build is its own file, so each loads as a module of its own.
    found = importlib.util.spec_from_file_location("velk", shared_object)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("revisions", nargs="*", help="git revisions, the first is the baseline")
    ap.add_argument("--worktree", action="store_true", help="also the working tree, last")
    ap.add_argument("--cases", default="100/10/300,500/50/40,20000/10/2,2000/200/6",
                    help="comma-separated n/delta/calls")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--cpu", type=int, default=None, help="core to pin to")
    args = ap.parse_args()
    if len(args.revisions) + args.worktree < 2:
        ap.error("name two builds at least (revisions, or a revision and --worktree)")
    cases = [tuple(int(x) for x in case.split("/")) for case in args.cases.split(",")]

    with tempfile.TemporaryDirectory(prefix="velk-calls-") as tmp:
        labels, modules = [], []
        for number, revision in enumerate(args.revisions):
            source = Path(tmp) / f"src-{number}"
            export(revision, source)
            for extra in ("pyproject.toml", "README.md"):
                (source / extra).write_bytes(subprocess.run(
                    ["git", "-C", str(REPO), "show", f"{revision}:{extra}"],
                    capture_output=True, check=True).stdout)
            labels.append(revision)
            modules.append(load(build(source, Path(tmp) / f"build-{number}")))
        if args.worktree:
            labels.append("worktree")
            modules.append(load(build(REPO, Path(tmp) / "build-worktree")))

        # Built on every core this process may use, timed on one.
        if hasattr(os, "sched_setaffinity"):
            allowed = sorted(os.sched_getaffinity(0))
            os.sched_setaffinity(0, {allowed[len(allowed) // 2] if args.cpu is None
                                     else args.cpu})
        print(f"cpu: {cpu_model()}")
        print(f"compute_best_path, best of {args.rounds} rounds, builds in turns; "
              f"x first = the first build's time / this one's")
        print("paired = the median over rounds of the first build's time / this one's "
              "in the same round")
        print(f"{'case':>18s} {'build':>12s} {'us/call':>11s} {'x first':>8s} {'paired':>8s}")
        for n, delta, calls in cases:
            mfcc1, mfcc2 = make_inputs(n, n)
            first = modules[0].compute_best_path(mfcc1, mfcc2, delta)
            if any(module.compute_best_path(mfcc1, mfcc2, delta) != first
                   for module in modules[1:]):
                sys.exit(f"paths differ at n = {n}, delta = {delta}")
            times = [[] for _ in modules]
            for round_number in range(args.rounds):
                order = range(len(modules))
                for k in (order if round_number % 2 == 0 else reversed(order)):
                    call = modules[k].compute_best_path
                    start = time.perf_counter()
                    for _ in range(calls):
                        call(mfcc1, mfcc2, delta)
                    times[k].append((time.perf_counter() - start) / calls)
            best = [min(t) for t in times]
            for k, label in enumerate(labels):
                # Each round's builds run back to back, so the ratio within a
                # round sees one state of the machine; the median of those
                # ratios holds up where the machine's speed wanders between
                # rounds and the best times fall in different states.
                paired = statistics.median(a / b for a, b in zip(times[0], times[k]))
                print(f"{f'{n}/{delta}':>18s} {label:>12s} {best[k] * 1e6:11.2f} "
                      f"{best[0] / best[k]:8.3f} {paired:8.3f}")


if __name__ == "__main__":
    main()
