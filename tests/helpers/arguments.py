"""What a call may not change in the arguments it was given."""
import sys

import numpy as np


def fingerprint(args):
    """Each argument's reference count, layout and bytes (arrays), or its
    value (anything else): equal before and after a call that neither
    changed an argument nor kept a reference to it."""
    out = []
    for a in args:
        if isinstance(a, np.ndarray):
            out.append((sys.getrefcount(a), a.dtype.str, a.shape, a.strides,
                        a.flags.writeable, a.tobytes()))
        elif isinstance(a, list):
            out.append((sys.getrefcount(a), repr(a)))
        else:
            out.append(repr(a))
    return out
