"""The main paths of every entry, once each, for a run under valgrind.

Success with inputs used in place and converted, the clamp of delta, empty
results, and each error path; sizes reach the vector loops' main bodies and
their tails. Exits non-zero if a result disagrees with the chained stages.
"""
import sys
from pathlib import Path

import numpy as np

import velk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from helpers import messages  # noqa: E402

MESSAGES = {value for name, value in vars(messages).items() if name.isupper()}


def expect_error(call, *args):
    try:
        call(*args)
    except ValueError as exc:
        assert str(exc) in MESSAGES, exc
    else:
        raise AssertionError(f"{call.__name__} accepted {args!r}")


def main():
    rng = np.random.default_rng(7)
    for l, n, m, delta in [(13, 61, 83, 17), (13, 83, 61, 200), (3, 7, 5, 2), (1, 1, 9, 4),
                           (13, 40, 40, 1), (5, 33, 130, 9)]:
        mfcc1 = rng.standard_normal((l, n))
        mfcc2 = rng.standard_normal((l, m))
        mfcc2[:, 3 % m] = 0.0  # a silent frame: NaN costs
        path = velk.compute_best_path(mfcc1, mfcc2, delta)
        cost, centers = velk.compute_cost_matrix_step(mfcc1.astype(np.float32), mfcc2.tolist(), delta)
        acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
        chained = velk.compute_best_path_step(acc.tolist(), centers.astype(np.uint16))
        assert chained == velk.compute_best_path_step(acc, centers)
        assert path == velk.compute_best_path(mfcc1.astype(np.float32), mfcc2, delta)
        assert path[0] == (0, 0) and path[-1][0] == n - 1
    # Long enough for the one-shot call to keep moves instead of the matrix;
    # with a silent frame its walk leaves the bands and goes back to it.
    for silent in (False, True):
        mfcc1 = rng.standard_normal((13, 600))
        mfcc2 = rng.standard_normal((13, 700))
        if silent:
            mfcc1[:, 250] = 0.0
        cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, 80)
        acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
        assert velk.compute_best_path(mfcc1, mfcc2, 80) == velk.compute_best_path_step(acc, centers)
    mfcc = rng.standard_normal((4, 10))
    assert velk.compute_best_path(mfcc, mfcc, -1)[-1] == (9, 9)
    assert velk.compute_best_path(np.empty((4, 0)), mfcc, 3) == []
    assert velk.compute_cost_matrix_step(mfcc, mfcc, 0)[0].shape == (10, 0)
    assert velk.compute_best_path_step(np.empty((2, 0)), [0, 0]) == []
    assert velk.compute_best_path_step([[1.0, 2.0]], [300])[-1] == (0, 301)
    acc = velk.compute_accumulated_cost_matrix_step([[1, 2], [3, 1], [2, 4]], [0, 1, 1])
    assert acc.tolist() == [[1, 3], [4, 4], [6, 8]]
    acc = velk.compute_accumulated_cost_matrix_step(np.ones((3, 2)), [2, 0, 0])
    assert velk.compute_best_path_step(acc, [2, 0, 0])[0] == (0, 0)

    expect_error(velk.compute_best_path, mfcc, mfcc)
    expect_error(velk.compute_best_path, mfcc, mfcc, 1.5)
    expect_error(velk.compute_best_path, [["a"]], mfcc, 3)
    expect_error(velk.compute_best_path, mfcc, np.ones((2, 2, 2)), 3)
    expect_error(velk.compute_best_path, mfcc, mfcc[:3], 3)
    expect_error(velk.compute_best_path, np.empty((0, 2)), np.empty((0, 2**32 - 1)), -1)
    expect_error(velk.compute_cost_matrix_step, np.empty((0, 2**32)), np.empty((0, 3)), 3)
    expect_error(velk.compute_cost_matrix_step, mfcc, np.ones((1, 1), complex), 3)
    expect_error(velk.compute_accumulated_cost_matrix_step, np.ones((3, 2)))
    expect_error(velk.compute_accumulated_cost_matrix_step, np.ones((3, 2)), np.zeros(2, np.int64))
    expect_error(velk.compute_accumulated_cost_matrix_step, np.ones((3, 2)), [0, 1])
    expect_error(velk.compute_best_path_step, np.ones(3), [0])
    expect_error(velk.compute_best_path_step, np.ones((3, 2)), [0, 1])
    expect_error(velk.compute_best_path_step, np.ones((1, 1)), np.array([2**32 - 1], np.uint32))
    bands_main_paths(rng)
    spectra_main_paths(rng)
    print("main paths: ok")


def bands_main_paths(rng):
    """velkalign._bands: the matrix, the moves and the hand-back, and a refusal."""
    from velkalign import _bands
    from velkalign.alignment.multiscale import pooled_levels

    for n, m, delta, silent in [(7, 5, 2, False), (600, 700, 80, False), (600, 700, 80, True)]:
        mfcc1, mfcc2 = rng.standard_normal((13, n)), rng.standard_normal((13, m))
        if silent:
            mfcc1[:, n // 2] = 0.0
        _, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
        path = _bands.best_path_in_bands(mfcc1, mfcc2, centers, delta)
        expected = velk.compute_best_path(mfcc1, mfcc2, delta)
        assert path.tolist() == [list(cell) for cell in expected]
        # float32 frames, read as they are, converted block by block.
        single1, single2 = mfcc1.astype(np.float32), mfcc2.astype(np.float32)
        path = _bands.best_path_in_bands(single1, single2, centers, delta)
        expected = velk.compute_best_path(single1, single2, delta)
        assert path.tolist() == [list(cell) for cell in expected]
        # The float32 frames pooled by 3 while aligned (the last group
        # shorter; a silent group's NaN costs hand the walk back).
        if silent:
            single1[:, n // 2 - n // 2 % 3:][:, :3] = 0.0
        pooled1, pooled2 = pooled_levels(single1, 3, 2, 1)[0], pooled_levels(single2, 3, 2, 1)[0]
        width = min(delta, pooled2.shape[1])
        _, centers = velk.compute_cost_matrix_step(pooled1, pooled2, width)
        path = _bands.best_path_in_pooled_bands(single1, single2, 3, pooled1[:, -1],
                                                pooled2[:, -1], centers, width)
        assert np.array_equal(path, _bands.best_path_in_bands(pooled1, pooled2, centers, width))
    try:
        _bands.best_path_in_bands(mfcc1, mfcc2, centers.astype(np.int64), delta)
    except ValueError:
        pass
    else:
        raise AssertionError("best_path_in_bands accepted int64 starts")


def spectra_main_paths(rng):
    """velkalign._spectra: whole groups of frames and a part of one, the
    smallest transforms, and a refusal."""
    from velkalign import _spectra

    for n_fft, hop, count in [(1024, 220, 37), (2, 1, 16), (1, 1, 3), (8, 3, 0)]:
        signal = rng.standard_normal((max(count, 1) - 1) * hop + n_fft).astype(np.float32)
        window = rng.uniform(size=n_fft).astype(np.float32)
        filters = rng.uniform(size=(40, n_fft // 2 + 1)).astype(np.float32)
        out = np.zeros((count, 40), dtype=np.float32)
        _spectra.mel_power(signal, hop, count, window, filters, out)
        assert np.isfinite(out).all()
    try:
        _spectra.mel_power(signal[:-1], hop, 2, window, filters, np.zeros((2, 40), np.float32))
    except ValueError:
        pass
    else:
        raise AssertionError("mel_power accepted a signal too short")


if __name__ == "__main__":
    main()
