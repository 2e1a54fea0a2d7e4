"""Codes chosen for a layer's outputs from calibration inputs: better than
rounding on inputs not seen, the same on every run, blocked as a plain
column loop would do it, and refused calibration changes nothing."""

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _accuracy, _calibration
from quantization_kernels._blas import single_threaded_blas
from test_quantize import quantized


@pytest.fixture
def layer(rng):
    """(weight, calibration inputs, held-out inputs) of a small layer, on
    inputs of correlated columns and channels of uneven scales, as trained
    models' hidden states are."""
    n, k = 48, 256
    inputs = _accuracy.InputDistributions(rng, k)
    weight = (rng.standard_t(4, (n, k)) / np.sqrt(2 * k)).astype(np.float32)
    return (weight, inputs.draw("anisotropic", rng, 4 * k),
            inputs.draw("anisotropic", rng, 256))


def output_error(weight, rebuilt, x):
    reference = x @ weight.T.astype(np.float64)
    return np.linalg.norm(x @ rebuilt.T.astype(np.float64) - reference) / np.linalg.norm(reference)


# The largest held-out output error of calibrated codes as a fraction of
# the mse scale's alone, by width.
TARGETS = {8: 0.7, 4: 0.7}


@pytest.mark.parametrize("bits", [8, 4])
def test_calibrated_codes_beat_rounding_on_held_out_inputs_with_the_same_scales(layer, bits):
    weight, calibration, held_out = layer
    _, mse_scales, mse_rebuilt = quantized(weight, bits, scale="mse")
    codes, scales, rebuilt = quantized(weight, bits, calibration=calibration)
    assert np.array_equal(scales, mse_scales)
    smallest, largest = (-127, 127) if bits == 8 else (-7, 7)
    assert smallest <= codes.min() and codes.max() <= largest
    assert (output_error(weight, rebuilt, held_out)
            <= TARGETS[bits] * output_error(weight, mse_rebuilt, held_out))
    # The same codes on every run, from float32 inputs as from their float64 values.
    assert np.array_equal(quantized(weight, bits, calibration=calibration)[0], codes)
    narrow = calibration.astype(np.float32)
    assert np.array_equal(quantized(weight, bits, calibration=narrow)[0],
                          quantized(weight, bits, calibration=narrow.astype(np.float64))[0])
    # A scale method given is kept.
    _, absmax_scales, _ = quantized(weight, bits, scale="absmax", calibration=calibration)
    assert np.array_equal(absmax_scales, quantized(weight, bits, scale="absmax")[1])


def plain_column_loop(weight, scales, inputs, largest_code):
    """The column-by-column correction without blocks, in float64."""
    (rows, k), gram = inputs.shape, inputs.T @ inputs
    order = np.argsort(-np.diag(gram), kind="stable")
    damped = gram[np.ix_(order, order)] + (0.01 + k / rows) * np.mean(np.diag(gram)) * np.eye(k)
    # Threads only slow products this small.
    factor = single_threaded_blas.run(lambda: np.linalg.cholesky(np.linalg.inv(damped)).T)
    columns = weight[:, order].astype(np.float64)
    codes = np.zeros(columns.shape)
    for j in range(columns.shape[1]):
        codes[:, j] = np.clip(np.rint(columns[:, j] / scales), -largest_code, largest_code)
        error = (columns[:, j] - codes[:, j] * scales) / factor[j, j]
        columns[:, j + 1:] -= np.outer(error, factor[j, j + 1:])
    unordered = np.empty_like(codes)
    unordered[:, order] = codes
    return unordered


@pytest.mark.parametrize("inner, outer", [(3, 7), (16, 256)])
def test_the_blocked_correction_is_the_plain_column_loop(layer, monkeypatch, inner, outer):
    # Blocks that split the columns unevenly, and one block over them all.
    monkeypatch.setattr(_calibration, "_INNER_COLUMNS", inner)
    monkeypatch.setattr(_calibration, "_OUTER_COLUMNS", outer)
    weight, calibration, _ = layer
    codes, scales, _ = quantized(weight, 8, calibration=calibration)
    expected = plain_column_loop(weight, scales.astype(np.float64), calibration, 127)
    # float32 updates against float64 ones: a code a hair off a tie may differ.
    assert np.mean(codes != expected) < 0.002
    assert np.abs(codes - expected).max() <= 1


@pytest.mark.parametrize("bits", [8, 4])
def test_inputs_of_no_correlation_give_the_rounded_codes(rng, bits):
    # Zero inputs, or orthogonal columns of one norm, leave nothing to correct.
    weight = rng.standard_normal((8, 32)).astype(np.float32)
    rounded, scales, _ = quantized(weight, bits, scale="mse")
    for calibration in (np.zeros((4, 32)), 3 * np.eye(32, dtype=np.float32)):
        codes, calibrated_scales, _ = quantized(weight, bits, calibration=calibration)
        assert np.array_equal(codes, rounded) and np.array_equal(calibrated_scales, scales)


@pytest.mark.parametrize("rows, columns", [(0, 8), (3, 0)])
def test_a_layer_with_no_weights_calibrates_to_no_codes(rows, columns):
    codes, scales = qk.quantize_int8(np.ones((rows, columns), np.float32),
                                     calibration=np.ones((2, columns)))
    assert codes.shape == (rows, columns) and not scales.any()


@pytest.mark.parametrize("quantize", [qk.quantize_int8, qk.quantize_int4])
@pytest.mark.parametrize("calibration, error, message", [
    (np.ones((4, 6)), ValueError, "calibration has 6 columns, the layer takes 8 inputs"),
    (np.ones(8), ValueError, "calibration must have 2 dimensions"),
    (np.ones((2, 4, 8)), ValueError, "calibration must have 2 dimensions"),
    (np.ones((0, 8)), ValueError, "calibration holds no input rows"),
    (np.array([[1.0] * 7 + [np.nan]]), ValueError, "NaN or infinite"),
    (np.array([[1.0] * 7 + [-np.inf]], np.float32), ValueError, "NaN or infinite"),
    (np.ones((4, 8), np.int32), TypeError, "calibration must have dtype float32 or float64"),
])
def test_bad_calibration_is_refused(quantize, calibration, error, message):
    with pytest.raises(error, match=message):
        quantize(np.ones((2, 8), np.float32), calibration=calibration)
