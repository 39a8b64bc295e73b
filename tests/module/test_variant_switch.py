"""VELK_VARIANT, the developer's switch that forces one kernel variant in the
shipped module, read once at import.

Every case runs in a child interpreter, since the variant is fixed for the
life of a process: each offered variant must give the four entries' results
of the plain loops, bit for bit, and a name that is unknown or not offered
must make the import fail with an ImportError naming the variants offered.
"""
from __future__ import annotations

import json

import pytest

from helpers import children
from helpers.core_c import VARIANTS

# The child computes every entry on generated inputs and prints a digest of
# each result: the short cases, a long one that keeps moves, a long one
# whose silent frame sends the walk back to the matrix, and awkward widths.
CHILD = r"""
import hashlib, json, sys
import numpy as np
import velk

def digest(value):
    if isinstance(value, tuple):
        return [digest(v) for v in value]
    if isinstance(value, np.ndarray):
        return hashlib.sha256(value.tobytes()).hexdigest()
    return hashlib.sha256(repr(value).encode()).hexdigest()

rng = np.random.default_rng(20)
out = []
for l, n, m, delta, silent in [(13, 61, 83, 17, False), (13, 83, 61, 200, False),
                               (3, 7, 5, 2, False), (13, 40, 40, 1, True),
                               (13, 600, 700, 80, False), (13, 600, 700, 80, True),
                               (13, 300, 450, 97, False), (1, 33, 130, 9, True)]:
    mfcc1, mfcc2 = rng.standard_normal((l, n)), rng.standard_normal((l, m))
    if silent:
        mfcc1[:, n // 3] = 0.0
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    out.append([digest(velk.compute_best_path(mfcc1, mfcc2, delta)),
                digest((cost, centers)), digest(acc),
                digest(velk.compute_best_path_step(acc, centers))])
print(json.dumps(out))
"""



def run_child(variant, code=CHILD):
    return children.run_child(variant, code)


def test_every_offered_variant_gives_the_plain_loops_results():
    offered = children.offered_variants()
    assert offered[0] == "scalar" and len(set(offered)) == len(offered)
    results = {}
    for variant in [None, *offered]:
        child = run_child(variant)
        assert child.returncode == 0, child.stderr
        results[variant] = json.loads(child.stdout)
    for variant, digests in results.items():
        assert digests == results["scalar"], f"{variant or 'the automatic choice'} differs"


@pytest.mark.parametrize("name", ["no-such-variant", "AVX2", "scalar ", "neon9"])
def test_an_unknown_name_refuses_the_import(name):
    child = run_child(name, "import sys\ntry:\n    import velk\nexcept ImportError as e:\n"
                            "    print(e)\n    print('velk' in sys.modules)\n")
    assert child.returncode == 0, child.stderr
    message, left_behind = child.stdout.strip().splitlines()
    assert message.startswith(f"VELK_VARIANT={name} names no variant of velk; "
                              "this processor offers: scalar")
    assert left_behind == "False"


def test_a_variant_the_processor_lacks_refuses_the_import():
    offered = children.offered_variants()
    lacking = [name for name in VARIANTS if name not in offered]
    if not lacking:
        pytest.skip("this processor offers every variant of the build")
    child = run_child(lacking[0], "import velk")
    assert child.returncode != 0
    assert (f"ImportError: VELK_VARIANT={lacking[0]} names a variant this processor lacks; "
            f"it offers: {', '.join(offered)}") in child.stderr


def test_an_empty_name_is_the_automatic_choice():
    child = run_child("", "import velk\nprint(velk.compute_best_path([[1.0, 2.0]], [[1.0]], 1))")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "[(0, 0), (1, 0)]"
