"""The choice of scale when quantizing: the default absmax rule element by
element, and scale="mse" against a plain per-row search over its documented
candidates, on adversarial rows and on the weight distributions it is for;
and codes chosen from calibration inputs."""

import math

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _quantize
from references import same_bits
from test_linear import unpacked

TINY = np.float32(1.4e-45)  # the smallest subnormal float32
FLOAT_MAX = np.float32(3.4028235e38)
CODE_RANGES = {8: (-127, 127), 4: (-8, 7)}
# The documented candidates of scale="mse": the absmax scale times 1 - i * step.
DOCUMENTED_GRIDS = {8: (0.007, 8), 4: (0.05, 14)}


def quantized(weight, bits, **scale):
    """(codes one per byte, scale_list, the weights the kernels rebuild)."""
    if bits == 8:
        codes, scale_list = qk.quantize_int8(weight, **scale)
        return codes, scale_list, qk.extract_int8_weight_to_float(codes, scale_list)
    packed, scale_list = qk.quantize_int4(weight, **scale)
    return unpacked(packed), scale_list, qk.extract_int4_weight_to_float(packed, scale_list)


def reference_codes(row, scale, bits, symmetric=False):
    """Each weight / scale rounded half to even (Python's round) in float64 and
    clipped, to -largest..largest if `symmetric`; codes 0 for scale 0."""
    smallest, largest = CODE_RANGES[bits]
    if symmetric:
        smallest = -largest
    if scale == 0:
        return [0] * len(row)
    return [min(max(round(float(w) / float(scale)), smallest), largest) for w in row]


def reference_errors(row, scale, bits, symmetric):
    """The row's squared error and |summed error|, each weight rebuilt as the
    float32 product of code and scale, summed exactly."""
    codes = reference_codes(row, scale, bits, symmetric)
    with np.errstate(over="ignore"):
        errors = [float(w) - float(np.float32(code) * np.float32(scale))
                  for w, code in zip(row, codes)]
    if any(math.isinf(e) for e in errors):
        return math.inf, math.inf
    return math.fsum(e * e for e in errors), abs(math.fsum(errors))


def absmax_scale(row, bits):
    """The largest |weight| / the largest code, stepped down to the first
    float32 whose product with the largest code is finite."""
    largest = np.float32(CODE_RANGES[bits][1])
    scale = np.float32(np.abs(row).max() / largest)
    with np.errstate(over="ignore"):
        while math.isinf(scale * largest):
            scale = np.nextafter(scale, np.float32(0))
    return scale


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("scale", ["absmax", "mse"])
def test_weights_at_the_largest_float_rebuild_finite_and_leave_other_rows_alone(bits, scale):
    ordinary = np.array([[1.0, -2.0, 0.5, 3.0]], np.float32)
    extremes = np.array([[FLOAT_MAX, 1.0, -1.0, 0.0], [-FLOAT_MAX, 2.0, 0.0, 1.0]], np.float32)
    codes, scale_list, rebuilt = quantized(np.concatenate([extremes, ordinary]), bits,
                                           scale=scale)
    assert np.isfinite(rebuilt).all()
    assert rebuilt[0, 0] > 0.9 * FLOAT_MAX and rebuilt[1, 0] < -0.9 * FLOAT_MAX
    alone_codes, alone_scales, _ = quantized(ordinary, bits, scale=scale)
    assert same_bits(scale_list[2:], alone_scales)
    assert np.array_equal(codes[2:], alone_codes)


def reference_search(row, bits):
    """Of the candidates with symmetric codes no worse than the absmax scale
    with its codes in squared and in summed error, the one of least squared
    error, the first (largest) of equals."""
    step, count = DOCUMENTED_GRIDS[bits]
    absmax = absmax_scale(row, bits)
    absmax_squared, absmax_sum = reference_errors(row, absmax, bits, symmetric=False)
    best, least = absmax, absmax_squared
    for i in range(1, count):
        candidate = np.float32(float(absmax) * (1 - step * i))
        squared, summed = reference_errors(row, candidate, bits, symmetric=True)
        if squared < least and squared <= absmax_squared and summed <= absmax_sum:
            best, least = candidate, squared
    return best


def mse_reference_codes(row, scale, bits):
    """The codes of scale="mse": symmetric unless the row keeps its absmax scale."""
    return reference_codes(row, scale, bits, symmetric=scale != absmax_scale(row, bits))


def errors_of(rebuilt, weight):
    return [math.fsum(e) for e in (rebuilt.astype(np.float64) - weight) ** 2]


def summed_errors_of(rebuilt, weight):
    return [abs(math.fsum(e)) if np.isfinite(e).all() else math.inf
            for e in rebuilt.astype(np.float64) - weight]


# (row, whether mse must keep the absmax scale); 16 weights a row.
ADVERSARIAL_ROWS = {
    "one large outlier": ([1000.0] + [0.5, -1.25, 2.0, -0.75, 1.5, -2.5, 0.25] * 2 + [3.0], False),
    "all equal": ([0.3] * 16, True),
    "all equal, negative": ([-0.3] * 16, True),
    "zeros": ([0.0, -0.0] * 8, True),
    # Exact halves of the absmax scale for both widths, and halves of others.
    "ties": ([7 * 127, 0.5, 1.5, 2.5, -0.5, -3.5, 63.5, -64.5, 127, -127, 254, 381, 3.5, 5.5,
              -6.5, 0.0], False),
    # Quotients a hair off a tie, 17.4999993 for int8 and 4.5000002 for
    # int4, that float32 would round to the tie.
    "a hair below an int8 tie": ([1.4031130075454712, 0.19334232807159424] + [0.0] * 14, False),
    "a hair above an int4 tie": ([1.9172977209091187, 1.2325485944747925] + [0.0] * 14, False),
    "scale underflows": ([TINY, -TINY] + [0.0] * 14, True),
    "subnormals": ([10 * TINY, -10 * TINY, 3 * TINY, TINY, -7 * TINY, 0.0, 5 * TINY, -2 * TINY] * 2,
                   False),
    "near the float maximum": ([FLOAT_MAX, -FLOAT_MAX, 1e38, -2e38, 3e37, 3.3e38, -1e30, 0.0] * 2,
                               False),
    "negative only": ([-8.0, -1.0, -2.5, -0.125, -3.0, -7.5, -0.6, -4.0] * 2, False),
    "one weight": ([0.0] * 15 + [-5.0], True),
}


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("row, keeps_absmax", ADVERSARIAL_ROWS.values(),
                         ids=ADVERSARIAL_ROWS.keys())
def test_mse_picks_the_least_error_candidate_and_is_never_worse(bits, row, keeps_absmax):
    weight = np.array([row], np.float32)
    with np.errstate(over="ignore"):
        _, absmax_scales, absmax_rebuilt = quantized(weight, bits, scale="absmax")
        codes, mse_scales, mse_rebuilt = quantized(weight, bits, scale="mse")
    assert same_bits(mse_scales, np.array([reference_search(weight[0], bits)]))
    assert codes[0].tolist() == mse_reference_codes(weight[0], mse_scales[0], bits)
    assert errors_of(mse_rebuilt, weight) <= errors_of(absmax_rebuilt, weight)
    assert summed_errors_of(mse_rebuilt, weight) <= summed_errors_of(absmax_rebuilt, weight)
    if keeps_absmax:
        assert same_bits(mse_scales, absmax_scales)


def distributions(rng, n, k):
    """Rows like trained layers' weights."""
    outliers = rng.standard_normal((n, k))
    outliers[:, rng.choice(k, max(1, k // 512), replace=False)] *= 20
    return {
        "Gaussian": rng.standard_normal((n, k)),
        "Student-t(4)": rng.standard_t(4, (n, k)),
        "outlier columns": outliers,
        "uniform": rng.uniform(-1, 1, (n, k)),
    }


@pytest.mark.parametrize("bits", [8, 4])
def test_mse_matches_a_plain_search_in_every_row_across_blocks(rng, monkeypatch, bits):
    # Three rows a block, so that blocks split the matrix unevenly.
    monkeypatch.setattr(_quantize, "_SEARCH_ELEMENTS_PER_BLOCK", 3 * 64)
    weight = np.concatenate(list(distributions(rng, 10, 64).values())).astype(np.float32)
    weight *= np.float32(10.0) ** rng.integers(-20, 20, (len(weight), 1)).astype(np.float32)
    codes, scale_list, _ = quantized(weight, bits, scale="mse")
    expected = np.array([reference_search(row, bits) for row in weight])
    assert same_bits(scale_list, expected)
    assert codes.tolist() == [mse_reference_codes(row, s, bits)
                              for row, s in zip(weight, scale_list)]
    # Some rows gain from clipping: this is not the absmax scale in disguise.
    assert (scale_list < np.array([absmax_scale(row, bits) for row in weight])).any()


@pytest.mark.parametrize("bits", [8, 4])
def test_the_default_scale_is_the_absmax_rule(rng, bits):
    magnitudes = np.float32(10.0) ** rng.uniform(-40, 37, (30, 1)).astype(np.float32)
    rows = np.array([row for row, _ in ADVERSARIAL_ROWS.values()], np.float32)
    weight = np.concatenate([(rng.standard_t(4, (30, 16)) * magnitudes).astype(np.float32), rows])
    with np.errstate(over="ignore"):
        codes, scale_list, _ = quantized(weight, bits, scale="absmax")
        default_codes, default_scales, _ = quantized(weight, bits)
    assert same_bits(scale_list, np.array([absmax_scale(row, bits) for row in weight]))
    assert codes.tolist() == [reference_codes(row, s, bits) for row, s in zip(weight, scale_list)]
    assert same_bits(default_scales, scale_list) and np.array_equal(default_codes, codes)


# The largest int4 weight RMSE of mse as a fraction of absmax's, by distribution
# (a little above the least-squares choice's, which ignores the summed error).
INT4_TARGETS = {"Gaussian": 0.82, "Student-t(4)": 0.68, "outlier columns": 0.82, "uniform": 1.0}


def test_mse_cuts_int4_error_on_trained_like_weights(rng):
    for name, weight in distributions(rng, 64, 2048).items():
        weight = weight.astype(np.float32)
        rmse = {scale: math.sqrt(sum(errors_of(quantized(weight, 4, scale=scale)[2], weight)))
                for scale in ("absmax", "mse")}
        assert rmse["mse"] <= INT4_TARGETS[name] * rmse["absmax"], name


@pytest.mark.parametrize("quantize", [qk.quantize_int8, qk.quantize_int4])
@pytest.mark.parametrize("scale", ["MSE", "", b"mse", "absmax "])
def test_an_unknown_scale_is_refused_before_the_weight_is_looked_at(quantize, scale):
    # A float64 weight would be a TypeError: the scale is checked first.
    with pytest.raises(ValueError, match="scale must be one of 'absmax', 'mse'"):
        quantize(np.ones((2, 4)), scale=scale)



def layer_inputs(rng, rows, k):
    """Inputs of zero and of positive mean, as layers after ReLU or SiLU see."""
    gaussian = rng.standard_normal((rows, k))
    return {"Gaussian": gaussian, "ReLU": np.maximum(gaussian, 0),
            "SiLU": gaussian / (1 + np.exp(-gaussian)), "|Gaussian|": np.abs(gaussian)}


@pytest.mark.parametrize("bits", [8, 4])
def test_mse_output_error_is_never_worse_than_absmax_on_inputs_of_any_mean(rng, bits):
    # Long rows, where a summed error that least squares lets grow adds up.
    weights = {name: weight.astype(np.float32) for name, weight in distributions(rng, 32, 1024)
               .items()}
    errors = {(name, scale): quantized(weight, bits, scale=scale)[2].astype(np.float64) - weight
              for name, weight in weights.items() for scale in ("absmax", "mse")}
    for inputs, x in layer_inputs(rng, 256, 1024).items():
        mean, variance = x.mean(), x.var()
        for name in weights:
            # Each row's mean squared output error over inputs of independent
            # entries of this mean and variance.
            expected = {scale: variance * (errors[name, scale] ** 2).sum(axis=1)
                        + mean ** 2 * errors[name, scale].sum(axis=1) ** 2
                        for scale in ("absmax", "mse")}
            assert (expected["mse"] <= expected["absmax"]).all(), (name, inputs)
            # On int8 the two differ by less than a batch's sampling noise.
            if bits == 4:
                measured = {scale: np.linalg.norm(x @ errors[name, scale].T)
                            for scale in ("absmax", "mse")}
                assert measured["mse"] <= measured["absmax"], (name, inputs)
