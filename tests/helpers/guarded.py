"""NumPy arrays that end right before, or start right after, a page that
may not be touched: any access past the array's last byte (or before its
first) faults at once, masked vector loads and stores whose lanes outside
the array would fault on a real page boundary included."""
from __future__ import annotations

import ctypes
import mmap

import numpy as np

_PROT_NONE, _PROT_READ_WRITE = 0, 3
_MAP_PRIVATE_ANONYMOUS = 0x22

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


class GuardedArrays:
    """A pool of guarded arrays, unmapped together by close()."""

    def __init__(self):
        self._regions = []

    def copy(self, values, at="end"):
        """A copy of `values` whose last byte lies right before a page that
        cannot be read or written (at="end"), or whose first byte lies right
        after one (at="start")."""
        values = np.ascontiguousarray(values)
        page = mmap.PAGESIZE
        size = max(values.nbytes, 1)
        pages = (size + page - 1) // page
        total = (pages + 2) * page
        base = _libc.mmap(None, total, _PROT_READ_WRITE, _MAP_PRIVATE_ANONYMOUS, -1, 0)
        if base is None or base == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap failed")
        self._regions.append((base, total))
        for guard in (base, base + (pages + 1) * page):
            if _libc.mprotect(guard, page, _PROT_NONE) != 0:
                raise OSError(ctypes.get_errno(), "mprotect failed")
        start = base + (pages + 1) * page - values.nbytes if at == "end" else base + page
        buffer = (ctypes.c_char * size).from_address(start)
        array = np.frombuffer(buffer, dtype=values.dtype, count=values.size).reshape(values.shape)
        array[...] = values
        return array

    def close(self):
        while self._regions:
            _libc.munmap(*self._regions.pop())
