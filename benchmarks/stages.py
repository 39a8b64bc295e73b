"""The core's stages under every variant this processor offers, side by side.

    python benchmarks/stages.py [--cases 100/10,500/50,20000/2000,90000/1500] [--cpu 13]

Builds the core test library (VELK_TEST_HOOKS) of the working tree, loads it
into one process pinned to one core and times, for each case (n = m frames
and delta), every stage under every offered variant, the variants taking
turns rep by rep so that a machine whose speed drifts slows them alike:

  cost    _compute_cost_matrix, the cost step's kernel (norms included)
  acc     _compute_accumulated_cost_matrix, out of place, from that matrix
  fused   the one-shot pass that keeps the matrix (cost and accumulation a
          block of rows at a time; the short calls take it)
  pass    the one-shot pass that keeps only the moves, packed (long bands
          take it; absent where the case's band keeps the matrix anyway)

Buffers are touched before timing, so page faults are left out. The table
gives the best of the reps in ns per band cell, marks each stage's fastest
variant, and names the variant the automatic choice takes here, with the
processor's model line: the figures each processor kind's choice
(simd/variants.cpp) is taken from. Every variant's output must equal the
plain loops' bit for bit.
"""
from __future__ import annotations

import argparse
import ctypes
import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from core_ab import L, build, inputs
from machine import cpu_model

REPO = Path(__file__).resolve().parent.parent
STAGES = ("cost", "acc", "fused", "pass")


def offered(lib):
    lib.velk_testing_force_variant.argtypes = [ctypes.c_char_p]
    lib.velk_testing_variant_name.restype = ctypes.c_char_p
    names, k = [], 0
    while (name := lib.velk_testing_variant_name(k)) is not None:
        if lib.velk_testing_force_variant(name) == 0:
            names.append(name.decode())
        k += 1
    lib.velk_testing_force_variant(None)
    return names


def automatic(lib):
    """The name of the variant the automatic choice takes here."""
    if hasattr(lib, "velk_testing_automatic_variant"):
        lib.velk_testing_automatic_variant.restype = ctypes.c_char_p
        return lib.velk_testing_automatic_variant().decode()
    return "?"


def time_case(lib, names, n, delta, reps, moves_pay):
    m = n
    delta = min(delta, m)
    mfcc1, mfcc2 = inputs(n, m)
    out = np.ones((n, delta))
    cost = np.ones((n, delta))
    packed = np.zeros((n, (delta + 3) // 4), dtype=np.uint8)
    centers = np.zeros(n, dtype=np.uint32)
    dp, up = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_uint32)
    bp = ctypes.POINTER(ctypes.c_uint8)
    # Pointers made once: a ctypes conversion per call would cost more than
    # a short case's whole stage.
    a, b = mfcc1.ctypes.data_as(dp), mfcc2.ctypes.data_as(dp)
    o, c, s = out.ctypes.data_as(dp), cost.ctypes.data_as(dp), centers.ctypes.data_as(up)
    p = packed.ctypes.data_as(bp)
    lib.velk_testing_force_variant(b"scalar")
    lib._compute_cost_matrix(a, b, delta, c, s, n, m, L)
    calls = {
        "cost": (lambda: lib._compute_cost_matrix(a, b, delta, o, s, n, m, L), out),
        "acc": (lambda: lib._compute_accumulated_cost_matrix(c, s, n, delta, o), out),
        "fused": (lambda: lib._velk_cost_and_accumulate(a, b, delta, o, s, n, m, L), out),
    }
    if moves_pay:
        calls["pass"] = (lambda: lib.velk_testing_cost_accumulate_packed_moves(
            a, b, delta, p, s, n, m, L), packed)
    # Short cases repeat inside a timed run, so that one run lasts ~1 ms.
    repeat = max(1, int(2e6 // (n * delta)))
    best, first = {}, {}
    for rep in range(reps):
        order = names if rep % 2 == 0 else list(reversed(names))
        for name in order:
            lib.velk_testing_force_variant(name.encode())
            for stage, (fn, result) in calls.items():
                t0 = time.perf_counter()
                for _ in range(repeat):
                    assert fn() == 0
                spent = (time.perf_counter() - t0) / repeat
                key = (name, stage)
                best[key] = min(best.get(key, float("inf")), spent)
                if rep == 0:
                    # Row 0 of the moves is never written.
                    first[key] = hashlib.sha256(
                        (result[1:] if stage == "pass" else result).tobytes()).hexdigest()
    lib.velk_testing_force_variant(None)
    for (name, stage), value in first.items():
        if value != first[("scalar", stage)]:
            sys.exit(f"{name} differs from the plain loops in stage {stage} at n = {n}, "
                     f"delta = {delta}")
    return best, n * delta


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", default="100/10,500/50,20000/2000,90000/1500",
                    help="comma-separated n/delta (n = m)")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=None, help="core to pin to")
    ap.add_argument("--library", default=None,
                    help="a built libvelk_core_testing.so instead of building one")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="velk-stages-") as tmp:
        library = args.library or str(build(REPO, Path(tmp) / "build"))
        if hasattr(os, "sched_setaffinity"):
            allowed = sorted(os.sched_getaffinity(0))
            os.sched_setaffinity(0, {allowed[len(allowed) // 2] if args.cpu is None
                                     else args.cpu})
        lib = ctypes.CDLL(library)
        lib.velk_testing_moves_pay.restype = ctypes.c_int
        names = offered(lib)
        print(f"cpu: {cpu_model()}")
        print(f"variants offered: {', '.join(names)}; automatic choice: "
              f"{automatic(lib)}")
        print(f"core stages, ns per band cell, best of {args.reps} reps, variants in turns, "
              f"buffers touched; * = the stage's fastest variant")
        for case in args.cases.split(","):
            n, delta = (int(x) for x in case.split("/"))
            moves_pay = lib.velk_testing_moves_pay(n, min(delta, n)) != 0
            best, cells = time_case(lib, names, n, delta, args.reps, moves_pay)
            stages = [s for s in STAGES if any((v, s) in best for v in names)]
            print(f"\nn = m = {n}, delta = {delta}"
                  + ("" if moves_pay else " (the one-shot call keeps the matrix: no pass)"))
            print(f"{'variant':14s}" + "".join(f"{s:>10s}" for s in stages))
            fastest = {s: min((best[(v, s)], v) for v in names if (v, s) in best)[1]
                       for s in stages}
            for v in names:
                row = f"{v:14s}"
                for s in stages:
                    mark = "*" if fastest[s] == v else " "
                    row += f"{best[(v, s)] / cells * 1e9:9.3f}{mark}"
                print(row)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
