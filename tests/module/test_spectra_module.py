"""velkalign._spectra, the mel band powers of blocks of frames: against a
float64 model (numpy's FFT of the windowed frames, the power of every bin,
the dense product with the filters) on many generated inputs, the same bits
under every variant, and the refusal of arrays it cannot read as they are."""
from __future__ import annotations

import numpy as np
import pytest

from helpers import disassembly
from velkalign import _spectra


def model(signal, hop, count, window, filters):
    """The band powers in float64, every bin of every frame by its definition."""
    n_fft = window.size
    frames = np.array([signal[f * hop:f * hop + n_fft] for f in range(count)], dtype=np.float64)
    power = np.abs(np.fft.rfft(frames * window.astype(np.float64), axis=1)) ** 2
    return power.reshape(count, -1) @ filters.astype(np.float64).T


def case(rng, n_fft, hop, count, n_mels, sparse):
    signal = (rng.standard_normal((count - 1) * hop + n_fft + int(rng.integers(0, 5)))
              * 10.0 ** rng.uniform(-4, 1)).astype(np.float32)
    window = rng.uniform(0, 1, n_fft).astype(np.float32)
    window[:int(rng.integers(0, max(1, n_fft // 4)))] = 0.0
    filters = rng.uniform(0, 1, (n_mels, n_fft // 2 + 1)).astype(np.float32)
    if sparse:  # triangles over a few bins each, some bands without any
        mask = np.zeros_like(filters, dtype=bool)
        for i in range(n_mels):
            lo = int(rng.integers(0, n_fft // 2 + 1))
            mask[i, lo:lo + int(rng.integers(0, 9))] = True
        filters[~mask] = 0.0
    return signal, window, filters


def run(signal, hop, count, window, filters, rows=None):
    out = np.full((rows or count, filters.shape[0]), -7.0, dtype=np.float32)
    _spectra.mel_power(signal, hop, count, window, filters, out)
    return out


@pytest.mark.parametrize("n_fft", [1, 2, 4, 8, 32, 256, 512, 1024, 2048, 8192])
def test_band_powers_are_the_models_within_float32_rounding(n_fft):
    rng = np.random.default_rng(n_fft)
    for count in (1, 15, 16, 17, 40):
        hop = int(rng.integers(1, 2 * n_fft + 2))
        signal, window, filters = case(rng, n_fft, hop, count, int(rng.integers(1, 50)),
                                       sparse=count % 2 == 1)
        mine = run(signal, hop, count, window, filters, rows=count + 3)
        expected = model(signal, hop, count, window, filters)
        # Rounding in float32 is relative to the frame's loudest band, as
        # an FFT's rounding is relative to the frame's energy, and grows
        # with the stages of the transform.
        scale = np.maximum(expected.max(axis=1, keepdims=True), 1e-30)
        error = np.max(np.abs(mine[:count] - expected) / scale)
        assert error < 1e-6 * np.log2(2 * n_fft), (n_fft, count, hop)
        assert (mine[count:] == -7.0).all()  # rows past count are not written


def test_silence_and_a_pure_tone():
    n_fft, hop = 512, 128
    window = np.hanning(n_fft + 1)[:-1].astype(np.float32)
    filters = np.eye(n_fft // 2 + 1, dtype=np.float32)  # one band per bin
    silent = run(np.zeros(n_fft + 9 * hop, dtype=np.float32), hop, 10, window, filters)
    assert (silent == 0.0).all()
    # A tone on bin 32 puts its power there and in the window's two
    # neighbouring bins, a quarter of it each, and nothing elsewhere.
    t = np.arange(n_fft + 9 * hop)
    tone = np.cos(2 * np.pi * 32 * t / n_fft).astype(np.float32)
    power = run(tone, hop, 10, window, filters)
    peak = (n_fft / 4) ** 2
    np.testing.assert_allclose(power[:, 32], peak, rtol=1e-5)
    np.testing.assert_allclose(power[:, [31, 33]], peak / 4, rtol=1e-5)
    others = np.delete(power, [31, 32, 33], axis=1)
    assert others.max() < peak * 1e-10


def test_every_variant_gives_the_same_bits():
    rng = np.random.default_rng(5)
    offered = []
    for name in ("baseline", "avx2", "avx512"):
        try:
            offered.append(_spectra.choose(name))
        except ValueError:
            pass
    try:
        assert offered and offered[0] == "baseline"
        results = {}
        for n_fft, hop, count in ((1024, 220, 70), (512, 80, 33), (64, 1, 17), (2, 1, 5)):
            signal, window, filters = case(rng, n_fft, hop, count, 40, sparse=True)
            for name in offered:
                _spectra.choose(name)
                results.setdefault(n_fft, []).append(run(signal, hop, count, window, filters))
        for outputs in results.values():
            for out in outputs[1:]:
                np.testing.assert_array_equal(out, outputs[0])
    finally:
        _spectra.choose("")
    assert _spectra.variant() == offered[-1]  # the widest, again
    with pytest.raises(ValueError, match="^sse9 is not a variant"):
        _spectra.choose("sse9")


def good():
    return (np.zeros(1024 + 3 * 220, dtype=np.float32), 220, 4, np.ones(1024, dtype=np.float32),
            np.ones((40, 513), dtype=np.float32), np.zeros((4, 40), dtype=np.float32))


def changed(position, value):
    args = list(good())
    args[position] = value
    return args


@pytest.mark.parametrize("args, message", [
    (changed(0, np.zeros(1684)), "float32 vectors"),
    (changed(0, np.zeros(1684, dtype=">f4")), "float32 vectors"),
    (changed(0, np.zeros(3368, dtype=np.float32)[::2]), "float32 vectors"),
    (changed(0, [0.0] * 1684), "float32 vectors"),
    (changed(3, np.ones((1, 1024), dtype=np.float32)), "float32 vectors"),
    (changed(4, np.ones((40, 513), dtype=np.float32)[:, :]), None),
    (changed(4, np.ones((513, 40), dtype=np.float32).T), "float32 matrices"),
    (changed(5, np.zeros((4, 40), dtype=np.float32)[::-1]), "float32 matrices"),
    (changed(5, np.zeros((4, 40), dtype=np.float32).view()), None),
    (changed(3, np.ones(1000, dtype=np.float32)), r"^the window's length must be a power of "
                                                  r"two, got 1000$"),
    (changed(3, np.ones(0, dtype=np.float32)), "power of two, got 0$"),
    (changed(4, np.ones((40, 512), dtype=np.float32)), r"^filters must have n_fft // 2 \+ 1 = "
                                                       r"513 columns$"),
    (changed(1, 0), "^hop must be at least 1"),
    (changed(2, -1), "count at least 0"),
    (changed(5, np.zeros((3, 40), dtype=np.float32)), "^out must have at least 4 rows and 40"),
    (changed(5, np.zeros((4, 41), dtype=np.float32)), "^out must have at least 4 rows and 40"),
    (changed(0, np.zeros(1683, dtype=np.float32)),
     r"^4 frames of 1024 samples 220 apart need 1684 samples, the signal has 1683$"),
])
def test_arrays_it_cannot_read_as_they_are_are_refused(args, message):
    if message is None:  # the same arrays seen through views: accepted
        _spectra.mel_power(*args)
        return
    with pytest.raises(ValueError, match=message):
        _spectra.mel_power(*args)


def test_a_read_only_output_is_refused_and_no_frames_is_nothing():
    signal, hop, count, window, filters, out = good()
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out writable"):
        _spectra.mel_power(signal, hop, count, window, filters, out)
    empty = np.zeros((0, 40), dtype=np.float32)
    assert _spectra.mel_power(np.zeros(0, dtype=np.float32), hop, 0, window, filters,
                              empty) is None


def test_module_contains_no_fused_multiply_add_and_packed_float_products():
    # Each lane's products are rounded before their sums: the variants agree
    # bit for bit only without contraction, whatever the processor.
    found = disassembly.instructions(_spectra.__file__)
    if found is None:
        pytest.skip("no disassembler here reads the module")
    family, listing = found
    packed = ("mulps", "vmulps") if family.name == "x86-64" else ("fmul",)
    assert any(mnemonic in packed and (family.name == "x86-64" or ".4s" in operands)
               for mnemonic, operands in listing)
    fused = [" ".join(insn) for insn in listing if family.is_fused(insn[0])]
    assert fused == [], f"fused multiply-adds in velkalign._spectra: {fused[:5]}"
