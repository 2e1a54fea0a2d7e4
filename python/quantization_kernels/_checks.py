"""Argument checks shared by every wrapper of the package.

Each check raises before anything is written: TypeError for a value of the
wrong kind or dtype, ValueError for wrong dimensions, shapes or an unusable
`out`.
"""

import numpy as np

# The library's sizes are 32-bit signed: one call takes at most this many rows
# of at most this many bytes, and packing and int8 extraction at most this
# many elements (n*m) in all.
INT32_MAX = 2**31 - 1

CODES = (np.dtype(np.int8), np.dtype(np.uint8))
INT8 = (np.dtype(np.int8),)
FLOAT32 = (np.dtype(np.float32),)


def require_array(name, value, dtypes, optional=False):
    """`value` is a numpy array of one of `dtypes` (or None if `optional`)."""
    if optional and value is None:
        return
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(value).__name__}")
    if value.dtype not in dtypes:
        expected = " or ".join(str(dtype) for dtype in dtypes)
        raise TypeError(f"{name} must have dtype {expected}, not {value.dtype}")


def require_ndim(name, array, ndim):
    if array.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimensions, not {array.ndim}")


def require_row_length(what, length):
    if length > INT32_MAX:
        raise ValueError(f"{what} of {length} bytes is longer than one call takes ({INT32_MAX})")


def matrix_and_scales(weight, scale_list):
    """(n, m) of a 2-dimensional weight with one scale per row."""
    require_ndim("weight", weight, 2)
    require_ndim("scale_list", scale_list, 1)
    n, m = weight.shape
    if scale_list.shape != (n,):
        raise ValueError(f"scale_list has shape {scale_list.shape}, weight has {n} rows")
    require_row_length("a weight row", m)
    return n, m


def output(out, dtype, shape, inputs):
    """`out` checked for the result, or a new array if it is None."""
    if out is None:
        return np.empty(shape, dtype)
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the result has {shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if any(np.shares_memory(out, array) for array in inputs):
        raise ValueError("out overlaps an input")
    return out
