"""Quantizing float32 weights to int8 or packed int4 codes with one scale per row.

Each code is weight / scale rounded half to even and clipped to the code
range (-127..127, or -8..7 for int4); the scale of a row is chosen by
`scale`:

- "absmax" (the default): the row's largest absolute value divided by the
  largest code (127 or 7), in float32. Converting the codes back with the
  extraction kernels gives every weight within about half a scale of the
  original.
- "mse": of a fixed set of candidates, the one whose codes give the least
  squared error sum((weight - scale * code)**2) over the row, the weights
  rebuilt as the kernels rebuild them (code * scale in float32) and the
  error summed in float64. The candidates are the absmax scale times each
  clipping ratio 1 - i * step, i = 0 .. count - 1 (the product in float64,
  rounded to float32): for int8 step 0.007 and 8 ratios (1 down to 0.951),
  for int4 step 0.1 and 8 ratios (1 down to 0.3). Smaller scales clip
  the largest weights but round all the others more finely, which pays
  most for int4 and heavy tails. Ratio 1 is the absmax scale itself, so no
  row is ever worse than with "absmax"; equal errors go to the largest
  candidate, so a row that gains nothing (a row of zeros, of equal values)
  keeps its absmax scale. The search takes about ten times as long.

Both give the format the kernels read: codes and one float32 scale per row.
"""

import numpy as np

from ._checks import FLOAT32, as_array, like_input, require_ndim

SCALES = ("absmax", "mse")

# (step, count) of the clipping ratios 1 - i * step that scale="mse" tries,
# by largest code. int4's error is mostly rounding, so its best ratio ranges
# widely (about 0.4 on heavy tails, 0.6 on Gaussian rows); int8's lies
# within a few percent of 1.
CLIPPING_GRIDS = {127: (0.007, 8), 7: (0.1, 8)}

# Rows quantized at once: bounds the float64 quotients to a few MiB whatever
# the matrix size.
_ELEMENTS_PER_BLOCK = 1 << 18
# The mse search holds three temporaries per element and runs eight
# candidates over each block: blocks this size stay in a core's cache.
_SEARCH_ELEMENTS_PER_BLOCK = 1 << 15


def clipping_ratios(largest_code):
    """The ratios of the absmax scale that scale="mse" tries, largest first."""
    step, count = CLIPPING_GRIDS[largest_code]
    return 1.0 - step * np.arange(count)


def quantize_int8(weight, *, scale="absmax"):
    """Quantizes a float32 (n, k) matrix to int8 codes in -127..127.

    Returns (codes, scale_list): int8 (n, k) and float32 (n,), tensors for a
    tensor. Each code is weight / scale rounded half to even and clipped.
    scale="absmax" (the default) gives each row its largest absolute value /
    127, in float32. scale="mse" gives it, of the candidates absmax scale *
    (1 - 0.007 * i) for i = 0..7 (rounded to float32), the one of least
    squared error sum((weight - scale * code)**2), the weights rebuilt as the
    kernels rebuild them; equal errors go to the largest candidate. It is
    never worse than absmax in any row, and takes about ten times as long.
    A row of zeros gets scale 0 and codes 0; a NaN or infinite weight is a
    ValueError, and so is an unknown scale.
    """
    _check_scale(scale)
    codes, scale_list = _quantize(_checked(weight), 127, -127, scale)
    return like_input(codes, weight), like_input(scale_list, weight)


def quantize_int4(library, weight, *, scale="absmax"):
    """Quantizes a float32 (n, k) matrix, k even, to int4 codes in -8..7,
    packed two per byte by `library`.

    Returns (packed, scale_list): int8 (n, k/2) and float32 (n,).
    """
    _check_scale(scale)
    floats = _checked(weight)
    if floats.shape[1] % 2:
        raise ValueError(f"int4 codes are packed in pairs: weight has an odd number "
                         f"of columns ({floats.shape[1]})")
    codes, scale_list = _quantize(floats, 7, -8, scale)
    return like_input(library.compress_int4_weight(codes), weight), like_input(scale_list, weight)


def _check_scale(scale):
    if not (isinstance(scale, str) and scale in SCALES):
        raise ValueError(f"scale must be one of {', '.join(map(repr, SCALES))}, not {scale!r}")


def _checked(weight):
    """The numpy view of a float32 (n, k) weight."""
    floats = as_array("weight", weight, FLOAT32)
    require_ndim("weight", floats, 2)
    return floats


def _quantize(weight, largest_code, smallest_code, scale):
    """(codes, scale_list) of a checked float32 (n, k) matrix, one code per
    byte in smallest_code..largest_code."""
    n, k = weight.shape
    codes = np.empty((n, k), np.int8)
    scale_list = np.zeros(n, np.float32)
    block = _ELEMENTS_PER_BLOCK if scale == "absmax" else _SEARCH_ELEMENTS_PER_BLOCK
    rows_per_block = max(1, block // max(k, 1))
    quotients = np.empty((min(n, rows_per_block), k))
    for start in range(0, n, rows_per_block):
        rows = weight[start:start + rows_per_block]
        finite = np.isfinite(rows).all(axis=1)
        if not finite.all():
            row = start + int(np.argmin(finite))
            raise ValueError(f"weight row {row} holds a NaN or infinite value")
        scales = scale_list[start:start + len(rows)]
        if k:
            np.divide(np.abs(rows).max(axis=1), np.float32(largest_code), out=scales)
        block_quotients = quotients[:len(rows)]
        if scale == "mse":
            scales[:] = _least_error_scales(rows, scales, largest_code, smallest_code,
                                            block_quotients)
        _rounded_quotients(rows, scales, block_quotients)
        _clip(block_quotients, largest_code, smallest_code)
        codes[start:start + len(rows)] = block_quotients
    return codes, scale_list


def _rounded_quotients(rows, scales, out):
    """Writes into float64 `out` each weight / its row's scale, rounded half
    to even."""
    # A row whose scale is 0 (all zeros, or so small that the scale
    # underflows) gets codes 0 rather than a division by zero. The quotient
    # of two float32 values is exact enough in float64 that ties are
    # recognised as ties.
    divisors = np.where(scales == 0, np.inf, scales.astype(np.float64))
    np.divide(rows, divisors[:, None], out=out)
    np.rint(out, out=out)


def _clip(codes, largest_code, smallest_code):
    """Clips whole-number `codes` to the code range in place."""
    # Masked copies: np.clip does not vectorise here and takes three times
    # as long.
    largest, smallest = codes.dtype.type(largest_code), codes.dtype.type(smallest_code)
    np.copyto(codes, largest, where=codes > largest)
    np.copyto(codes, smallest, where=codes < smallest)


def _least_error_scales(rows, absmax_scales, largest_code, smallest_code, quotients):
    """Per row the candidate scale of least squared error, the largest of
    equals; `quotients` is float64 scratch of the rows' shape."""
    floats = rows.astype(np.float64)
    wide_scales = absmax_scales.astype(np.float64)
    rebuilt = np.empty(rows.shape, np.float32)
    best_scales = absmax_scales.copy()
    least_errors = None
    for ratio in clipping_ratios(largest_code):
        candidates = (wide_scales * ratio).astype(np.float32)
        _rounded_quotients(floats, candidates, quotients)
        # Clipped as float32, which is faster and gives the same codes: the
        # quotients are whole numbers, small but for those clipped anyway.
        rebuilt[:] = quotients
        _clip(rebuilt, largest_code, smallest_code)
        # As the kernels rebuild weights: the float32 product of code and scale.
        with np.errstate(over="ignore"):
            np.multiply(rebuilt, candidates[:, None], out=rebuilt)
        differences = np.subtract(floats, rebuilt, out=quotients)
        errors = np.einsum("ij,ij->i", differences, differences)
        if least_errors is None:
            least_errors = errors
            continue
        better = errors < least_errors
        least_errors[better] = errors[better]
        best_scales[better] = candidates[better]
    return best_scales
