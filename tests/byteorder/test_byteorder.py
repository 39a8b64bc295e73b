"""The 24 byte-order readers and writers, through ctypes on the installed
shared object: every 8- and 16-bit value, many 32-bit ones, at every
alignment, with the bytes around the target watched."""
from __future__ import annotations

import ctypes
import subprocess
import sys

import numpy as np
import pytest

import velk

CTYPES = {
    ("u", 1): ctypes.c_uint8, ("u", 2): ctypes.c_uint16, ("u", 4): ctypes.c_uint32,
    ("s", 1): ctypes.c_int8, ("s", 2): ctypes.c_int16, ("s", 4): ctypes.c_int32,
}
ORDERS = {"le": "little", "be": "big"}
SLACK = 16   # bytes of buffer; the target moves through offsets 0 .. 7


class Width:
    """The four readers and four writers of one width."""

    def __init__(self, lib, width):
        self.width = width
        self.read, self.write = {}, {}
        for sign in "us":
            ctype = CTYPES[sign, width]
            for order in ORDERS:
                name = f"{sign}{8 * width}"
                self.read[order, sign] = ctypes.CFUNCTYPE(ctype, ctypes.c_void_p)(
                    (f"{order}_{name}_to_cpu", lib))
                self.write[order, sign] = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctype)(
                    (f"cpu_to_{order}_{name}", lib))


@pytest.fixture(scope="module", params=[1, 2, 4], ids=["8-bit", "16-bit", "32-bit"])
def width(request, shared_object):
    return Width(shared_object, request.param)


def values_of(width):
    """All values for 8 and 16 bits; edge patterns and many random ones for 32."""
    if width < 4:
        return range(1 << (8 * width))
    edges = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
             0x7FFFFF, 0x800000, 0xFFFFFF, 0x1000000, 0x7FFFFFFF, 0x80000000,
             0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x01020304, 0x04030201, 0xA5A5A5A5,
             0x5A5A5A5A, 0x00FF00FF, 0xFF00FF00]
    rng = np.random.default_rng(0xB17E)
    return edges + [int(v) for v in rng.integers(0, 1 << 32, size=20000, dtype=np.uint64)]


def signed(u, width):
    bits = 8 * width
    return u - (1 << bits) if u >= 1 << (bits - 1) else u


def test_readers_combine_the_bytes(width):
    w = width.width
    buf = (ctypes.c_ubyte * SLACK)()
    base = ctypes.addressof(buf)
    for k, u in enumerate(values_of(w)):
        offset = k % 8
        for order, byteorder in ORDERS.items():
            raw = u.to_bytes(w, byteorder)
            buf[offset:offset + w] = raw
            got_u = width.read[order, "u"](base + offset)
            got_s = width.read[order, "s"](base + offset)
            if got_u != u or got_s != signed(u, w):
                pytest.fail(f"{order} reader of {raw.hex()} at offset {offset}: "
                            f"u {got_u} s {got_s}, expected {u} and {signed(u, w)}")


def test_writers_store_exactly_their_bytes_and_read_back(width):
    """Writer then reader of the same order gives the value; the other order
    gives it byte-reversed; the bytes around the target keep their values."""
    w = width.width
    buf = (ctypes.c_ubyte * SLACK)()
    base = ctypes.addressof(buf)
    other = {"le": "be", "be": "le"}
    for k, u in enumerate(values_of(w)):
        offset = k % 8
        for sign in "us":
            value = u if sign == "u" else signed(u, w)
            for order, byteorder in ORDERS.items():
                fill = (k * 37 + 11) & 0xFF
                ctypes.memset(buf, fill, SLACK)
                width.write[order, sign](base + offset, value)
                expected = bytearray([fill]) * SLACK
                expected[offset:offset + w] = u.to_bytes(w, byteorder)
                if bytes(buf) != bytes(expected):
                    pytest.fail(f"cpu_to_{order}_{sign}{8 * w}({value}) at offset {offset}: "
                                f"{bytes(buf).hex()} != {bytes(expected).hex()}")
                back = width.read[order, sign](base + offset)
                reversed_u = int.from_bytes(u.to_bytes(w, byteorder)[::-1], byteorder)
                swapped = width.read[other[order], sign](base + offset)
                want = reversed_u if sign == "u" else signed(reversed_u, w)
                if back != value or swapped != want:
                    pytest.fail(f"{sign}{8 * w} {value}: read back {back}, "
                                f"other order {swapped} (expected {want})")


@pytest.mark.parametrize("raw, readings", [
    (b"\x80", {"le_u8": 128, "be_u8": 128, "le_s8": -128, "be_s8": -128}),
    (b"\xff\xfe", {"le_s16": -257, "be_s16": -2, "le_u16": 65279, "be_u16": 65534}),
    (b"\xff\xff\xff\xff", {"le_s32": -1, "be_s32": -1,
                           "le_u32": 2 ** 32 - 1, "be_u32": 2 ** 32 - 1}),
    (b"\x01\x02\x03\x04", {"le_u32": 0x04030201, "be_u32": 0x01020304}),
])
def test_worked_readings(shared_object, raw, readings):
    buf = ctypes.create_string_buffer(raw, len(raw))
    for name, expected in readings.items():
        ctype = CTYPES[name[3], int(name[4:]) // 8]
        reader = ctypes.CFUNCTYPE(ctype, ctypes.c_void_p)((f"{name}_to_cpu", shared_object))
        assert reader(ctypes.addressof(buf)) == expected, name


@pytest.mark.parametrize("name, value, stored", [
    ("cpu_to_le_s16", -2, b"\xfe\xff"),
    ("cpu_to_be_s16", -2, b"\xff\xfe"),
    ("cpu_to_le_s32", -2, b"\xfe\xff\xff\xff"),
    ("cpu_to_be_u32", 0x01020304, b"\x01\x02\x03\x04"),
    ("cpu_to_le_s8", -128, b"\x80"),
    ("cpu_to_be_u8", 255, b"\xff"),
])
def test_worked_writes(shared_object, name, value, stored):
    buf = ctypes.create_string_buffer(b"\x55" * 8, 8)
    ctype = CTYPES[name[10], int(name[11:]) // 8]
    writer = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctype)((name, shared_object))
    writer(ctypes.addressof(buf) + 3, value)
    assert buf.raw == b"\x55" * 3 + stored + b"\x55" * (5 - len(stored))


FENCED_READS = r"""
import ctypes, mmap, sys
lib = ctypes.CDLL(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = mmap.PAGESIZE
area = mmap.mmap(-1, 3 * page)
base = ctypes.addressof(ctypes.c_char.from_buffer(area))
# Pages 0 and 2 become inaccessible: any byte touched outside page 1 faults.
for fence in (base, base + 2 * page):
    if libc.mprotect(fence, page, 0) != 0:
        sys.exit("mprotect failed")
first, last = base + page, base + 2 * page
for kind in ("u8", "s8", "u16", "s16", "u32", "s32"):
    width = int(kind[1:]) // 8
    ctype = getattr(ctypes, ("c_uint" if kind[0] == "u" else "c_int") + kind[1:])
    for order in ("le", "be"):
        reader = getattr(lib, f"{order}_{kind}_to_cpu")
        writer = getattr(lib, f"cpu_to_{order}_{kind}")
        reader.argtypes, reader.restype = [ctypes.c_void_p], ctype
        writer.argtypes, writer.restype = [ctypes.c_void_p, ctype], None
        for at in (first, last - width):
                reader(at)
                writer(at, 1)
print("ok")
"""


def test_no_byte_outside_the_width_is_touched_at_page_edges():
    """At the very start and end of an accessible page, between two
    inaccessible ones: reading or writing a byte too many faults."""
    done = subprocess.run([sys.executable, "-c", FENCED_READS, velk.__file__],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (
        f"exit {done.returncode}: {done.stderr}")
