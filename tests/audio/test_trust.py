"""Features that hold under level, channel and noise; maps that say when they are wrong."""
from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("soundfile")

from speechlike import SAMPLE_RATE, make_script, render_original  # noqa: E402

from velkalign import FeatureSettings, features_from_samples  # noqa: E402
from velkalign.features import NORMALIZATIONS  # noqa: E402


def reference_normalized(raw: np.ndarray, how: str) -> np.ndarray:
    """Per-file normalisation written out plainly, frame by frame, in float64."""
    values = raw.astype(np.float64)
    rows, n = values.shape
    out = np.empty_like(values)
    for r in range(rows):
        mean = sum(values[r]) / n
        centred = values[r] - mean
        if how.startswith("meanvar"):
            spread = np.sqrt(sum(centred ** 2) / n)
            centred = centred / spread if spread > 0 else centred
        out[r] = centred
    if not how.endswith("+deltas"):
        return out
    slopes = np.empty_like(out)
    for r in range(rows):
        for f in range(n):
            at = lambda k: out[r, min(max(f + k, 0), n - 1)]  # noqa: E731
            slopes[r, f] = (1 * (at(1) - at(-1)) + 2 * (at(2) - at(-2))) / 10
        if how.startswith("meanvar"):
            spread = np.sqrt(np.mean((slopes[r] - slopes[r].mean()) ** 2))
            slopes[r] = slopes[r] / spread if spread > 0 else slopes[r]
    return np.concatenate([out, slopes])


@pytest.fixture(scope="module")
def speech():
    return render_original(make_script(1.5, seed=11))


def test_default_is_named_and_the_raw_coefficients_stay_available(speech):
    assert FeatureSettings().normalization == NORMALIZATIONS[0] == "meanvar+deltas"
    raw = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization="raw"))
    default = features_from_samples(speech, SAMPLE_RATE)
    assert raw.mfcc.shape[0] == 13 and default.mfcc.shape[0] == 26
    assert raw.normalization == "raw" and default.normalization == "meanvar+deltas"
    # The level the voiced share is read from is the raw 0th coefficient's.
    np.testing.assert_allclose(default.level, raw.mfcc[0] / np.sqrt(40), rtol=1e-6)
    assert raw.layout() != default.layout()


@pytest.mark.parametrize("how", ["mean", "meanvar", "mean+deltas", "meanvar+deltas"])
def test_normalisation_matches_a_plain_reference(speech, how):
    raw = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization="raw"))
    mine = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization=how))
    assert mine.mfcc.dtype == np.float32 and mine.mfcc.flags.c_contiguous
    expected = reference_normalized(raw.mfcc, how)
    np.testing.assert_allclose(mine.mfcc, expected, atol=1e-4 * np.abs(expected).max())


@pytest.mark.parametrize("how", ["meanvar", "meanvar+deltas"])
def test_gain_does_not_change_normalised_features(speech, how):
    # 30 dB down: every mel level falls by 30 dB, the 0th coefficient by a
    # constant, which the mean takes away (away from the 80 dB clip).
    settings = FeatureSettings(normalization=how)
    loud = features_from_samples(speech, SAMPLE_RATE, settings)
    quiet = features_from_samples(speech * 10 ** (-30 / 20), SAMPLE_RATE, settings)
    np.testing.assert_allclose(quiet.mfcc, loud.mfcc, atol=2e-3 * np.abs(loud.mfcc).max())


def test_unknown_normalisation_is_refused():
    from velkalign import SettingsError
    with pytest.raises(SettingsError, match="normalization must be one of"):
        FeatureSettings(normalization="cepstral").validate()
