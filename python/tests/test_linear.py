"""Quantizing weights and the quantized linear layer: codes and scales on tables
of cases, exact results on integer-valued data, float64 references, threads,
tiles and every refused argument."""

import ctypes
import os
import re
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _blas, _library_files, _linear
from references import (ALWAYS_FUSED, BLAS_THREADS_AT_START, C_LIBRARY, DENORMALS_ARE_ZERO,
                        FLUSH_TO_ZERO, LINUX_X86_64, NEVER_FUSED, ROUNDING_MODES, blas_threads,
                        fused_batches, layer_library, same_bits, set_mxcsr_bits)

TINY = np.float32(1.4e-45)  # the smallest subnormal float32


def unpacked(packed):
    """The int4 codes of a packed matrix, one per byte."""
    high = packed.astype(np.int8) >> 4
    low = (packed.astype(np.int8) << 4).astype(np.int8) >> 4
    return np.stack([high, low], axis=-1).reshape(len(packed), -1)


def floats_of(codes, scale_list, bits):
    extract = qk.extract_int8_weight_to_float if bits == 8 else qk.extract_int4_weight_to_float
    return extract(codes, scale_list)


def quantized(weight, bits):
    """(codes one per byte, scale_list, stored codes) of weight quantized to `bits`."""
    if bits == 8:
        codes, scale_list = qk.quantize_int8(weight)
        return codes, scale_list, codes
    packed, scale_list = qk.quantize_int4(weight)
    return unpacked(packed), scale_list, packed


@pytest.fixture
def rng():
    return np.random.default_rng(11)


# ---- Quantizing ----------------------------------------------------------------

# (bits, row, scale, codes)
QUANTIZING_CASES = {
    "int8 ties to even": (8, [127, 0.5, 1.5, 2.5, -0.5, -3.5], 1.0, [127, 0, 2, 2, 0, -4]),
    "int4 ties to even": (4, [7, 0.5, 1.5, 2.5, -0.5, -3.5], 1.0, [7, 0, 2, 2, 0, -4]),
    "int8 largest value negative": (8, [-254, 127, 1, 3], 2.0, [-127, 64, 0, 2]),
    "int4 largest value negative": (4, [-14, 7, 1, 3], 2.0, [-7, 4, 0, 2]),
    "int8 zero row": (8, [0, -0.0, 0, 0], 0.0, [0, 0, 0, 0]),
    "int4 zero row": (4, [-0.0, 0, 0, 0], 0.0, [0, 0, 0, 0]),
    "int8 scale underflows to zero": (8, [TINY, -TINY], 0.0, [0, 0]),
    # The scale rounds down to one subnormal step, so the largest quotient is
    # 10 and is clipped to the largest code.
    "int4 clipped to the code range": (4, [10 * TINY, -10 * TINY], TINY, [7, -8]),
    # 127 times the largest float / 127 rounds to infinity: one float32 less
    # rebuilds the largest weight finite.
    "int8 extremes of the float range": (8, [3.4028235e38, -3.4028235e38],
                                         np.nextafter(np.float32(3.4028235e38 / 127), np.float32(0)),
                                         [127, -127]),
}


@pytest.mark.parametrize("bits, row, scale, expected", QUANTIZING_CASES.values(),
                         ids=QUANTIZING_CASES.keys())
def test_quantizing_gives_the_scale_and_codes_of_each_row(bits, row, scale, expected):
    codes, scale_list, _ = quantized(np.array([row], np.float32), bits)
    assert same_bits(scale_list, np.array([scale], np.float32))
    assert codes.tolist() == [expected]


@pytest.mark.parametrize("bits", [8, 4])
def test_converted_weights_lie_within_half_a_scale(rng, bits):
    magnitudes = np.float32(10.0) ** rng.uniform(-30, 30, (40, 1))
    weight = (rng.standard_normal((40, 64)) * magnitudes).astype(np.float32)
    weight[3] = 0
    codes, scale_list, stored = quantized(weight, bits)
    largest = 127 if bits == 8 else 7
    assert codes.dtype == np.int8 and np.abs(codes).max() == largest
    assert same_bits(scale_list, (np.abs(weight).max(axis=1) / np.float32(largest)))
    error = np.abs(floats_of(stored, scale_list, bits).astype(np.float64) - weight)
    # Half a scale, plus the rounding of the converted float itself.
    assert (error <= scale_list[:, None] * (0.5 + 2.0**-16)).all()


def test_quantize_int4_packs_the_codes():
    weight = np.array([[7, -7, 1, -2, 0, 3]], np.float32)
    packed, scale_list = qk.quantize_int4(weight)
    assert packed.dtype == np.int8 and packed.tolist() == [[0x79, 0x1E, 0x03]]
    assert scale_list.tolist() == [1.0]


QUANTIZING_ERRORS = {
    "NaN": (qk.quantize_int8, np.float32(np.nan), ValueError, "row 2"),
    "infinity": (qk.quantize_int8, np.float32(-np.inf), ValueError, "row 2"),
    "int4 NaN": (qk.quantize_int4, np.float32(np.nan), ValueError, "row 2"),
    "float64": (qk.quantize_int8, None, TypeError, "float32"),
}


@pytest.mark.parametrize("quantize, bad, error, message", QUANTIZING_ERRORS.values(),
                         ids=QUANTIZING_ERRORS.keys())
def test_weights_that_cannot_be_quantized_are_refused(quantize, bad, error, message):
    weight = np.ones((4, 6), np.float32)
    if bad is None:
        weight = weight.astype(np.float64)
    else:
        weight[2, 5] = bad
    with pytest.raises(error, match=message):
        quantize(weight)


@pytest.mark.parametrize("quantize, weight, error", [
    (qk.quantize_int4, np.ones((4, 5), np.float32), ValueError),
    (qk.quantize_int8, np.ones(4, np.float32), ValueError),
    (qk.quantize_int4, [[1.0, 2.0]], TypeError),
])
def test_weights_of_the_wrong_shape_or_kind_are_refused(quantize, weight, error):
    with pytest.raises(error):
        quantize(weight)


# ---- The layer: results ----------------------------------------------------------

@pytest.fixture(params=["fused", "tiles"])
def way(request):
    """Each layer test runs on each way of the layer library: its fused
    kernels and its tiles multiplied by numpy's BLAS (whatever the batch)."""
    if request.param == "tiles" and not layer_library().has_blas:
        pytest.skip("numpy's BLAS has no C interface that the layer library can call")
    with fused_batches(NEVER_FUSED if request.param == "tiles" else ALWAYS_FUSED):
        yield request.param


def integer_layer(rng, batch, n, k, bits):
    """x, stored codes, power-of-two scales and bias, all integer-valued after
    scaling: every partial sum is exact in float32, in any order."""
    x = rng.integers(-4, 5, batch + (k,)).astype(np.float32)
    scale_list = (2.0 ** rng.integers(-3, 3, n)).astype(np.float32)
    bias = rng.integers(-100, 100, n).astype(np.float32)
    if bits == 8:
        stored = rng.integers(-127, 128, (n, k), dtype=np.int8)
    else:
        stored = rng.integers(-128, 128, (n, k // 2), dtype=np.int8)
    return x, stored, scale_list, bias


@pytest.mark.parametrize("threads", [1, 3, 0])
@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("batch, n", [((), 43), ((1,), 8), ((5,), 43), ((32,), 1)])
@pytest.mark.parametrize("with_bias", [False, True])
def test_integer_valued_layers_are_exact(rng, way, threads, bits, batch, n, with_bias):
    x, stored, scale_list, bias = integer_layer(rng, batch, n, 64, bits)
    bias = bias if with_bias else None
    expected = x @ floats_of(stored, scale_list, bits).T
    if with_bias:
        expected += bias
    result = qk.linear(x, stored, scale_list, bias, bits=bits, threads=threads)
    assert same_bits(result, expected)


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("batch", [1, 7, 40])
def test_random_layers_match_float64_within_float32_rounding(rng, way, bits, batch):
    k, n = 512, 1061  # several tiles, the last one partial
    x = rng.standard_normal((batch, k)).astype(np.float32)
    stored = rng.integers(-128, 128, (n, k if bits == 8 else k // 2), dtype=np.int8)
    scale_list = rng.uniform(-0.1, 0.1, n).astype(np.float32)
    bias = rng.standard_normal(n).astype(np.float32)
    weight = floats_of(stored, scale_list, bits).astype(np.float64)
    expected = x.astype(np.float64) @ weight.T + bias
    bound = (k + 1) * 2.0**-24 * (np.abs(x) @ np.abs(weight).T + np.abs(bias))
    for threads in (1, 3, 0):
        result = qk.linear(x, stored, scale_list, bias, bits=bits, threads=threads)
        assert (np.abs(result - expected) <= bound).all()


@pytest.mark.parametrize("bits", [8, 4])
def test_fused_layers_sum_in_their_fixed_order_on_every_thread_count(rng, bits):
    """Blocks of rows on any number of threads, and any split of the batch,
    give the bits of one thread on the whole batch (the order itself, which
    each variant defines, is held to its plain loops by the C tests), within
    float32 rounding of the float64 product; 257 rows of 4096 codes make
    many blocks, on every thread."""
    k = 4096 if bits == 8 else 8192
    x = rng.standard_normal((3, k)).astype(np.float32)
    codes, scale_list, stored = quantized(rng.standard_normal((257, k)).astype(np.float32), bits)
    bias = rng.standard_normal(257).astype(np.float32)
    weight = codes.astype(np.float64) * scale_list[:, None]
    exact = x.astype(np.float64) @ weight.T + bias
    bound = (k + 1) * 2.0**-24 * (np.abs(x) @ np.abs(weight).T + np.abs(bias))
    with fused_batches(ALWAYS_FUSED):
        expected = qk.linear(x, stored, scale_list, bias, bits=bits, threads=1)
        assert (np.abs(expected - exact) <= bound).all()
        for threads in (1, 2, 3, 7, 0):
            for rows in (1, 3):
                result = qk.linear(x[:rows], stored, scale_list, bias, bits=bits,
                                   threads=threads)
                assert same_bits(result, expected[:rows])


@pytest.mark.parametrize("bits", [8, 4])
def test_the_thread_count_does_not_change_the_bits(rng, bits):
    x = rng.standard_normal((3, 64)).astype(np.float32)
    _, _, stored = quantized(rng.standard_normal((61, 64)).astype(np.float32), bits)
    scale_list = rng.uniform(0, 1, 61).astype(np.float32)
    one = qk.linear(x, stored, scale_list, bits=bits, threads=1)
    for threads in (2, 3, 0, 100):
        assert same_bits(qk.linear(x, stored, scale_list, bits=bits, threads=threads), one)


def test_out_and_a_one_dimensional_x(rng, way):
    x, stored, scale_list, bias = integer_layer(rng, (4,), 30, 64, 8)
    expected = x @ floats_of(stored, scale_list, 8).T + bias
    out = np.full((4, 30), np.nan, np.float32)
    assert qk.linear(x, stored, scale_list, bias, bits=8, out=out) is out
    assert same_bits(out, expected)
    assert same_bits(qk.linear(x[2], stored, scale_list, bias, bits=8), expected[2])


def every_other(array, axis):
    """`array` as a strided view: every other element of a wider array."""
    shape = list(array.shape)
    shape[axis] *= 2
    wide = np.zeros(shape, array.dtype)
    view = wide[(slice(None),) * axis + (slice(None, None, 2),)]
    view[...] = array
    return view


@pytest.mark.parametrize("strided", ["x", "x rows", "weight", "scale_list", "bias", "all"])
def test_strided_inputs_give_the_results_of_contiguous_ones(rng, way, strided):
    layer = dict(zip(("x", "weight", "scale_list", "bias"),
                     integer_layer(rng, (4,), 30, 64, 8)))
    expected = layer["x"] @ floats_of(layer["weight"], layer["scale_list"], 8).T + layer["bias"]
    for name in layer if strided == "all" else [strided.split()[0]]:
        axis = 0 if strided == "x rows" or layer[name].ndim == 1 else 1
        layer[name] = every_other(layer[name], axis)
    result = qk.linear(layer["x"], layer["weight"], layer["scale_list"], layer["bias"], bits=8,
                       threads=3)
    assert same_bits(result, expected)


@pytest.mark.parametrize("x_shape, n, k", [((0, 16), 5, 16), ((3, 16), 0, 16), ((3, 0), 5, 0)])
def test_empty_layers(way, x_shape, n, k):
    bias = np.arange(n, dtype=np.float32)
    result = qk.linear(np.ones(x_shape, np.float32), np.ones((n, k), np.int8),
                       np.ones(n, np.float32), bias, bits=8, threads=0)
    assert same_bits(result, np.zeros((x_shape[0], n), np.float32) + bias)


@pytest.mark.parametrize("limiter", ["prompt", "slow"])
def test_the_blas_runs_on_one_thread_inside_the_layer_only(rng, way, limiter, monkeypatch):
    seen = []
    if limiter == "slow":
        # A limiter slow to set and lift the limit: the call must wait for both.
        blas = _blas.single_threaded_blas
        hold_limit = blas._hold_limit

        def slowly(wanted):
            time.sleep(0.05)
            hold_limit(wanted)
        monkeypatch.setattr(blas, "_hold_limit", slowly)

    def recording(multiply):
        def recording_multiply(*args, **kwargs):
            seen.append(blas_threads())
            return multiply(*args, **kwargs)
        return recording_multiply

    before = BLAS_THREADS_AT_START
    x, stored, scale_list, _ = integer_layer(rng, (2,), 20, 64, 8)
    layer = layer_library()
    monkeypatch.setattr(layer, "_multiply", recording(layer._multiply))
    qk.linear(x, stored, scale_list, bits=8, threads=2)
    monkeypatch.undo()
    # The fused kernels call no BLAS, and leave it as it is.
    held = before if way == "fused" else [1] * len(before)
    assert seen and all(threads == held for threads in seen)
    assert blas_threads() == before


def test_layers_on_host_threads_at_once_each_get_their_result(rng):
    before = BLAS_THREADS_AT_START
    layers = [integer_layer(rng, (6,), 50, 64, bits) + (bits,) for bits in (8, 4) * 4]
    expected = [qk.linear(x, w, s, b, bits=bits) for x, w, s, b, bits in layers]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda layer: qk.linear(*layer[:4], bits=layer[4], threads=3),
                                layers * 4))
    assert all(same_bits(result, want) for result, want in zip(results, expected * 4))
    assert blas_threads() == before


LOAD_FAULTS = {
    "a file that does not load": (OSError, "wrong file format"),
    "a file without the layer's functions": (AttributeError, "undefined symbol: qk_linear"),
}


@pytest.mark.parametrize("error, message", LOAD_FAULTS.values(), ids=LOAD_FAULTS.keys())
def test_a_layer_library_that_does_not_load_is_an_error_saying_so(rng, monkeypatch, error,
                                                                  message):
    def broken(path):
        raise error(message)

    monkeypatch.setattr(_linear, "open_linear_library", broken)
    _linear.linear_library.cache_clear()
    try:
        with pytest.raises(OSError, match=f"layer library .* does not load \\({message}\\)"):
            qk.linear(*integer_layer(rng, (3,), 20, 64, 8), bits=8)
    finally:
        _linear.linear_library.cache_clear()


def test_the_layer_library_is_the_one_beside_the_library_file():
    """Each build tree's suite tests its own layer library, of the same
    variant as the library file under test."""
    path = qk.Library().path
    loaded = layer_library()._functions._name
    assert os.path.samefile(loaded, os.path.join(os.path.dirname(path),
                                                 _library_files.LINEAR_LIBRARY_FILE))


def workers_started():
    """Whether this process has started workers for the layer (always true
    where Linux's thread names cannot be read)."""
    if not os.path.isdir("/proc/self/task"):
        return True
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm", encoding="ascii") as comm:
            names.append(comm.read().strip())
    return "qk-linear" in names


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_runs_layers_on_threads_of_its_own(rng, way):
    # Rows of 4096 int8 codes: blocks of 4 rows on the fused way.
    layer = integer_layer(rng, (3,), 45, 4096, 8)
    expected = qk.linear(*layer, bits=8, threads=3)  # the parent's workers are started
    child = os.fork()
    if child == 0:
        try:
            right = same_bits(qk.linear(*layer, bits=8, threads=3), expected)
            os._exit(0 if right and workers_started() else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        finished, status = os.waitpid(child, os.WNOHANG)
        if finished:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.01)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    pytest.fail("the forked child's layer call never returned")


ENVIRONMENTS = {mode: lambda code=code: C_LIBRARY.fesetround(code) == 0
                for mode, code in ROUNDING_MODES.items()}
if LINUX_X86_64:
    ENVIRONMENTS["flush to zero"] = lambda: set_mxcsr_bits(FLUSH_TO_ZERO | DENORMALS_ARE_ZERO)


@pytest.mark.usefixtures("environment")
@pytest.mark.parametrize("set_environment", ENVIRONMENTS.values(), ids=ENVIRONMENTS.keys())
def test_every_tile_runs_under_the_callers_floating_point_environment(rng, way, set_environment):
    # Many blocks and tiles on every way, so that workers take part.
    x = rng.standard_normal((3, 4096)).astype(np.float32)
    stored = rng.integers(-128, 128, (400, 4096), dtype=np.int8)
    # Products that need rounding, and some that are subnormal.
    scale_list = rng.uniform(0.1, 1, 400).astype(np.float32)
    scale_list[::4] = 1e-40
    default = qk.linear(x, stored, scale_list, bits=8, threads=1)
    default_environment = ctypes.create_string_buffer(256)
    assert C_LIBRARY.fegetenv(default_environment) == 0
    assert set_environment() in (None, True)
    changed = qk.linear(x, stored, scale_list, bits=8, threads=1)
    assert not same_bits(changed, default)
    for threads in (3, 0):
        assert same_bits(qk.linear(x, stored, scale_list, bits=8, threads=threads), changed)
    # Back in the default environment, no worker keeps the one of the call before.
    assert C_LIBRARY.fesetenv(default_environment) == 0
    assert same_bits(qk.linear(x, stored, scale_list, bits=8, threads=0), default)


# ---- The layer: refused arguments ---------------------------------------------------

def layer_call(x=None, weight=None, scale_list=None, bias=None, **kwargs):
    kwargs.setdefault("bits", 8)
    stored = 16 if kwargs["bits"] == 8 else 8
    x = np.ones((2, 16), np.float32) if x is None else x
    weight = np.ones((4, stored), np.int8) if weight is None else weight
    scale_list = np.ones(4, np.float32) if scale_list is None else scale_list
    return qk.linear(x, weight, scale_list, bias, **kwargs)


LAYER_TYPE_ERRORS = {
    "x as a list": lambda: layer_call(x=[[1.0] * 16] * 2),
    "float64 x": lambda: layer_call(x=np.ones((2, 16))),
    "uint8 weight for int8": lambda: layer_call(weight=np.ones((4, 16), np.uint8)),
    "int16 weight": lambda: layer_call(weight=np.ones((4, 8), np.int16), bits=4),
    "float64 scales": lambda: layer_call(scale_list=np.ones(4)),
    "float64 bias": lambda: layer_call(bias=np.ones(4)),
    "float64 out": lambda: layer_call(out=np.ones((2, 4))),
    "bits as a float": lambda: layer_call(bits=8.0),
    "bits as a bool": lambda: layer_call(bits=True),
    "threads as a float": lambda: layer_call(threads=1.5),
}

LAYER_VALUE_ERRORS = {
    "bits 5": (lambda: layer_call(bits=5), "bits"),
    "three-dimensional x": (lambda: layer_call(x=np.ones((1, 2, 16), np.float32)), "x must"),
    "scalar x": (lambda: layer_call(x=np.array(1, np.float32)), "x must"),
    "one-dimensional weight": (lambda: layer_call(weight=np.ones(16, np.int8)), "weight"),
    "k of x against the weight": (lambda: layer_call(x=np.ones((2, 15), np.float32)), "15"),
    "odd k for int4": (lambda: layer_call(x=np.ones((2, 15), np.float32), bits=4), "odd"),
    "int4 weight of the int8 width": (lambda: layer_call(weight=np.ones((4, 16), np.int8),
                                                         bits=4), "32"),
    "too few scales": (lambda: layer_call(scale_list=np.ones(3, np.float32)), "scale_list"),
    "bias length": (lambda: layer_call(bias=np.ones(5, np.float32)), "bias"),
    "out shape": (lambda: layer_call(out=np.ones((4, 2), np.float32)), "shape"),
    "out for a one-dimensional x": (lambda: layer_call(x=np.ones(16, np.float32),
                                                       out=np.ones((1, 4), np.float32)), "shape"),
    "out not contiguous": (lambda: layer_call(out=np.ones((2, 8), np.float32)[:, ::2]),
                           "contiguous"),
    "negative threads": (lambda: layer_call(threads=-1), "threads"),
}


@pytest.mark.parametrize("call", LAYER_TYPE_ERRORS.values(), ids=LAYER_TYPE_ERRORS.keys())
def test_layer_arguments_of_the_wrong_kind_are_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call, message", LAYER_VALUE_ERRORS.values(),
                         ids=LAYER_VALUE_ERRORS.keys())
def test_layer_arguments_of_the_wrong_shape_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("weight, bits, x_columns, message", [
    (np.ones((4, 8), np.int8), 4, 8, "x has 8 columns, weight rows hold 16 codes as bits=4 reads "
                                     "them (two per byte): if the weight holds int8 codes, pass bits=8"),
    (np.ones((4, 8), np.int8), 8, 16, "x has 16 columns, weight rows hold 8 codes as bits=8 reads "
                                      "them (one per byte): if the weight holds packed int4 codes, "
                                      "pass bits=4"),
    (np.ones((4, 8), np.int8), 8, 12, "x has 12 columns, weight rows hold 8 codes"),
    (np.ones((4, 8), np.int8), 4, 32, "x has 32 columns, weight rows hold 16 codes"),
], ids=["int8 codes read as int4", "packed codes read as int8", "other widths", "int4, 2x wider x"])
def test_a_width_off_by_two_names_bits_as_the_likely_cause(weight, bits, x_columns, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qk.linear(np.ones((2, x_columns), np.float32), weight, np.ones(4, np.float32), bits=bits)


def test_refused_layers_write_nothing():
    buffer = np.full(64, 5.0, np.float32)
    x = buffer[:32].reshape(2, 16)
    out = buffer[24:32].reshape(2, 4)
    with pytest.raises(ValueError, match="overlaps"):
        layer_call(x=x, out=out)
    out = np.full((2, 4), 5.0, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        layer_call(out=out)
    out = np.full((2, 4), 5.0, np.float32)
    with pytest.raises(ValueError):
        layer_call(bias=np.ones(3, np.float32), out=out)
    assert (buffer == 5.0).all() and (out == 5.0).all()


# ---- The layer with int8 activations -------------------------------------------------

def int8_activation_sums(x, codes, scale_list, bias):
    """The int8-activation kernels' result in float64, and a bound on its
    float32 rounding in any order of lanes: each row of x in blocks of 32
    columns (zeros past k), scale = largest |x| / 127, codes x / scale
    rounded to nearest with ties away from zero (0 where the scale is 0, NaN
    or infinite); each block's exact integer dot times its scale, summed,
    times the row's scale, plus the bias."""
    (batch, k), n = x.shape, len(codes)
    blocks_of_row = -(-k // 32)
    pad = ((0, 0), (0, 32 * blocks_of_row - k))
    blocks = np.pad(x, pad).reshape(batch, blocks_of_row, 32)
    largest = (blocks.view(np.uint32) & np.uint32(0x7FFFFFFF)).max(axis=2).view(np.float32)
    with np.errstate(all="ignore"):
        scales = largest / np.float32(127)
        coded = (scales > 0) & (scales <= np.finfo(np.float32).max)
        quotients = np.clip(blocks / np.where(coded, scales, 1)[..., None], -127, 127)
        whole = np.trunc(quotients)
        rest = quotients - whole
        x_codes = np.where(coded[..., None], whole + (rest >= 0.5) - (rest <= -0.5), 0)
        weight = np.pad(codes.astype(np.int64), pad).reshape(n, blocks_of_row, 32)
        x_codes = x_codes.astype(np.int64)
        dots = np.einsum("rbj,ibj->rib", x_codes, weight)
        sizes = np.einsum("rbj,ibj->rib", np.abs(x_codes), np.abs(weight))
        exact = (dots * scales[:, None, :].astype(np.float64)).sum(axis=2) * scale_list
        size = (sizes * scales[:, None, :].astype(np.float64)).sum(axis=2) * np.abs(scale_list)
        if bias is not None:
            exact, size = exact + bias, size + np.abs(bias)
        # Each lane's sums of at most a product every other block, the fold,
        # the products and the scaling.
        bound = (-(-k // 64) + 7) * 2.0**-24 * size
        return exact, bound


@pytest.mark.parametrize("bits, k", [(8, 1001), (8, 4096), (4, 70), (4, 2 * 1111)])
def test_int8_activations_sum_in_their_fixed_order_on_every_thread_count(rng, bits, k):
    """Every thread count and split of the batch gives one thread's bits on
    the whole batch (the order itself, which each variant defines, is held
    to its plain loops by the C tests), within float32 rounding of the
    float64 sum of the same codes; a NaN in a row of x makes its outputs
    NaN."""
    x = rng.standard_normal((5, k)).astype(np.float32)
    x[3, 40] = np.nan
    x[4, :k // 2] = 0.0
    codes, scale_list, stored = quantized(rng.standard_normal((97, k)).astype(np.float32), bits)
    bias = rng.standard_normal(97).astype(np.float32)
    exact, bound = int8_activation_sums(x, codes, scale_list, bias)
    expected = qk.linear(x, stored, scale_list, bias, bits=bits, threads=1, activations="int8")
    assert np.isnan(expected[3]).all() and not np.isnan(np.delete(expected, 3, 0)).any()
    assert (np.abs(np.delete(expected - exact, 3, 0)) <= np.delete(bound, 3, 0)).all()
    for threads in (1, 3, 0):
        for rows in (1, 5):
            result = qk.linear(x[:rows], stored, scale_list, bias, bits=bits, threads=threads,
                               activations="int8")
            assert same_bits(result, expected[:rows])
    one_row = qk.linear(x[0], stored, scale_list, bias, bits=bits, activations="int8")
    assert same_bits(one_row, expected[0])


def test_int8_activations_stay_within_a_percent_of_float_activations(rng):
    x = rng.standard_normal((4, 4096)).astype(np.float32)
    for bits in (8, 4):
        _, scale_list, stored = quantized(rng.standard_normal((300, 4096)).astype(np.float32),
                                          bits)
        floats = qk.linear(x, stored, scale_list, bits=bits, threads=0)
        int8 = qk.linear(x, stored, scale_list, bits=bits, threads=0, activations="int8")
        error = np.sqrt(np.mean((int8 - floats.astype(np.float64)) ** 2) / np.mean(floats ** 2.0))
        assert error <= 1e-2


@pytest.mark.parametrize("activations", ["int4", "INT8", "", None, 8])
def test_other_activation_modes_are_refused_before_anything_is_written(activations):
    out = np.full((2, 4), 5.0, np.float32)
    with pytest.raises(ValueError, match="activations must be one of 'float32', 'int8'"):
        layer_call(out=out, activations=activations)
    assert (out == 5.0).all()


def test_the_layer_benchmark_runs_and_checks_its_results(monkeypatch, capsys):
    from quantization_kernels import _bench_linear
    monkeypatch.setattr(_bench_linear, "LAYERS", ((48, 32),))
    monkeypatch.setattr(_bench_linear, "BATCHES", (1, 3))
    monkeypatch.setattr(_bench_linear, "SETTLE_SECONDS", 0)
    _bench_linear.run_linear(qk.Library(), repeat=1)
    rows = [line for line in capsys.readouterr().out.splitlines() if "48 x 32" in line]
    assert len(rows) == 2 * 2 * 2  # batches, thread settings, bits


def test_the_decode_and_crossover_benchmarks_run_and_label_their_figures(monkeypatch, capsys):
    from quantization_kernels import _bench_decode
    monkeypatch.setattr(_bench_decode, "BLOCK", ((48, 32), (16, 48)))
    monkeypatch.setattr(_bench_decode, "SETTLE_SECONDS", 0)
    layer = layer_library()
    before = [layer.fused_batches(bits) for bits in (4, 8)]
    _bench_decode.run_decode(qk.Library(), 1, blocks=2, batches=(1,))
    _bench_decode.run_crossover(qk.Library(), 1, batches=(1, 2), shape=(48, 32))
    shown = capsys.readouterr().out
    for label in ("x read limit", "x tiles", "x numpy float32", "BLAS: ", "4 layers",
                  "int8 activations:", "tiles/fused", "fused kernels as fast at b ="):
        assert label in shown
    decode_rows = [line for line in shown.splitlines() if line.startswith(" 1 ")]
    modes = [_bench_decode.activation_modes(qk.Library(), bits)[0] for bits in (4, 8)]
    assert len(decode_rows) == 2 * sum(map(len, modes))  # thread settings, bits and activations
    # The sweep leaves the fused batches as they were.
    assert [layer.fused_batches(bits) for bits in (4, 8)] == before


def test_the_call_cost_benchmark_runs_and_labels_its_figures(monkeypatch, capsys):
    from quantization_kernels import _bench_calls
    monkeypatch.setattr(_bench_calls, "BLOCK", ((48, 32), (16, 48)))
    monkeypatch.setattr(_bench_calls, "BLOCKS", 1)
    monkeypatch.setattr(_bench_calls, "SMALL_CALLS", 3)
    _bench_calls.run_calls(qk.Library(), repeat=1)
    shown = capsys.readouterr().out
    for label in ("layer library alone", "qk.linear, numpy", "2 int4 layers", "threads=1"):
        assert label in shown
