"""Allocation failures, for real.

Every test here runs its body in a child interpreter with the allocation
fault shim (helpers/failalloc.c) preloaded: the shim makes exactly the k-th
allocation of one call fail, either among the C heap calls made from velk's
own shared object (the core's norm vectors, scratch row and path buffer) or
NumPy's, or among all calls of Python's allocator (tuples, ints, lists,
array headers). The bodies are the functions named ``child_*``; this file
is also the child's script.

Each failure must end in its one fixed outcome (the core's status 1 with
its outputs untouched; the entry's exact ValueError; for a failed object
creation a MemoryError), with every reference and buffer released, the
inputs untouched, and the next call correct.
"""
import ctypes
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

# The child runs this file as a script: the helpers package lies two
# folders up.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from helpers import heap  # noqa: E402
from helpers.core_c import DOUBLE_P, UINT32_P as UINT_P, PathCell, declare, free  # noqa: E402

from helpers.messages import ACCUMULATED, BEST_PATH, CONVERT, COST  # noqa: E402

CHILD_TIMEOUT = 900  # a guard against a hang, far above any real run


# --------------------------------------------------------------------------
# Parent side


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    if heap.sanitized():
        pytest.skip("the shim replaces malloc, which the address sanitizer owns")
    try:
        return heap.build_shim(tmp_path_factory.mktemp("shim"))
    except (OSError, subprocess.CalledProcessError) as exc:
        pytest.fail(f"cannot build the allocation shim: {exc}")


def run_child(shim, name, *args):
    env = dict(os.environ, LD_PRELOAD=str(shim), VELK_FAILALLOC=str(shim))
    proc = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), name, *map(str, args)],
        env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, (
        f"child {name}{args} exited with {proc.returncode}\n"
        f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
    return proc.stdout


ENTRIES = ["compute_best_path", "compute_cost_matrix_step",
           "compute_accumulated_cost_matrix_step", "compute_best_path_step"]
FORMS = ["arrays", "converted"]


def test_core_sites(shim):
    run_child(shim, "child_core_sites")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_entry_core_failures(shim, entry, form):
    run_child(shim, "child_entry_core_failures", entry, form)


@pytest.mark.parametrize("form", ["moves", "moves-then-matrix"])
def test_one_shot_core_failures_of_long_waves(shim, form):
    """Waves long enough for the one-shot call to keep moves instead of the
    matrix; with a silent frame its walk must go back to the matrix, and
    the second round of allocations fails as cleanly as the first."""
    run_child(shim, "child_entry_core_failures", "compute_best_path", form)


@pytest.mark.parametrize("allocator", ["c_heap", "python"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_entry_creation_failures(shim, entry, form, allocator):
    run_child(shim, "child_entry_creation_failures", entry, form, allocator)


def test_shim_sees_a_leak(shim):
    # The checks above trust the shim's bookkeeping of live blocks; it must
    # see a buffer that velk's object never frees.
    run_child(shim, "child_shim_sees_a_leak")


# --------------------------------------------------------------------------
# Child side


class Shim:
    """The preloaded shim, driven through ctypes (the GIL stays held)."""

    def __init__(self, path):
        lib = ctypes.PyDLL(path)
        lib.failalloc_scope.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
        lib.failalloc_scope.restype = ctypes.c_int
        for name in ("failalloc_arm", "failalloc_py_arm"):
            getattr(lib, name).argtypes = [ctypes.c_long]
            getattr(lib, name).restype = None
        for name in ("failalloc_disarm", "failalloc_py_disarm", "failalloc_live"):
            getattr(lib, name).argtypes = []
            getattr(lib, name).restype = ctypes.c_long
        for name in ("failalloc_fired", "failalloc_py_fired"):
            getattr(lib, name).argtypes = []
            getattr(lib, name).restype = ctypes.c_int
        lib.failalloc_call.argtypes = [ctypes.c_long, ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_size_t),
                                       ctypes.POINTER(ctypes.c_size_t)]
        lib.failalloc_call.restype = ctypes.c_int
        lib.failalloc_py_install.argtypes = []
        lib.failalloc_py_install.restype = None
        self.lib = lib

    def scope(self, *addresses):
        array = (ctypes.c_void_p * len(addresses))(*addresses)
        found = self.lib.failalloc_scope(array, len(addresses))
        assert found == len(addresses), "an object of the scope was not recognised"

    def c_heap(self, k, call):
        """Runs `call` with the k-th C heap call from the scope failing (k < 0:
        none). Returns (outcome, calls counted, blocks still live)."""
        self.lib.failalloc_arm(k)
        try:
            outcome = ("result", call())
        except Exception as exc:  # the outcome is what is checked
            # Without its traceback the error holds no frame, so keeping it
            # makes no reference cycle.
            outcome = ("error", exc.with_traceback(None))
        finally:
            counted = self.lib.failalloc_disarm()
        return outcome, counted, self.lib.failalloc_live()

    def calls(self, counted):
        out = []
        for turn in range(counted):
            kind, nmemb, size = ctypes.c_int(), ctypes.c_size_t(), ctypes.c_size_t()
            assert self.lib.failalloc_call(turn, kind, nmemb, size) >= 0
            out.append((("malloc", "calloc", "realloc")[kind.value], nmemb.value, size.value))
        return out

    def python(self, k, call):
        """Runs `call` with the k-th call of Python's allocator failing."""
        self.lib.failalloc_py_install()
        result = error = None
        self.lib.failalloc_py_arm(k)
        try:
            result = call()
        except Exception as exc:  # the outcome is what is checked
            error = exc.with_traceback(None)
        while True:
            # The disarming call itself may meet the one failure.
            try:
                counted = self.lib.failalloc_py_disarm()
                break
            except MemoryError:
                continue
        fired = bool(self.lib.failalloc_py_fired())
        outcome = ("error", error) if error is not None else ("result", result)
        return outcome, counted, fired


def velk_lib():
    import velk
    return ctypes.CDLL(velk.__file__)


def address_of(lib, symbol):
    return ctypes.cast(getattr(lib, symbol), ctypes.c_void_p).value


def numpy_core_address():
    from numpy._core import _multiarray_umath
    return address_of(ctypes.CDLL(_multiarray_umath.__file__), "PyInit__multiarray_umath")


def waves(seed=5, l=3, n=9, m=14):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((l, n)), rng.standard_normal((l, m))


def core_functions(lib):
    declare(lib)
    lib.free = free
    return lib


def dp(a):
    return a.ctypes.data_as(DOUBLE_P)


def up(a):
    return a.ctypes.data_as(UINT_P)


SENTINEL = 0x7FF4DEADBEEF0001  # a signalling-NaN bit pattern no result has


def sentinel_doubles(shape):
    return np.full(shape, SENTINEL, dtype=np.uint64).view(np.float64)


def child_core_sites(shim_path):
    """Each allocation of the core fails in turn: status 1, outputs untouched,
    nothing held; unarmed, the same call gives the reference result."""
    shim = Shim(shim_path)
    lib = core_functions(velk_lib())
    shim.scope(address_of(lib, "_compute_cost_matrix"))
    mfcc1, mfcc2 = waves()
    l, n = mfcc1.shape
    m = mfcc2.shape[1]
    delta = 5

    def cost_call(cost, centers):
        return lib._compute_cost_matrix(dp(mfcc1), dp(mfcc2), delta, dp(cost), up(centers),
                                        n, m, l)

    ref_cost, ref_centers = np.empty((n, delta)), np.empty(n, np.uint32)
    (kind, status), counted, live = shim.c_heap(-1, lambda: cost_call(ref_cost, ref_centers))
    assert status == 0 and live == 0
    # The two norm vectors, n and then m doubles, and nothing else.
    assert shim.calls(counted) == [("calloc", n, 8), ("calloc", m, 8)]
    for k in range(counted):
        cost, centers = sentinel_doubles((n, delta)), np.full(n, 0xA5A5A5A5, np.uint32)
        (kind, status), seen, live = shim.c_heap(k, lambda: cost_call(cost, centers))
        assert status == 1, f"norm vector {k}"
        # Both requests are made before either is tested.
        assert seen == 2
        assert live == 0, "a norm vector is still held"
        assert cost.view(np.uint64).tolist() == [[SENTINEL] * delta] * n
        assert centers.tolist() == [0xA5A5A5A5] * n
    cost, centers = np.empty((n, delta)), np.empty(n, np.uint32)
    assert cost_call(cost, centers) == 0
    assert cost.tobytes() == ref_cost.tobytes() and centers.tolist() == ref_centers.tolist()

    # Out of place: allocates nothing.
    acc = np.empty_like(ref_cost)
    (kind, status), counted, live = shim.c_heap(-1, lambda: lib._compute_accumulated_cost_matrix(
        dp(ref_cost), up(ref_centers), n, delta, dp(acc)))
    assert (status, counted, live) == (0, 0, 0)

    # In place: one scratch row of delta doubles.
    work = ref_cost.copy()
    (kind, status), counted, live = shim.c_heap(-1, lambda: lib._compute_accumulated_cost_matrix_in_place(
        dp(work), up(ref_centers), n, delta))
    assert (status, live) == (0, 0)
    assert shim.calls(counted) == [("calloc", delta, 8)]
    assert work.tobytes() == acc.tobytes()
    work = ref_cost.copy()
    (kind, status), counted, live = shim.c_heap(0, lambda: lib._compute_accumulated_cost_matrix_in_place(
        dp(work), up(ref_centers), n, delta))
    assert (status, counted, live) == (1, 1, 0)
    assert work.tobytes() == ref_cost.tobytes(), "the matrix was touched"
    assert lib._compute_accumulated_cost_matrix_in_place(dp(work), up(ref_centers), n, delta) == 0
    assert work.tobytes() == acc.tobytes()

    # Best path: one buffer of n + delta + centers[n-1] cells.
    room = n + delta + int(ref_centers[-1])
    out = ctypes.POINTER(PathCell)()
    length = ctypes.c_uint32(0xDEADBEEF)

    def path_call():
        return lib._compute_best_path(dp(acc), up(ref_centers), n, delta,
                                      ctypes.byref(out), ctypes.byref(length))

    (kind, status), counted, live = shim.c_heap(-1, path_call)
    assert status == 0 and live == 1, "the path buffer passes to the caller"
    assert shim.calls(counted) == [("calloc", room, 8)]
    ref_path = [(out[k].i, out[k].j) for k in range(length.value)]
    assert ref_path[0] == (0, 0) and ref_path[-1] == (n - 1, int(ref_centers[-1]) + delta - 1)
    lib.free(ctypes.cast(out, ctypes.c_void_p))
    length.value = 0xDEADBEEF
    (kind, status), counted, live = shim.c_heap(0, path_call)
    assert (status, counted, live) == (1, 1, 0)
    assert not out, "the path pointer must be null after a failure"
    assert length.value == 0xDEADBEEF, "the length was written"
    assert path_call() == 0
    assert [(out[k].i, out[k].j) for k in range(length.value)] == ref_path
    lib.free(ctypes.cast(out, ctypes.c_void_p))


def entry_case(entry, form, n=9, m=14, delta=5):
    """(callable, args, the messages of the core's allocations in order)."""
    import velk
    if form.startswith("moves"):
        n, m, delta = 600, 700, 80
    mfcc1, mfcc2 = waves(n=n, m=m)
    if form == "moves-then-matrix":
        # A silent frame: its costs are NaN, and so is every accumulated
        # value after it, which sends the walk out of the bands.
        mfcc1[:, 100] = 0.0
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    if form == "converted":
        # Copies made by the conversion must be released as well.
        mfcc1, mfcc2 = mfcc1.astype(np.float32), mfcc2.tolist()
        cost, acc, centers = cost.tolist(), acc.astype(np.float32), centers.astype(np.uint16)
    table = {
        "compute_best_path": ((mfcc1, mfcc2, delta), [COST, COST, ACCUMULATED, BEST_PATH]),
        "compute_cost_matrix_step": ((mfcc1, mfcc2, delta), [COST, COST]),
        "compute_accumulated_cost_matrix_step": ((cost, centers), []),
        "compute_best_path_step": ((acc, centers), [BEST_PATH]),
    }
    args, messages = table[entry]
    if form == "moves-then-matrix":
        # Norms, scratch and path buffer for the moves, then all again.
        messages = messages * 2
    return getattr(velk, entry), args, messages


def fingerprint(args):
    """Reference counts and contents of the arguments."""
    out = []
    for a in args:
        if isinstance(a, int):
            # Small ints are shared across the interpreter; only the value counts.
            out.append((None, a))
        else:
            content = a.tobytes() if isinstance(a, np.ndarray) else repr(a)
            out.append((sys.getrefcount(a), content))
    return out


def same(result, reference):
    if isinstance(reference, tuple):
        return (isinstance(result, tuple) and len(result) == 2
                and all(r.dtype == e.dtype and r.shape == e.shape and r.tobytes() == e.tobytes()
                        for r, e in zip(result, reference)))
    if isinstance(reference, np.ndarray):
        return (isinstance(result, np.ndarray) and result.dtype == reference.dtype
                and result.shape == reference.shape and result.tobytes() == reference.tobytes())
    return (type(result) is list and result == reference
            and all(type(t) is tuple and len(t) == 2 and all(type(v) is int for v in t)
                    for t in result))


def child_entry_core_failures(shim_path, entry, form):
    shim = Shim(shim_path)
    shim.scope(address_of(velk_lib(), "_compute_cost_matrix"))
    func, args, messages = entry_case(entry, form)
    reference = func(*args)
    (kind, result), counted, live = shim.c_heap(-1, lambda: func(*args))
    assert kind == "result" and same(result, reference)
    assert counted == len(messages), f"{counted} allocations from the core, expected {len(messages)}"
    assert live == 0
    before = fingerprint(args)
    for k, message in enumerate(messages):
        def failing():
            (kind, error), _, live = shim.c_heap(k, lambda: func(*args))
            assert kind == "error", f"allocation {k} failed but the call returned"
            assert type(error) is ValueError and str(error) == message, repr(error)
            assert live == 0, f"allocation {k}: a core buffer is still held"
        growth = heap.growth_per_call(failing, repeat=100, collect=False)
        assert not growth.leaks(), f"allocation {k} ({message}): {growth}"
        assert fingerprint(args) == before, "the arguments changed or gained references"
        assert same(func(*args), reference), "the next call is not right"


def without_free_lists(call):
    """Runs `call` with the interpreter's free lists of pairs and of lists
    empty, so that every tuple and list it creates is obtained from the
    allocator (and can fail)."""
    held_pairs = [(i, None) for i in range(2100)]
    held_lists = [[] for _ in range(100)]
    try:
        return call()
    finally:
        del held_pairs, held_lists


def child_entry_creation_failures(shim_path, entry, form, allocator):
    """Every allocation of NumPy's and velk's C heap calls, or of Python's
    allocator, made during one call fails in turn."""
    shim = Shim(shim_path)
    # Results past NumPy's cache of small buffers (1 KiB), so that their data
    # comes from the heap, and a path whose columns pass 256, so that its
    # ints are new objects.
    func, args, messages = entry_case(entry, form, n=300, m=320, delta=4)
    reference = func(*args)
    if allocator == "c_heap":
        shim.scope(address_of(velk_lib(), "_compute_cost_matrix"), numpy_core_address())
        def run(k):
            outcome, counted, _ = shim.c_heap(k, lambda: func(*args))
            return outcome, counted, bool(shim.lib.failalloc_fired())
    else:
        def run(k):
            return without_free_lists(lambda: shim.python(k, lambda: func(*args)))

    (kind, result), total, _ = run(-1)
    assert kind == "result" and same(result, reference)
    if allocator == "c_heap":
        # The sweep reaches the data of every result array.
        arrays = {"compute_best_path": 2, "compute_cost_matrix_step": 2,
                  "compute_accumulated_cost_matrix_step": 1, "compute_best_path_step": 0}
        assert total >= len(messages) + arrays[entry], total
    elif type(reference) is list:
        # ... and every pair of the path list.
        assert total >= len(reference), total
    else:
        assert total > 0
    before = fingerprint(args)
    allowed_values = {CONVERT} | set(messages)
    failures = 0
    k = 0
    while k < total + 5:
        (kind, result), counted, fired = run(k)
        if kind == "result":
            # Nothing half-built: a result, when there is one, is whole.
            assert same(result, reference), f"allocation {k}: a wrong result was returned"
        else:
            failures += 1
            assert fired, f"allocation {k}: {result!r} without a failure"
            assert (isinstance(result, MemoryError)
                    or (type(result) is ValueError and str(result) in allowed_values)), (
                f"allocation {k}: {result!r}")
        del result
        assert fingerprint(args) == before, f"allocation {k}: the arguments changed"
        growth = heap.growth_per_call(lambda: run(k), repeat=8, warmup=4, collect=False)
        assert not growth.leaks(), f"allocation {k}: {growth}"
        total = max(total, counted)
        k += 1
    assert failures > 0
    assert same(func(*args), reference), "the next call is not right"


def child_shim_sees_a_leak(shim_path):
    shim = Shim(shim_path)
    shim.scope(address_of(velk_lib(), "_compute_cost_matrix"))
    lib = core_functions(velk_lib())
    acc = np.array([[1.0, 2.0]])
    centers = np.zeros(1, np.uint32)
    out = ctypes.POINTER(PathCell)()
    length = ctypes.c_uint32()
    (kind, status), counted, live = shim.c_heap(-1, lambda: lib._compute_best_path(
        dp(acc), up(centers), 1, 2, ctypes.byref(out), ctypes.byref(length)))
    assert (status, counted, live) == (0, 1, 1)
    lib.free(ctypes.cast(out, ctypes.c_void_p))
    # A heap leak of one path buffer per call is far above the threshold.
    growth = heap.growth_per_call(lambda: lib._compute_best_path(
        dp(acc), up(centers), 1, 2, ctypes.byref(out), ctypes.byref(length)), repeat=100)
    assert growth.leaks(), growth


if __name__ == "__main__":
    shim_path = os.environ["VELK_FAILALLOC"]
    globals()[sys.argv[1]](shim_path, *sys.argv[2:])
