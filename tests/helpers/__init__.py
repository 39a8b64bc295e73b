"""What the tests share: the pure-Python model, the input generators, the
entries' messages, bit-for-bit comparison, the ctypes table of the core's
exported functions, the core test library, the heap accounting and the
allocation fault shim, and the audio the audio tests make."""
