# Types of velkalign's native module for the mel band powers of blocks of
# frames (see velkalign.features.mfcc).
import numpy as np
from numpy.typing import NDArray

def mel_power(
    signal: NDArray[np.float32], hop: int, count: int, window: NDArray[np.float32],
    filters: NDArray[np.float32], out: NDArray[np.float32], /
) -> None: ...
def choose(name: str, /) -> str: ...
def variant() -> str: ...
