"""Quantizing float32 weights to int8 or packed int4 codes with one scale per row.

A row's scale is its largest absolute value divided by the largest code
(127 or 7), in float32; each code is weight / scale rounded half to even and
clipped to the code range. Converting the codes back with the extraction
kernels gives every weight within about half a scale of the original.
"""

import numpy as np

from ._checks import FLOAT32, as_array, like_input, require_ndim

# Rows quantized at once: bounds the float64 quotients to a few MiB whatever
# the matrix size.
_ELEMENTS_PER_BLOCK = 1 << 18


def quantize_int8(weight):
    """Quantizes a float32 (n, k) matrix to int8 codes in -127..127.

    Returns (codes, scale_list): int8 (n, k) and float32 (n,), tensors for a
    tensor. A row of zeros gets scale 0 and codes 0; a NaN or infinite weight
    is a ValueError.
    """
    codes, scale_list = _quantize(_checked(weight), largest_code=127, smallest_code=-127)
    return like_input(codes, weight), like_input(scale_list, weight)


def quantize_int4(library, weight):
    """Quantizes a float32 (n, k) matrix, k even, to int4 codes in -8..7,
    packed two per byte by `library`.

    Returns (packed, scale_list): int8 (n, k/2) and float32 (n,).
    """
    floats = _checked(weight)
    if floats.shape[1] % 2:
        raise ValueError(f"int4 codes are packed in pairs: weight has an odd number "
                         f"of columns ({floats.shape[1]})")
    codes, scale_list = _quantize(floats, largest_code=7, smallest_code=-8)
    return like_input(library.compress_int4_weight(codes), weight), like_input(scale_list, weight)


def _checked(weight):
    """The numpy view of a float32 (n, k) weight."""
    floats = as_array("weight", weight, FLOAT32)
    require_ndim("weight", floats, 2)
    return floats


def _quantize(weight, largest_code, smallest_code):
    """(codes, scale_list) of a checked float32 (n, k) matrix, one code per
    byte in smallest_code..largest_code."""
    n, k = weight.shape
    codes = np.empty((n, k), np.int8)
    scale_list = np.zeros(n, np.float32)
    rows_per_block = max(1, _ELEMENTS_PER_BLOCK // max(k, 1))
    for start in range(0, n, rows_per_block):
        rows = weight[start:start + rows_per_block]
        finite = np.isfinite(rows).all(axis=1)
        if not finite.all():
            row = start + int(np.argmin(finite))
            raise ValueError(f"weight row {row} holds a NaN or infinite value")
        scales = scale_list[start:start + len(rows)]
        if k:
            np.divide(np.abs(rows).max(axis=1), np.float32(largest_code), out=scales)
        # A row whose scale is 0 (all zeros, or so small that the scale
        # underflows) gets codes 0 rather than a division by zero. The
        # quotient of two float32 values is exact enough in float64 that ties
        # are recognised as ties.
        divisors = np.where(scales == 0, np.inf, scales.astype(np.float64))
        quotients = rows / divisors[:, None]
        np.rint(quotients, out=quotients)
        np.clip(quotients, smallest_code, largest_code, out=quotients)
        codes[start:start + len(rows)] = quotients
    return codes, scale_list
