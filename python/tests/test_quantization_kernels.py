"""The numpy front end: results against plain numpy, threads, argument checks,
row blocks for huge matrices, and how the library file is found."""

import ctypes
import mmap
import multiprocessing
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import quantization_kernels as qk

INT32_MAX = 2**31 - 1


# ---- Independent numpy references ------------------------------------------

def packed_reference(codes):
    nibbles = codes.view(np.uint8) & 0x0F
    return ((nibbles[:, 0::2] << 4) | nibbles[:, 1::2]).view(np.int8)


def int8_reference(weight, scales):
    with np.errstate(all="ignore"):
        return weight.astype(np.float32) * scales[:, None]


def int4_reference(weight, scales):
    nibbles = weight.view(np.uint8)
    codes = np.stack([nibbles >> 4, nibbles & 0x0F], axis=-1).astype(np.int8)
    codes = (codes ^ 8) - 8
    with np.errstate(all="ignore"):
        return codes.reshape(len(weight), 2 * weight.shape[1]).astype(np.float32) * scales[:, None]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


def random_scales(n, rng):
    scales = rng.uniform(-4, 4, n).astype(np.float32)
    specials = np.array([-0.0, np.inf, -np.inf, np.nan, 1e-45, 3e38], np.float32)
    scales[: min(n, len(specials))] = specials[: min(n, len(specials))]
    return scales


SHAPES = [(1, 1), (3, 16), (5, 33), (7, 64), (64, 3), (0, 8), (4, 0)]
THREADS = [1, 3, 0, 100]


@pytest.fixture
def rng():
    return np.random.default_rng(7)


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
    def no_pool(threads):
        raise AssertionError("in-place packing was split across threads")

    monkeypatch.setattr(qk._threads, "_thread_pool", no_pool)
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


TYPE_ERRORS = {
    "weight as a list": lambda: int8_call(weight=[[1, 2]]),
    "uint8 weight for int8": lambda: int8_call(weight=np.zeros((4, 32), np.uint8)),
    "int16 weight": lambda: int4_call(weight=np.zeros((4, 16), np.int16)),
    "float64 scales": lambda: int8_call(scales=np.ones(4)),
    "big-endian scales": lambda: int4_call(scales=np.ones(4, ">f4")),
    "float64 out": lambda: int8_call(out=np.zeros((4, 32))),
    "bool codes": lambda: pack_call(codes=np.zeros((4, 32), bool)),
    "uint8 packed out": lambda: pack_call(out=np.zeros((4, 16), np.uint8)),
    "threads as a float": lambda: int8_call(threads=2.0),
}

VALUE_ERRORS = {
    "one-dimensional weight": lambda: int8_call(weight=np.zeros(32, np.int8)),
    "three-dimensional codes": lambda: pack_call(codes=np.zeros((2, 2, 32), np.int8)),
    "odd codes per row": lambda: pack_call(codes=np.zeros((4, 31), np.int8)),
    "too few scales": lambda: int8_call(scales=np.ones(3, np.float32)),
    "scales as a column": lambda: int4_call(scales=np.ones((4, 1), np.float32)),
    "int8 out of the int4 shape": lambda: int8_call(out=np.zeros((4, 64), np.float32)),
    "int4 out of the int8 shape": lambda: int4_call(out=np.zeros((4, 16), np.float32)),
    "packed out of the codes' shape": lambda: pack_call(out=np.zeros((4, 32), np.int8)),
    "out not contiguous": lambda: int8_call(out=np.zeros((4, 64), np.float32)[:, ::2]),
    "negative threads": lambda: int4_call(threads=-1),
    "out with inplace": lambda: pack_call(out=np.zeros((4, 16), np.int8), inplace=True),
    "inplace on strided codes": lambda: pack_call(codes=np.zeros((4, 64), np.int8)[:, ::2],
                                                  inplace=True),
}


@pytest.mark.parametrize("call", TYPE_ERRORS.values(), ids=TYPE_ERRORS.keys())
def test_wrong_types_are_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", VALUE_ERRORS.values(), ids=VALUE_ERRORS.keys())
def test_wrong_values_are_refused(call):
    with pytest.raises(ValueError):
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


# ---- Matrices beyond one call ---------------------------------------------------

def untouched(shape, dtype):
    """A writeable C-contiguous array whose pages are never touched here."""
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    memory = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
                       | getattr(mmap, "MAP_NORESERVE", 0))
    return np.frombuffer(memory, dtype).reshape(shape)


class RecordedCalls:
    """Stands in for the loaded library and records each call's arguments."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def record(*arguments):
            self.calls.append(tuple(ctypes.cast(a, ctypes.c_void_p).value
                                    if isinstance(a, ctypes._Pointer) else a
                                    for a in arguments))
        return record


def recorded_library():
    library = qk.Library()
    library._functions = RecordedCalls()
    return library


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


# ---- Finding the library ---------------------------------------------------------

def test_an_explicit_path_comes_before_the_environment(monkeypatch):
    path = qk.find_library()
    monkeypatch.setenv("QUANTIZATION_KERNELS_LIBRARY", "/nonexistent/quantization_kernels.so")
    library = qk.Library(Path(path))
    assert library.path == path
    assert same_bits(library.compress_int4_weight(np.array([[1, -2]], np.int8)),
                     np.array([[0x1E]], np.int8))
    assert qk.find_library() == "/nonexistent/quantization_kernels.so"
    with pytest.raises(OSError):
        qk.Library()


def test_without_path_or_environment_the_package_folder_comes_before_the_build_tree(tmp_path):
    library = os.path.realpath(qk.find_library())
    package = tmp_path / "python" / "quantization_kernels"
    shutil.copytree(Path(qk.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    environment = {k: v for k, v in os.environ.items() if k != "QUANTIZATION_KERNELS_LIBRARY"}
    environment["PYTHONPATH"] = str(package.parent)

    def found():
        script = "import quantization_kernels as qk; print(qk.Library().path)"
        result = subprocess.run([sys.executable, "-c", script], env=environment,
                                capture_output=True, text=True, cwd=tmp_path)
        return result.stdout.strip() if result.returncode == 0 else result.stderr

    assert "quantization_kernels.so not found" in found()
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "quantization_kernels.so").symlink_to(library)
    assert found() == str(tmp_path / "build" / "quantization_kernels.so")
    (package / "lib").mkdir()
    (package / "lib" / "quantization_kernels.so").symlink_to(library)
    assert found() == str(package / "lib" / "quantization_kernels.so")
