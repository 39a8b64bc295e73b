"""velkalign._spectra.mel_power on calls a careless caller makes: counts at
the top of the 32-bit range, calls long enough to be interrupted, and an
output placed over the arrays it is computed from."""
from __future__ import annotations

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from velkalign import _spectra

# Frames of one sample, one apart, with no mel band: 2**32 - 1 frames read
# 16 GiB of zeros that the system never stores (untouched pages of a fresh
# mapping), and write nothing.
HIGH_COUNT = r"""
import sys
import numpy as np
from velkalign import _spectra
try:
    signal = np.zeros(2**32 + 16, dtype=np.float32)
except MemoryError:
    print("no memory"); sys.exit(0)
count = int(sys.argv[1])
_spectra.mel_power(signal, 1, count, np.ones(1, np.float32), np.zeros((0, 1), np.float32),
                   np.zeros((count, 0), np.float32))
print("returned")
"""


def under_sanitizer():
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(sys.maxsize < 2**32, reason="needs a 64-bit address space")
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer would shadow 16 GiB of zeros")
@pytest.mark.parametrize("count", [2**32 - 15, 2**32 - 1])
def test_a_count_near_2_32_returns(count):
    # A 32-bit group counter wrapped to 0 there and the call never ended.
    child = subprocess.run([sys.executable, "-c", HIGH_COUNT, str(count)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    if child.stdout.strip() == "no memory":
        pytest.skip("16 GiB of address space cannot be mapped here")
    assert child.stdout.strip() == "returned"


# A call of some minutes (4 million frames of a 4096-point transform) whose
# output rows start as NaN: interrupted, it leaves its last rows unwritten.
LONG_CALL = r"""
import signal as signals
import sys
import numpy as np
from velkalign import _spectra
# A child started where SIGINT is ignored (a background job of a
# non-interactive shell) inherits that and would never see the interrupt.
signals.signal(signals.SIGINT, signals.default_int_handler)
n_fft = 4096
signal = np.ones(1 << 22, dtype=np.float32)
count = signal.size - n_fft + 1
out = np.full((count, 1), np.nan, dtype=np.float32)
filters = np.ones((1, n_fft // 2 + 1), dtype=np.float32)
announced = False
while True:
    try:
        # Announced inside the try: an interrupt that lands before the call
        # begins is caught and the call made again.
        if not announced:
            print("calling", flush=True)
            announced = True
        _spectra.mel_power(signal, 1, count, np.ones(n_fft, np.float32), filters, out)
    except KeyboardInterrupt:
        if np.isnan(out[0, 0]):
            continue  # it came before the call began: call again
        print("interrupted", "inside" if np.isnan(out[-1, 0]) else "after the call", flush=True)
    else:
        print("returned", flush=True)
    break
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix",
                    reason="sends SIGINT to a child")
def test_a_long_call_stops_at_ctrl_c():
    child = subprocess.Popen([sys.executable, "-c", LONG_CALL], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        # The call starts right after the line; the interrupt is sent again
        # until the child reports (one that comes before the call began
        # makes the child call again).
        for _ in range(100):
            child.send_signal(signal.SIGINT)
            try:
                out, err = child.communicate(timeout=3)
                break
            except subprocess.TimeoutExpired:
                continue
        else:
            raise AssertionError("the call did not stop")
    finally:
        child.kill()
        child.wait()
    # An interrupt between the announcement and its flag announces twice.
    assert out.strip().splitlines()[-1:] == ["interrupted inside"], (out, err)


def arrays(n_fft=64, hop=16, count=20, n_mels=5):
    """Signal, window, filters and out, each a view into one block."""
    rng = np.random.default_rng(3)
    sizes = [(count - 1) * hop + n_fft, n_fft, n_mels * (n_fft // 2 + 1), count * n_mels]
    block = rng.uniform(0.1, 1.0, sum(sizes)).astype(np.float32)
    at = np.cumsum([0] + sizes)
    return (block, block[at[0]:at[1]], block[at[1]:at[2]],
            block[at[2]:at[3]].reshape(n_mels, -1), block[at[3]:at[4]].reshape(count, n_mels))


@pytest.mark.parametrize("over", ["signal", "window", "filters", "signal's last sample"])
def test_an_output_over_an_input_is_refused_and_nothing_is_written(over):
    block, signal, window, filters, out = arrays()
    count, n_mels = out.shape
    begin = {"signal": 0, "window": signal.size, "filters": signal.size + window.size,
             "signal's last sample": signal.size - 1}[over]
    bad = block[begin:begin + count * n_mels].reshape(count, n_mels)
    before = block.copy()
    with pytest.raises(ValueError, match="^out must not overlap signal, window or filters$"):
        _spectra.mel_power(signal, 16, count, window, filters, bad)
    assert (block == before).all()


def test_an_output_beside_its_inputs_is_filled_as_a_separate_one():
    # Out starts right after the filters, in the same block.
    block, signal, window, filters, out = arrays()
    alone = np.empty_like(out)
    _spectra.mel_power(signal, 16, out.shape[0], window, filters, alone)
    _spectra.mel_power(signal, 16, out.shape[0], window, filters, out)
    assert (out == alone).all()
    # Rows past count may lie over an input: only the rows written count.
    # Here out's first 5 rows come right before the signal, its others over it.
    count, n_mels = 5, out.shape[1]
    room = np.zeros(count * n_mels + signal.size, dtype=np.float32)
    room[count * n_mels:] = signal
    shared_signal = room[count * n_mels:]
    shared_out = room[:20 * n_mels].reshape(20, n_mels)
    _spectra.mel_power(shared_signal, 16, count, window, filters, shared_out)
    assert (shared_out[:count] == alone[:count]).all()
    assert (shared_signal == signal).all()
