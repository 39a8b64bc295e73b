# Types of the native module velk. Every function takes its arguments by
# position only; array arguments accept anything NumPy converts to a
# C-contiguous array of the element type shown on the result side.
import numpy as np
from numpy.typing import ArrayLike, NDArray

def compute_best_path(
    mfcc1: ArrayLike, mfcc2: ArrayLike, delta: int, /
) -> list[tuple[int, int]]: ...
def compute_cost_matrix_step(
    mfcc1: ArrayLike, mfcc2: ArrayLike, delta: int, /
) -> tuple[NDArray[np.float64], NDArray[np.uint32]]: ...
def compute_accumulated_cost_matrix_step(
    cost_matrix: ArrayLike, centers: ArrayLike, /
) -> NDArray[np.float64]: ...
def compute_best_path_step(
    accumulated_cost_matrix: ArrayLike, centers: ArrayLike, /
) -> list[tuple[int, int]]: ...
