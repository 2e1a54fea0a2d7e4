"""The kernel wrappers: results against plain numpy, argument checks, arrays
of other kinds, and row blocks for huge matrices."""

import multiprocessing
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _threads
from references import (int4_reference, int8_reference, packed_reference, random_scales,
                        recorded_library, same_bits, untouched)

INT32_MAX = 2**31 - 1

# Every test here splits even small matrices across the threads it asks for.
pytestmark = pytest.mark.usefixtures("small_blocks")

SHAPES = [(1, 1), (3, 16), (5, 33), (7, 64), (64, 3), (0, 8), (4, 0)]
THREADS = [1, 3, 0, 100]


# ---- Results ------------------------------------------------------------------

@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("n, m", SHAPES)
@pytest.mark.parametrize("dtype", [np.int8, np.uint8])
def test_packing_matches_numpy(rng, n, m, threads, dtype):
    codes = rng.integers(0, 256, (n, 2 * m), dtype=np.uint8).view(dtype)
    packed = qk.compress_int4_weight(codes, threads=threads)
    assert same_bits(packed, packed_reference(codes))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("n, m", SHAPES)
def test_int8_extraction_matches_numpy(rng, n, m, threads):
    weight = rng.integers(-128, 128, (n, m), dtype=np.int8)
    scales = random_scales(n, rng)
    floats = qk.extract_int8_weight_to_float(weight, scales, threads=threads)
    assert same_bits(floats, int8_reference(weight, scales))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("n, m", SHAPES)
@pytest.mark.parametrize("dtype", [np.int8, np.uint8])
def test_int4_extraction_matches_numpy(rng, n, m, threads, dtype):
    weight = rng.integers(0, 256, (n, m), dtype=np.uint8).view(dtype)
    scales = random_scales(n, rng)
    floats = qk.extract_int4_weight_to_float(weight, scales, threads=threads)
    assert same_bits(floats, int4_reference(weight, scales))


def test_round_trip_gives_back_every_code_pair():
    pairs = np.array([(a, b) for a in range(-8, 8) for b in range(-8, 8)], np.int8)
    codes = pairs.reshape(4, 128)
    packed = qk.compress_int4_weight(codes)
    floats = qk.extract_int4_weight_to_float(packed, np.ones(4, np.float32))
    assert np.array_equal(floats, codes.astype(np.float32))


def test_results_land_in_the_given_out(rng):
    weight = rng.integers(-128, 128, (6, 40), dtype=np.int8)
    scales = random_scales(6, rng)
    out = np.full((6, 80), np.nan, np.float32)
    assert qk.extract_int4_weight_to_float(weight, scales, out, threads=2) is out
    assert same_bits(out, int4_reference(weight, scales))
    packed = np.zeros((6, 20), np.int8)
    assert qk.compress_int4_weight(weight, packed) is packed
    assert same_bits(packed, packed_reference(weight))


def test_inputs_that_are_not_contiguous_are_copied(rng):
    wide = rng.integers(-128, 128, (9, 70), dtype=np.int8)
    weight = wide[::2, 3:43]
    scales = random_scales(10, rng)[::2]
    assert same_bits(qk.extract_int8_weight_to_float(weight, scales, threads=2),
                     int8_reference(weight, scales))
    assert same_bits(qk.extract_int4_weight_to_float(weight, scales),
                     int4_reference(weight, scales))
    assert same_bits(qk.compress_int4_weight(weight[:4].T), packed_reference(weight[:4].T))


def test_in_place_packing_returns_a_view_of_the_codes(rng):
    codes = rng.integers(0, 256, (5, 48), dtype=np.uint8)
    expected = packed_reference(codes)
    packed = qk.compress_int4_weight(codes, inplace=True)
    assert packed.dtype == np.int8 and packed.shape == (5, 24)
    assert np.shares_memory(packed, codes)
    assert packed.ctypes.data == codes.ctypes.data
    assert same_bits(packed, expected)


def test_in_place_packing_runs_on_one_thread(rng, monkeypatch):
    class NoPool:
        def enlist(self, call, workers):
            raise AssertionError("in-place packing was split across threads")

    monkeypatch.setattr(_threads, "_pool", NoPool())
    codes = rng.integers(-8, 8, (64, 256), dtype=np.int8)
    expected = packed_reference(codes)
    assert same_bits(qk.compress_int4_weight(codes, inplace=True, threads=8), expected)


def test_host_threads_converting_at_once_each_get_their_result(rng):
    weights = [rng.integers(-128, 128, (48, 24 + i), dtype=np.int8) for i in range(6)]
    scales = random_scales(48, rng)

    def convert(weight):
        return qk.extract_int8_weight_to_float(weight, scales, threads=1 + weight.shape[1] % 4)

    with ThreadPoolExecutor(6) as hosts:
        results = list(hosts.map(convert, weights))
    for weight, floats in zip(weights, results):
        assert same_bits(floats, int8_reference(weight, scales))


def test_a_forked_child_converts_on_threads_of_its_own(rng):
    weight = rng.integers(-128, 128, (64, 40), dtype=np.int8)
    scales = random_scales(64, rng)
    expected = int8_reference(weight, scales)
    assert same_bits(qk.extract_int8_weight_to_float(weight, scales, threads=4), expected)

    def child():
        floats = qk.extract_int8_weight_to_float(weight, scales, threads=4)
        sys.exit(0 if same_bits(floats, expected) else 1)

    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join(60)
    if process.exitcode is None:
        process.kill()
    assert process.exitcode == 0


# ---- Argument checks -------------------------------------------------------------

def int8_call(weight=None, scales=None, out=None, **kwargs):
    weight = np.zeros((4, 32), np.int8) if weight is None else weight
    scales = np.ones(4, np.float32) if scales is None else scales
    return qk.extract_int8_weight_to_float(weight, scales, out, **kwargs)


def int4_call(weight=None, scales=None, out=None, **kwargs):
    weight = np.zeros((4, 16), np.int8) if weight is None else weight
    scales = np.ones(4, np.float32) if scales is None else scales
    return qk.extract_int4_weight_to_float(weight, scales, out, **kwargs)


def pack_call(codes=None, out=None, **kwargs):
    codes = np.zeros((4, 32), np.int8) if codes is None else codes
    return qk.compress_int4_weight(codes, out, **kwargs)


# Each refused call: the exception and what its message must say.
TYPE_ERRORS = {
    "weight as a list": (lambda: int8_call(weight=[[1, 2]]), "numpy array or a CPU torch"),
    "uint8 weight for int8": (lambda: int8_call(weight=np.zeros((4, 32), np.uint8)),
                              r"if its bytes hold int8 values, pass weight.view\(np.int8\) "
                              r"\(no copy, the same bits\)"),
    "int64 weight": (lambda: int4_call(weight=np.zeros((4, 16), np.int64)),
                     r"int8 or uint8, not int64: convert it once with weight.astype"),
    "float64 scales": (lambda: int8_call(scales=np.ones(4)),
                       r"scale_list.astype\(np.float32\). Nothing is converted silently"),
    "big-endian scales": (lambda: int4_call(scales=np.ones(4, ">f4")), ">f4"),
    "float64 out": (lambda: int8_call(out=np.zeros((4, 32))), r"out.astype\(np.float32\)"),
    "bool codes": (lambda: pack_call(codes=np.zeros((4, 32), bool)), "codes must have dtype"),
    "uint8 packed out": (lambda: pack_call(out=np.zeros((4, 16), np.uint8)),
                         r"out must have dtype int8, not uint8.*out.view\(np.int8\)"),
    "int16 codes": (lambda: pack_call(codes=np.zeros((4, 32), np.int16)),
                    r"codes.astype\(np.int8\)"),
    "masked weight": (lambda: int8_call(weight=np.ma.masked_equal(np.zeros((4, 32), np.int8), 0)),
                      r"weight is a masked array.*weight.filled"),
    "threads as a float": (lambda: int8_call(threads=2.0), "threads must be an int"),
    "threads=True": (lambda: int4_call(threads=True), "threads must be an int.*not bool"),
    "threads=False": (lambda: pack_call(threads=False), "threads must be an int.*not bool"),
    "inplace as a string": (lambda: pack_call(inplace="yes"), "inplace must be True or False"),
    "inplace as a number": (lambda: pack_call(inplace=1), "inplace must be True or False"),
}

VALUE_ERRORS = {
    "one-dimensional weight": (lambda: int8_call(weight=np.zeros(32, np.int8)),
                               "weight must have 2 dimensions, not 1"),
    "three-dimensional codes": (lambda: pack_call(codes=np.zeros((2, 2, 32), np.int8)),
                                "codes must have 2 dimensions, not 3"),
    "odd codes per row": (lambda: pack_call(codes=np.zeros((4, 31), np.int8)), "odd"),
    "too few scales": (lambda: int8_call(scales=np.ones(3, np.float32)), "4 rows"),
    "scales as a column": (lambda: int4_call(scales=np.ones((4, 1), np.float32)),
                           "scale_list must have 1 dimension, not 2"),
    "int8 out of the int4 shape": (lambda: int8_call(out=np.zeros((4, 64), np.float32)),
                                   "the result has"),
    "int4 out of the int8 shape": (lambda: int4_call(out=np.zeros((4, 16), np.float32)),
                                   "the result has"),
    "packed out of the codes' shape": (lambda: pack_call(out=np.zeros((4, 32), np.int8)),
                                       "the result has"),
    "out not contiguous": (lambda: int8_call(out=np.zeros((4, 64), np.float32)[:, ::2]),
                           "C-contiguous"),
    "negative threads": (lambda: int4_call(threads=-1), "0 or more"),
    "out with inplace": (lambda: pack_call(out=np.zeros((4, 16), np.int8), inplace=True),
                         "inplace"),
    "inplace on strided codes": (lambda: pack_call(codes=np.zeros((4, 64), np.int8)[:, ::2],
                                                   inplace=True), "C-contiguous"),
}


@pytest.mark.parametrize("call, message", TYPE_ERRORS.values(), ids=TYPE_ERRORS.keys())
def test_wrong_types_are_refused(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("call, message", VALUE_ERRORS.values(), ids=VALUE_ERRORS.keys())
def test_wrong_values_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_refused_calls_write_nothing():
    out = np.full((4, 32), 5.0, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        int8_call(out=out)
    codes = np.arange(128, dtype=np.int8).reshape(4, 32)
    codes.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        pack_call(codes=codes, inplace=True)
    out = np.full((4, 32), 5.0, np.float32)
    with pytest.raises(ValueError):
        int8_call(scales=np.ones(5, np.float32), out=out)
    assert (out == 5.0).all()
    assert (codes == np.arange(128).reshape(4, 32)).all()


def test_out_overlapping_an_input_is_refused():
    buffer = np.zeros(4 + 4 * 64, np.float32)
    with pytest.raises(ValueError, match="overlaps"):
        int4_call(scales=buffer[:4], out=buffer[3:131].reshape(4, 32))
    with pytest.raises(ValueError, match="overlaps"):
        int8_call(weight=buffer.view(np.int8)[-128:].reshape(4, 32),
                  out=buffer[-128:].reshape(4, 32))
    with pytest.raises(ValueError, match="overlaps"):
        pack_call(codes=buffer.view(np.int8)[:128].reshape(4, 32),
                  out=buffer.view(np.int8)[64:128].reshape(4, 16))
    assert not buffer.any()


# Rows too long for one call, as zero-stride views that take no memory: the
# check comes before any copy.
@pytest.mark.parametrize("call", [
    lambda huge: qk.compress_int4_weight(huge(2 * (INT32_MAX + 1))),
    lambda huge: qk.extract_int8_weight_to_float(huge(INT32_MAX + 1), np.ones(1, np.float32)),
    lambda huge: qk.extract_int4_weight_to_float(huge(INT32_MAX + 1), np.ones(1, np.float32)),
], ids=["packing", "int8", "int4"])
def test_a_row_longer_than_one_call_is_refused(call):
    with pytest.raises(ValueError, match="longer than one call"):
        call(lambda length: np.broadcast_to(np.int8(0), (1, length)))


def test_a_call_without_work_copies_nothing():
    # 2^33 scales as a zero-stride view: a contiguous copy would take 32 GiB.
    rows = 2**33
    scales = np.broadcast_to(np.float32(1), (rows,))
    for call, width in ((qk.extract_int8_weight_to_float, 0), (qk.extract_int4_weight_to_float, 0)):
        floats = call(np.broadcast_to(np.int8(0), (rows, width)), scales, threads=0)
        assert floats.shape == (rows, 0)
    assert qk.compress_int4_weight(np.broadcast_to(np.int8(0), (rows, 0))).shape == (rows, 0)


# ---- Arrays of other kinds ------------------------------------------------------

class DLPackOnly:
    """An array that offers nothing but DLPack."""

    def __init__(self, array):
        self._array = array

    def __dlpack__(self, stream=None):
        return self._array.__dlpack__()

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()


class ArrayMethodOnly:
    """An array that offers nothing but __array__."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None):
        return self._array


def test_arrays_of_other_kinds_are_read_without_a_copy(rng):
    weight = rng.integers(-128, 128, (5, 24), dtype=np.int8)
    scales = random_scales(5, rng)
    floats = qk.extract_int8_weight_to_float(DLPackOnly(weight), DLPackOnly(scales), threads=2)
    assert isinstance(floats, np.ndarray)
    assert same_bits(floats, int8_reference(weight, scales))
    library = recorded_library()
    library.compress_int4_weight(DLPackOnly(weight))
    library.extract_int8_weight_to_float(ArrayMethodOnly(weight), ArrayMethodOnly(scales))
    assert [call[0] for call in library._functions.calls] == [weight.ctypes.data] * 2
    # As out, only an array known to share its memory will do.
    with pytest.raises(TypeError, match="out must be a numpy array"):
        int8_call(out=ArrayMethodOnly(np.zeros((4, 32), np.float32)))


def test_torch_is_imported_only_for_tensors():
    script = ("import sys, numpy as np, quantization_kernels as qk; "
              "qk.compress_int4_weight(np.zeros((2, 4), np.int8)); "
              "print('torch' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout.strip() == "False", result.stderr


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


def test_cpu_tensors_in_give_tensors_out(torch, rng):
    weight = rng.integers(-128, 128, (6, 20), dtype=np.int8)
    scales = random_scales(6, rng)
    floats = qk.extract_int4_weight_to_float(torch.from_numpy(weight), torch.from_numpy(scales),
                                             threads=3)
    assert isinstance(floats, torch.Tensor) and floats.dtype == torch.float32
    assert same_bits(floats.numpy(), int4_reference(weight, scales))
    packed = qk.compress_int4_weight(torch.from_numpy(weight), inplace=True)
    assert isinstance(packed, torch.Tensor) and packed.data_ptr() == weight.ctypes.data
    out = torch.zeros(6, 10, dtype=torch.float32)
    assert qk.extract_int8_weight_to_float(torch.from_numpy(weight[:, :10]),
                                           torch.from_numpy(scales), out) is out
    assert same_bits(out.numpy(), int8_reference(weight[:, :10], scales))


def test_tensors_are_read_without_a_copy(torch):
    weight, scales = torch.zeros(4, 8, dtype=torch.int8), torch.ones(4)
    library = recorded_library()
    library.extract_int8_weight_to_float(weight, scales)
    call, = library._functions.calls
    assert call[:2] == (weight.data_ptr(), scales.data_ptr())


TENSOR_ERRORS = {
    "float64 scales": (lambda torch: int8_call(scales=torch.ones(4, dtype=torch.float64)),
                       r"scale_list.to\(torch.float32\)"),
    "bfloat16 scales": (lambda torch: int8_call(scales=torch.ones(4, dtype=torch.bfloat16)),
                        "scale_list must have dtype float32, not bfloat16"),
    "uint8 weight for int8": (lambda torch: int8_call(weight=torch.zeros(4, 32, dtype=torch.uint8)),
                              r"weight.view\(torch.int8\) \(no copy"),
    "int32 scales": (lambda torch: int8_call(scales=torch.ones(4, dtype=torch.int32)),
                     r"scale_list.to\(torch.float32\)"),
    "scales needing grad": (lambda torch: int4_call(scales=torch.ones(4, requires_grad=True)),
                            r"scale_list.detach\(\)"),
    "weight not on the CPU": (lambda torch: int8_call(weight=torch.zeros(4, 32, dtype=torch.int8,
                                                                         device="meta")),
                              r"weight is a tensor on meta.*weight.cpu\(\)"),
    "negated scales": (lambda torch: int8_call(scales=torch._neg_view(torch.ones(4))),
                       r"scale_list is a negated view.*scale_list.resolve_neg\(\)"),
}


@pytest.mark.parametrize("call, message", TENSOR_ERRORS.values(), ids=TENSOR_ERRORS.keys())
def test_unusable_tensors_are_refused(torch, call, message):
    with pytest.raises(TypeError, match=message):
        call(torch)


# ---- Matrices beyond one call ---------------------------------------------------

def assert_tiled(calls, arrays, row_bytes, n):
    """The calls cover rows 0..n-1 in order, each array's block where its rows start."""
    first_row = 0
    for call in sorted(calls, key=lambda call: call[0]):
        rows = call[-2]
        for address, array, width in zip(call, arrays, row_bytes):
            assert address == array.ctypes.data + first_row * width
        first_row += rows
    assert first_row == n


@pytest.mark.parametrize("threads", [1, 3])
def test_packing_beyond_one_call_goes_in_row_blocks(threads):
    n, m = 7, 2**29 + 1
    codes, out = untouched((n, 2 * m), np.int8), untouched((n, m), np.int8)
    library = recorded_library()
    library.compress_int4_weight(codes, out, threads=threads)
    assert all(0 < rows * cols <= INT32_MAX and cols == m
               for _, _, rows, cols in library._functions.calls)
    assert_tiled(library._functions.calls, (codes, out), (2 * m, m), n)


@pytest.mark.parametrize("threads", [1, 3])
def test_int8_extraction_beyond_one_call_goes_in_row_blocks(threads):
    n, m = 7, 2**29 + 1
    weight, out = untouched((n, m), np.int8), untouched((n, m), np.float32)
    scales = np.ones(n, np.float32)
    library = recorded_library()
    library.extract_int8_weight_to_float(weight, scales, out, threads=threads)
    assert all(0 < rows * cols <= INT32_MAX and cols == m
               for *_, rows, cols in library._functions.calls)
    assert_tiled(library._functions.calls, (weight, scales, out), (m, 4, 4 * m), n)


def test_int4_extraction_takes_any_row_count_times_length_in_one_call():
    n, m = 5, 2**29 + 1
    weight, out = untouched((n, m), np.int8), untouched((n, 2 * m), np.float32)
    scales = np.ones(n, np.float32)
    library = recorded_library()
    library.extract_int4_weight_to_float(weight, scales, out)
    assert library._functions.calls == [
        (weight.ctypes.data, scales.ctypes.data, out.ctypes.data, n, m)]
