"""Quantizing float32 weights to int8 or packed int4 codes with one scale per row.

Each code is weight / scale rounded half to even and clipped to the code
range; the scale of a row is chosen by `scale`:

- "absmax" (the default): the row's largest absolute value divided by the
  largest code (127 or 7), in float32, codes in -127..127 or -8..7; where
  that scale times the largest code would round to an infinity (a weight
  within a rounding of the largest float32), the next smaller float32
  scales, down to the first whose largest code rebuilds finite.
  Converting the codes back with the extraction kernels gives every weight
  within about half a scale of the original.
- "mse": a scale searched for a smaller error, with codes kept symmetric,
  in -127..127 or -7..7. The candidates are the absmax scale times each
  clipping ratio 1 - i * step, i = 0 .. count - 1 (the product in float64,
  rounded to float32): for int8 step 0.007 and 8 ratios (1 down to 0.951),
  for int4 step 0.05 and 14 ratios (1 down to 0.35). A row's error is
  measured on the weights as the kernels rebuild them (code * scale in
  float32), in float64, two ways: its squared norm sum(e**2) and its sum
  |sum(e)|. Of the candidates no worse than the absmax scale in both, the
  row takes the one of least squared norm, the largest of equals; ratio 1
  is the absmax scale itself, so a row that no candidate improves keeps it.
  Smaller scales clip the largest weights but round all the others more
  finely, which pays most for int4 and heavy tails.

  Why both: a layer's output error for an input x is sum_j x_j * e_j, of
  mean square var * sum(e**2) + mean**2 * sum(e)**2 over inputs whose
  entries are independent with one mean and variance. A row no worse in
  both is therefore no worse in that expected output error for inputs of
  any mean and variance, where least squares alone may trade a larger sum
  for a smaller norm and lose on positive inputs (after ReLU or SiLU), the
  more so the longer the row. Inputs of other covariances have no such
  per-row guarantee: for them, pass the layer's own inputs (`calibration`,
  see _calibration.py). The search takes 10 to 20 times as long.

Both give the format the kernels read: codes and one float32 scale per row.
"""

import numpy as np

from . import _calibration
from ._checks import FLOAT32, as_array, like_input, require_ndim

SCALES = ("absmax", "mse")

# (step, count) of the clipping ratios 1 - i * step that scale="mse" tries,
# by largest code. int4's error is mostly rounding, so its best ratio ranges
# widely (about 0.4 on heavy tails, 0.6 on Gaussian rows); int8's lies
# within a few percent of 1.
CLIPPING_GRIDS = {127: (0.007, 8), 7: (0.05, 14)}

# Rows quantized at once: bounds the float64 quotients to a few MiB whatever
# the matrix size.
_ELEMENTS_PER_BLOCK = 1 << 18
# The mse search holds three temporaries per element and runs its
# candidates over each block: blocks this size stay in a core's cache.
_SEARCH_ELEMENTS_PER_BLOCK = 1 << 15


def clipping_ratios(largest_code):
    """The ratios of the absmax scale that scale="mse" tries, largest first."""
    step, count = CLIPPING_GRIDS[largest_code]
    return 1.0 - step * np.arange(count)


def scale_method(scale, calibrated):
    """The method of SCALES that `scale` names; None names "absmax", or "mse"
    when `calibrated`, where the smaller scales pay the most. Anything else
    is a ValueError."""
    if scale is None:
        return "mse" if calibrated else "absmax"
    if not (isinstance(scale, str) and scale in SCALES):
        raise ValueError(f"scale must be one of {', '.join(map(repr, SCALES))}, not {scale!r}")
    return scale


def quantize_int8(weight, *, scale=None, calibration=None):
    """Quantizes a float32 (n, k) matrix to int8 codes in -127..127.

    Returns (codes, scale_list): int8 (n, k) and float32 (n,), tensors for a
    tensor. Each code is weight / scale rounded half to even and clipped.
    scale="absmax" (the default without calibration) gives each row its
    largest absolute value / 127, in float32. scale="mse" gives it, of the
    candidates absmax scale * (1 - 0.007 * i) for i = 0..7 (rounded to
    float32), the one of least squared error sum((weight - scale * code)**2)
    among those whose error is also no larger in |sum(weight - scale *
    code)|, the weights rebuilt as the kernels rebuild them; equal errors go
    to the largest candidate. It is never worse than absmax in either, and
    takes 10 to 20 times as long.

    calibration: float32 or float64 (m, k) inputs of the layer (rows x of
    y = x @ weight.T), or None. Given, the codes are chosen for the outputs
    on such inputs rather than rounded one by one, and `scale` defaults to
    "mse"; the scales are those of `scale` still. Give at least k rows,
    better a few times k: fewer fit the codes to the rows given.

    A row of zeros gets scale 0 and codes 0; a NaN or infinite weight is a
    ValueError, and so are an unknown scale and calibration inputs of the
    wrong shape, empty or not finite.
    """
    scale = scale_method(scale, calibration is not None)
    floats = _checked(weight)
    moments = _calibration.second_moments(calibration, floats.shape[1])
    codes, scale_list = _quantize(floats, 127, -127, scale, moments)
    return like_input(codes, weight), like_input(scale_list, weight)


def quantize_int4(library, weight, *, scale=None, calibration=None):
    """Quantizes a float32 (n, k) matrix, k even, to int4 codes in -8..7
    (-7..7 with scale="mse"), packed two per byte by `library`.

    Returns (packed, scale_list): int8 (n, k/2) and float32 (n,).
    """
    scale = scale_method(scale, calibration is not None)
    floats = _checked(weight)
    if floats.shape[1] % 2:
        raise ValueError(f"int4 codes are packed in pairs: weight has an odd number "
                         f"of columns ({floats.shape[1]})")
    moments = _calibration.second_moments(calibration, floats.shape[1])
    codes, scale_list = _quantize(floats, 7, -8, scale, moments)
    return like_input(library.compress_int4_weight(codes), weight), like_input(scale_list, weight)


def _checked(weight):
    """The numpy view of a float32 (n, k) weight."""
    floats = as_array("weight", weight, FLOAT32)
    require_ndim("weight", floats, 2)
    return floats


def _quantize(weight, largest_code, smallest_code, scale, moments=None):
    """(codes, scale_list) of a checked float32 (n, k) matrix, one code per
    byte in smallest_code..largest_code (-largest_code.. where "mse" takes
    another scale than absmax), chosen for the outputs if `moments`
    (SecondMoments) are given."""
    n, k = weight.shape
    codes = np.empty((n, k), np.int8)
    scale_list = np.zeros(n, np.float32)
    smallest_codes = np.full(n, smallest_code, np.int8)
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
            _rebuilding_finite(scales, largest_code)
        smallest = smallest_codes[start:start + len(rows)]
        block_quotients = quotients[:len(rows)]
        if scale == "mse":
            absmax_scales = scales.copy()
            scales[:] = _least_error_scales(rows, scales, largest_code, smallest_code,
                                            block_quotients)
            # Symmetric codes with any other scale: the extra negative code
            # would bias the rows that clip.
            smallest[scales != absmax_scales] = -largest_code
        if moments is None:
            _rounded_quotients(rows, scales, block_quotients)
            _clip(block_quotients, largest_code, smallest[:, None])
            codes[start:start + len(rows)] = block_quotients
    if moments is not None:
        codes = _calibration.output_codes(weight, scale_list, moments, largest_code,
                                          smallest_codes)
    return codes, scale_list


def _rebuilding_finite(scales, largest_code):
    """Steps down, one float32 at a time, each of `scales` whose product with
    the largest code overflows, until it does not: every rebuilt weight is
    then finite. The other scales are left as they are."""
    largest = np.float32(largest_code)
    with np.errstate(over="ignore"):
        overflowing = np.isinf(scales * largest)
        while overflowing.any():
            scales[overflowing] = np.nextafter(scales[overflowing], np.float32(0))
            overflowing = np.isinf(scales * largest)


def _rounded_quotients(rows, scales, out):
    """Writes into float64 `out` each weight / its row's scale, rounded half
    to even."""
    # A row whose scale is 0 (all zeros, or so small that the scale
    # underflows) gets codes 0 rather than a division by zero. The quotient
    # of two float32 values is exact enough in float64 that ties are
    # recognised as ties.
    divisors = np.where(scales == 0, np.inf, scales.astype(np.float64))
    np.divide(rows, divisors[..., None], out=out)
    np.rint(out, out=out)


def _clip(codes, largest_code, smallest_code):
    """Clips whole-number `codes` to the code range in place; smallest_code
    may be an array that broadcasts to the codes' shape."""
    # Masked copies: np.clip does not vectorise here and takes three times
    # as long.
    largest, smallest = codes.dtype.type(largest_code), np.asarray(smallest_code, codes.dtype)
    np.copyto(codes, largest, where=codes > largest)
    np.copyto(codes, smallest, where=codes < smallest)


def _least_error_scales(rows, absmax_scales, largest_code, smallest_code, quotients):
    """Per row the candidate scale of least squared error of those no worse
    than the absmax scale (with its codes, smallest_code..largest_code) in
    both squared and summed error, the largest of equals; the others have
    symmetric codes. `quotients` is float64 scratch of the rows' shape."""
    floats = rows.astype(np.float64)
    wide_scales = absmax_scales.astype(np.float64)
    rebuilt = np.empty(rows.shape, np.float32)
    best_scales = absmax_scales.copy()
    least_errors = absmax_errors = absmax_sums = None
    for ratio in clipping_ratios(largest_code):
        candidates = (wide_scales * ratio).astype(np.float32)
        _rounded_quotients(floats, candidates, quotients)
        # Clipped as float32, which is faster and gives the same codes: the
        # quotients are whole numbers, small but for those clipped anyway.
        rebuilt[:] = quotients
        _clip(rebuilt, largest_code, -largest_code if least_errors is not None else smallest_code)
        # As the kernels rebuild weights: the float32 product of code and scale.
        with np.errstate(over="ignore", invalid="ignore"):
            np.multiply(rebuilt, candidates[:, None], out=rebuilt)
            differences = np.subtract(floats, rebuilt, out=quotients)
            errors = np.einsum("ij,ij->i", differences, differences)
            # An overflowing weight (inf - inf) counts as an infinite error.
            sums = np.nan_to_num(np.abs(differences.sum(axis=1)), nan=np.inf)
        if least_errors is None:
            least_errors, absmax_errors, absmax_sums = errors, errors.copy(), sums
            continue
        better = (errors < least_errors) & (errors <= absmax_errors) & (sums <= absmax_sums)
        least_errors[better] = errors[better]
        best_scales[better] = candidates[better]
    return best_scales
