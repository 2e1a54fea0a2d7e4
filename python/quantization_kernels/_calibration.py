"""Codes chosen for a layer's outputs from a sample of its inputs.

Rounding each weight on its own leaves a row the error e, and the layer's
output error on inputs X (m, k) is X @ e, of squared norm e @ H @ e with
H = X.T @ X. Quantizing a row's columns one at a time, the rounding error of
each column can be made up for by the columns not yet quantized: moved by
the least-squares correction under H, they absorb the part of the error that
the inputs let them. With the inverse H^-1 = U.T @ U (U upper triangular),
quantizing column j with error d and adding -(d / U[j, j]) * U[j, j+1:] to
the columns after it is that correction (the rows are independent, so all
of them are done at once). The codes are then whole numbers clipped to the
code range, as always, and the scales those of the scale method: only which
code each weight gets changes.

H is damped, H + (DAMPING + k / m) * mean(diag(H)) * I for m input rows,
which bounds how far the correction trusts directions that the sample barely
covers: m rows estimate H with an error that grows as k / m, and codes fitted
to that error do worse on other inputs than rounding does. Columns are taken
in order of decreasing diag(H), so the inputs' largest channels are
quantized while most columns can still absorb their error. Inputs that are
all zero leave H = 0, taken as the identity: plain rounding.

The corrections are applied in blocks of columns (a rank-1 update inside a
small block, matrix products beyond), in float32 with float64 H; the same
weights and inputs give the same codes on every run with the same number of
BLAS threads.

The gain is in how unevenly the inputs spread over the columns: on inputs
of independent entries of one variance there is nothing to gain, and the
sample's error costs a few percent. Give at least k rows, better many times
k.
"""

import numpy as np

from ._blas import single_threaded_blas
from ._checks import as_array, require_ndim

DAMPING = 0.01

# Columns corrected by rank-1 updates before a matrix product carries their
# errors on within the outer block; outer blocks' errors are carried to the
# rest of the matrix by one product each.
_INNER_COLUMNS = 16
_OUTER_COLUMNS = 256

INPUT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# Below this many elements of weight or H the BLAS runs on one thread: its
# threads cost more than they save on small products, many times more on a
# busy machine.
_THREADED_BLAS_ELEMENTS = 1 << 22


def _on_fitting_blas_threads(elements, function, *arguments):
    """function(*arguments) on as many BLAS threads as fit products over
    about `elements` elements."""
    if elements < _THREADED_BLAS_ELEMENTS:
        return single_threaded_blas.run(function, *arguments)
    return function(*arguments)


class SecondMoments:
    """X.T @ X of a layer's inputs X, summed in float64 over batches of rows
    of `columns` values, and the number of rows summed."""

    def __init__(self, columns):
        self.columns = columns
        self.gram = np.zeros((columns, columns))
        self.rows = 0

    def add(self, inputs, name="calibration"):
        """Adds the rows of `inputs`, a float32 or float64 (m, columns) array,
        after checking them (ValueError, before anything is added)."""
        inputs = as_array(name, inputs, INPUT_DTYPES)
        require_ndim(name, inputs, 2)
        if inputs.shape[1] != self.columns:
            raise ValueError(f"{name} has {inputs.shape[1]} columns, the layer takes "
                             f"{self.columns} inputs")
        if not np.isfinite(inputs).all():
            raise ValueError(f"{name} holds a NaN or infinite value")
        wide = inputs.astype(np.float64)
        self.gram += _on_fitting_blas_threads(self.gram.size, np.matmul, wide.T, wide)
        self.rows += len(wide)

    def require_rows(self, name="calibration"):
        if not self.rows:
            raise ValueError(f"{name} holds no input rows")


def second_moments(calibration, columns):
    """The SecondMoments of `calibration` (an (m, columns) array of inputs,
    SecondMoments already summed, or None for none), checked."""
    if calibration is None:
        return None
    if isinstance(calibration, SecondMoments):
        moments = calibration
        if moments.columns != columns:
            raise ValueError(f"calibration has {moments.columns} columns, the layer takes "
                             f"{columns} inputs")
    else:
        moments = SecondMoments(columns)
        moments.add(calibration)
    moments.require_rows()
    return moments


def output_codes(weight, scales, moments, largest_code, smallest_codes):
    """int8 (n, k) codes of float32 `weight` with the row scales `scales`,
    each row's in smallest_codes[row]..largest_code, chosen for the outputs
    on inputs of `moments`."""
    return _on_fitting_blas_threads(weight.size + moments.gram.size, _output_codes, weight,
                                    scales, moments.gram, moments.rows, largest_code,
                                    smallest_codes)


def _output_codes(weight, scales, gram, rows, largest_code, smallest_codes):
    n, k = weight.shape
    order = np.argsort(-np.diag(gram), kind="stable")
    factor = _inverse_factor(gram[np.ix_(order, order)], rows).astype(np.float32)
    # Column j of the weight is row j here, contiguous for the updates.
    columns = np.ascontiguousarray(weight.T[order])
    column_codes = np.empty((k, n), np.int8)
    divisors = np.where(scales == 0, np.inf, scales.astype(np.float64))
    errors = np.empty((_OUTER_COLUMNS, n), np.float32)
    for outer in range(0, k, _OUTER_COLUMNS):
        outer_end = min(outer + _OUTER_COLUMNS, k)
        for inner in range(outer, outer_end, _INNER_COLUMNS):
            inner_end = min(inner + _INNER_COLUMNS, outer_end)
            for j in range(inner, inner_end):
                codes = np.rint(columns[j] / divisors)
                np.clip(codes, smallest_codes, largest_code, out=codes)
                column_codes[j] = codes
                # The weight as the kernels rebuild it: the float32 product.
                rebuilt = codes.astype(np.float32) * scales
                error = errors[j - outer]
                np.subtract(columns[j], rebuilt, out=error)
                error /= factor[j, j]
                columns[j + 1:inner_end] -= factor[j, j + 1:inner_end, None] * error
            inner_errors = errors[inner - outer:inner_end - outer]
            columns[inner_end:outer_end] -= factor[inner:inner_end, inner_end:outer_end].T \
                @ inner_errors
        columns[outer_end:] -= factor[outer:outer_end, outer_end:].T @ errors[:outer_end - outer]
    codes = np.empty((n, k), np.int8)
    codes[:, order] = column_codes.T
    return codes


def _inverse_factor(gram, rows):
    """Upper triangular U with U.T @ U the inverse of `gram` (summed over
    `rows` inputs; a copy, damped in place). The sums, this copy, the
    inverse and its factor are the peak memory: 4 k**2 float64 values."""
    k = len(gram)
    damping = (DAMPING + k / rows) * float(np.mean(np.diag(gram))) if k else 0.0
    if damping > 0:
        gram[np.diag_indices(k)] += damping
    else:
        gram = np.eye(k)
    return np.linalg.cholesky(np.linalg.inv(gram)).T
