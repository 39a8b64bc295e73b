"""Heap accounting for leak checks.

A snapshot counts what a missed release would leave behind: blocks of
Python's object allocator (every leaked tuple, int, list or array header is
one) and bytes in use on the C heap (array data, dimension buffers, the
core's scratch and path buffers). Under AddressSanitizer the C heap belongs
to the sanitizer's allocator, which reports its own figure.
"""
import ctypes
import gc
import os
import subprocess
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path

HELPERS_DIR = Path(__file__).resolve().parent


def sanitized():
    """True when this process runs with AddressSanitizer loaded."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_SANITIZED = sanitized()
if _SANITIZED:
    _allocated = _libc.__sanitizer_get_current_allocated_bytes
    _allocated.restype = ctypes.c_size_t
    _allocated.argtypes = []
else:
    _mallinfo2 = _libc.mallinfo2
    _mallinfo2.restype = _MallInfo2
    _mallinfo2.argtypes = []


@dataclass(frozen=True)
class Snapshot:
    blocks: int
    heap_bytes: int


def snapshot(collect=True):
    # Without a collection only reference-counted garbage is gone, which is
    # enough, and much faster, where the calls make no cycles.
    if collect:
        gc.collect()
    if _SANITIZED:
        heap_bytes = _allocated()
    else:
        info = _mallinfo2()
        heap_bytes = info.uordblks + info.hblkhd
    return Snapshot(sys.getallocatedblocks(), heap_bytes)


@dataclass(frozen=True)
class Growth:
    blocks: float
    heap_bytes: float

    def leaks(self):
        # One lost object is one block; one lost C buffer of the smallest
        # size anything here obtains (one double) is a 32-byte chunk of
        # glibc's heap, or 8 bytes as the sanitizer counts. Anything per
        # call well below that is noise amortised over the repetitions.
        return self.blocks >= 0.25 or self.heap_bytes >= (4.0 if _SANITIZED else 8.0)


def growth_per_call(call, repeat, warmup=50, batches=3, collect=True):
    """Heap growth of one call of `call`, the least over several batches of
    `repeat` calls after a warm-up that fills the interpreter's and NumPy's
    caches. A leak grows every batch; a cache that settles or a one-off
    resize grows only one."""
    for _ in range(warmup):
        call()
    least = None
    for _ in range(batches):
        before = snapshot(collect)
        for _ in range(repeat):
            call()
        after = snapshot(collect)
        batch = Growth((after.blocks - before.blocks) / repeat,
                       (after.heap_bytes - before.heap_bytes) / repeat)
        if least is None:
            least = batch
        else:
            least = Growth(min(least.blocks, batch.blocks),
                           min(least.heap_bytes, batch.heap_bytes))
    return least


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_shim(directory):
    """Compiles the allocation fault shim into `directory`; returns its path."""
    target = Path(directory) / "libfailalloc.so"
    compiler = os.environ.get("CC", "cc")
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-g", "-Wall",
         "-I" + sysconfig.get_paths()["include"],
         str(HELPERS_DIR / "failalloc.c"), "-o", str(target), "-ldl"],
        check=True, capture_output=True, text=True)
    return target
