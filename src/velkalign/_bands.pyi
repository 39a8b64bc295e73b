# Types of velkalign's native module: the banded alignment of velk's core
# through bands the caller chooses (see velkalign.alignment.multiscale.align_bands).
import numpy as np
from numpy.typing import ArrayLike, NDArray

def best_path_in_bands(
    mfcc1: ArrayLike, mfcc2: ArrayLike, starts: ArrayLike, width: int, /
) -> NDArray[np.int64]: ...

def best_path_in_pooled_bands(
    mfcc1: NDArray[np.float32], mfcc2: NDArray[np.float32], factor: int,
    last1: ArrayLike, last2: ArrayLike, starts: ArrayLike, width: int, /
) -> NDArray[np.int64]: ...
