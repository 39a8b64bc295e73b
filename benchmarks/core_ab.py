"""Side-by-side timing of the core's cost and fused stages across revisions.

Builds the core test library (VELK_TEST_HOOKS) of every git revision named
on the command line, and of the working tree with --worktree, loads them all
into one process pinned to one core, forces one vector variant and times
_compute_cost_matrix, _compute_accumulated_cost_matrix (out of place, from
that cost matrix), _velk_cost_and_accumulate and, where a revision has
them, the one-shot pass that keeps moves as the tests see it ("moves",
_velk_cost_accumulate_moves, which unpacks every move to a byte after the
pass) and the same pass alone ("pass", its packed rows as the walk reads
them) on the same inputs, taking turns rep by rep so that every library
sees the same machine. Time the pass by "pass": the unpacking in "moves"
takes about a third of that stage. The plain scalar loops of the first
library run in the same rounds as the reference. Every library's output
must match the first one's bit for bit. The buffers are touched before
timing: page faults are left out.

    python benchmarks/core_ab.py HEAD~1 HEAD
    python benchmarks/core_ab.py HEAD --worktree --n 90000 --delta 1500
    python benchmarks/core_ab.py main --worktree --cases 500/40,500/50 --reps 101
"""
from __future__ import annotations

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
VARIANTS = {"scalar": 0, "sse2": 1, "avx2": 2, "avx512": 3}
L = 13


def force(lib, variant: str) -> int:
    """Forces a variant by name; libraries before the named switch (no
    velk_testing_variant_name) take its number instead."""
    if hasattr(lib, "velk_testing_variant_name"):
        lib.velk_testing_force_variant.argtypes = [ctypes.c_char_p]
        return lib.velk_testing_force_variant(variant.encode())
    if variant not in VARIANTS:
        return -1
    lib.velk_testing_force_variant.argtypes = [ctypes.c_int]
    return lib.velk_testing_force_variant(VARIANTS[variant])


def build(source: Path, out: Path) -> Path:
    cmake = shutil.which("cmake") or sys.exit("cmake is needed")
    configure = [cmake, "-S", str(source), "-B", str(out), "-DVELK_TEST_HOOKS=ON",
                 "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for command in (configure, [cmake, "--build", str(out), "--target", "velk_core_testing",
                                "--parallel", str(os.cpu_count() or 2)]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(done.stdout + done.stderr)
    return out / "libvelk_core_testing.so"


def export(revision: str, into: Path) -> None:
    # Everything CMakeLists.txt names, so that older and newer revisions
    # configure alike; a path a revision lacks is left out.
    paths = [p for p in ("CMakeLists.txt", "cmake", "src", "tests/native", "fuzz")
             if subprocess.run(["git", "-C", str(REPO), "cat-file", "-e", f"{revision}:{p}"],
                               capture_output=True).returncode == 0]
    archive = subprocess.run(["git", "-C", str(REPO), "archive", "--format=tar", revision,
                              *paths], capture_output=True, check=True).stdout
    into.mkdir(parents=True)
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive, check=True)


def inputs(n, m, seed=0):
    # The second wave replays the first at a slowly varying speed, as in
    # bench.py.
    rng = np.random.default_rng(seed)
    mfcc1 = rng.standard_normal((L, n))
    t = np.linspace(0.0, 1.0, m)
    source = np.clip(np.round((t + 0.02 * np.sin(6 * np.pi * t)) * (n - 1)), 0, n - 1)
    mfcc2 = mfcc1[:, source.astype(np.int64)] + 0.1 * rng.standard_normal((L, m))
    return np.ascontiguousarray(mfcc1), np.ascontiguousarray(mfcc2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("revisions", nargs="*", help="git revisions, the first is the baseline")
    ap.add_argument("--worktree", action="store_true", help="also the working tree, last")
    ap.add_argument("--n", type=int, default=30_000, help="frames of both waves")
    ap.add_argument("--delta", type=int, default=1_500)
    ap.add_argument("--cases", default=None,
                    help="comma-separated n/delta (n = m), in place of --n and --delta")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--variant", default="avx512",
                    help="a name of the variant list (scalar, sse2, avx2, avx512, ...)")
    ap.add_argument("--cpu", type=int, default=None, help="core to pin to")
    args = ap.parse_args()
    if not args.revisions and not args.worktree:
        ap.error("name at least one revision, or --worktree")
    if hasattr(os, "sched_setaffinity"):
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {allowed[len(allowed) // 2] if args.cpu is None else args.cpu})

    with tempfile.TemporaryDirectory(prefix="velk-ab-") as tmp:
        labels, libs = [], []
        for number, revision in enumerate(args.revisions):
            source = Path(tmp) / f"src-{number}"
            export(revision, source)
            labels.append(revision)
            libs.append(ctypes.CDLL(str(build(source, Path(tmp) / f"build-{number}"))))
        if args.worktree:
            labels.append("worktree")
            libs.append(ctypes.CDLL(str(build(REPO, Path(tmp) / "build-worktree"))))
        for lib in libs:
            if force(lib, args.variant) != 0:
                sys.exit(f"this processor lacks the {args.variant} variant")

        # Each case on the same libraries, one after the other.
        cases = ([tuple(int(x) for x in case.split("/")) for case in args.cases.split(",")]
                 if args.cases else [(args.n, args.delta)])
        for case_number, (n, delta) in enumerate(cases):
            if case_number:
                print()
            m = n
            delta = min(delta, m)
            mfcc1, mfcc2 = inputs(n, m)
            out = np.ones((n, delta))
            cost = np.ones((n, delta))
            moves = np.ones((n, delta), dtype=np.uint8)
            packed = np.zeros((n, (delta + 3) // 4), dtype=np.uint8)
            centers = np.zeros(n, dtype=np.uint32)
            dp, up = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_uint32)
            bp = ctypes.POINTER(ctypes.c_uint8)
            waves = (mfcc1.ctypes.data_as(dp), mfcc2.ctypes.data_as(dp), delta)
            sizes = (n, m, L)
            libs[0]._compute_cost_matrix(*waves, cost.ctypes.data_as(dp),
                                         centers.ctypes.data_as(up), *sizes)

            def stage_calls(lib):
                """(stage, call, output) of every stage the library has."""
                calls = [
                    ("cost", lambda: lib._compute_cost_matrix(
                        *waves, out.ctypes.data_as(dp), centers.ctypes.data_as(up), *sizes), out),
                    ("acc", lambda: lib._compute_accumulated_cost_matrix(
                        cost.ctypes.data_as(dp), centers.ctypes.data_as(up), n, delta,
                        out.ctypes.data_as(dp)), out),
                    ("fused", lambda: lib._velk_cost_and_accumulate(
                        *waves, out.ctypes.data_as(dp), centers.ctypes.data_as(up), *sizes), out),
                ]
                if hasattr(lib, "_velk_cost_accumulate_moves"):
                    calls.append(("moves", lambda: lib._velk_cost_accumulate_moves(
                        *waves, moves.ctypes.data_as(bp), centers.ctypes.data_as(up), *sizes),
                        moves))
                if hasattr(lib, "velk_testing_cost_accumulate_packed_moves"):
                    calls.append(("pass", lambda: lib.velk_testing_cost_accumulate_packed_moves(
                        *waves, packed.ctypes.data_as(bp), centers.ctypes.data_as(up), *sizes),
                        packed))
                return calls

            # (label, lib, variant number): the scalar loops of the baseline
            # first, then every library under the chosen variant. The scalar
            # loops have no moves pass; its first vector library's moves are
            # the reference for the others.
            runs = [("scalar loops", libs[0], "scalar")] + [(label, lib, args.variant)
                                                            for label, lib in zip(labels, libs)]
            stages = ("cost", "acc", "fused", "moves", "pass")
            best, first = {}, {}
            for rep in range(args.reps):
                for r, (_, lib, variant) in enumerate(runs):
                    force(lib, variant)
                    for stage, fn, result in stage_calls(lib):
                        if stage in ("moves", "pass") and variant == "scalar":
                            continue
                        t0 = time.perf_counter()
                        assert fn() == 0
                        best[(r, stage)] = min(best.get((r, stage), float("inf")),
                                               time.perf_counter() - t0)
                        if rep == 0:
                            # Row 0 of the moves is never written.
                            first[(r, stage)] = (result[1:] if stage in ("moves", "pass")
                                                 else result.view(np.uint64)).copy()

            cells = n * delta
            print(f"n = m = {n}, delta = {delta}, {L} coefficients, {args.variant}, "
                  f"best of {args.reps}, buffers touched")
            print(f"{'library':24s} {'stage':6s} {'ns/cell':>8s} {'x first':>8s} "
                  f"{'x scalar':>9s}  bits")
            for stage in stages:
                timed = [r for r in range(len(runs)) if (r, stage) in best]
                if not timed:
                    continue
                base, scalar = best[(timed[0], stage)], best.get((0, stage))
                for r in timed:
                    same = np.array_equal(first[(r, stage)], first[(timed[0], stage)])
                    versus = f"{scalar / best[(r, stage)]:9.2f}" if scalar else f"{'':9s}"
                    print(f"{runs[r][0]:24s} {stage:6s} {best[(r, stage)] / cells * 1e9:8.3f} "
                          f"{base / best[(r, stage)]:8.3f} {versus}  "
                          f"{'same' if same else 'DIFFERENT'}")
            if not all(np.array_equal(first[k], first[(0, k[1])] if (0, k[1]) in first
                                      else first[k]) for k in first):
                sys.exit("outputs differ")
            for kept in ("moves", "pass"):
                runs_kept = [k for k in first if k[1] == kept]
                if any(not np.array_equal(first[k], first[runs_kept[0]]) for k in runs_kept):
                    sys.exit(f"{kept} differ")


if __name__ == "__main__":
    main()
