"""The quantized linear layer: x @ W.T + bias for int8 or packed int4 weights.

The layer library beside the loaded library file computes it: fused kernels
multiply straight from the codes for the batches it measured them faster
for, and for the others tiles of W are converted into scratch that stays in
the processor's caches and multiplied with the BLAS that numpy uses. W is
never held as a whole. Where the layer library does not load, the tiles run
from Python threads.
"""

import contextlib
import ctypes
import functools
import numbers
import warnings

import numpy as np

from ._blas import find_cblas_products, single_threaded_blas
from ._checks import (CODES, FLOAT32, INT8, as_array, like_input, output, require_activations,
                      require_ndim, require_row_length, require_row_width)
from ._library_files import linear_library_path, open_linear_library
from ._threads import run_tasks, thread_count

# Where the layer library cannot be used, tiles run from Python threads:
# tiles of PYTHON_TILE_BYTES, larger, as each costs Python work, on at most
# MAX_PYTHON_THREADS threads, which pay at most, whatever the batch. Each of a
# tile's two calls (converting, multiplying) ends in taking the interpreter
# lock back; a thread that finds it taken sleeps, waking takes tens of
# microseconds on a 15-core machine, and threads that have not slept take the
# lock first, for milliseconds at times. A tile's work grows with the batch,
# so the threads that pay do too: at b = 1 a second one gains a little, more
# gain nothing.
MAX_PYTHON_THREADS = 8
PYTHON_TILE_BYTES = 2 << 20
# Tiles start on a cache line, so that every tile of every call is laid out
# alike and the BLAS takes the same path, and gives the same bits, for it.
_TILE_ALIGNMENT = 64
# The layer library's result codes that arguments checked here can still
# meet, by the error each raises.
_OUT_OF_MEMORY = 7


def linear(library_path, convert, x, weight, scale_list, bias, bits, out, threads,
           activations="float32"):
    """x @ W.T + bias into `out` (new if None), W being the floats that the
    library file at `library_path` extracts from weight and scale_list with
    its kernel `convert`; see Library.linear."""
    require_activations(activations)
    given_x, given_out = x, out
    x, weight, scale_list, bias, out, n, k, count = _checked(
        x, weight, scale_list, bias, bits, out, threads)
    if out.size:
        batch = len(x) if x.ndim == 2 else 1
        layer = linear_library(library_path)
        if activations == "int8":
            # Only the layer library rounds x.
            if layer is None:
                raise RuntimeError("activations='int8' needs the layer library, which does "
                                   "not load")
            layer.multiply_int8_activations(x, np.ascontiguousarray(weight), scale_list, bias,
                                            out, batch, n, k, bits, count)
        elif layer is not None and weight.flags.c_contiguous:
            layer.multiply(x, weight, scale_list, bias, out, batch, n, k, bits, count)
        else:
            # The arguments are checked: each tile calls the kernel directly.
            _multiply_from_python(convert, x.reshape(batch, k), weight, scale_list, bias,
                                  out.reshape(batch, n), count)
    return given_out if given_out is not None else like_input(out, given_x)


class LinearLibrary:
    """An opened layer library, given numpy's BLAS where it has the C
    interface (else every batch takes the fused kernels)."""

    def __init__(self, functions):
        self._functions = functions
        self._multiply = functions.qk_linear
        cblas = find_cblas_products()
        self.has_blas = cblas is not None
        if self.has_blas:
            use_blas = (functions.qk_linear_use_blas64 if cblas.integer_bits == 64
                        else functions.qk_linear_use_blas32)
            self._check(use_blas(cblas.matrix_product, cblas.matrix_vector_product))
        # The fused batches by bits, read once: asked on every call.
        self._fused = {}
        for bits in (4, 8):
            smallest, largest = ctypes.c_int64(), ctypes.c_int64()
            self._check(functions.qk_linear_fused_batches(bits, ctypes.byref(smallest),
                                                          ctypes.byref(largest)))
            self._fused[bits] = (smallest.value, largest.value)

    def fused_batches(self, bits):
        """(smallest, largest): the batches of `bits` codes that the fused
        kernels take while there is a BLAS (none where smallest > largest)."""
        return self._fused[bits]

    def set_fused_batches(self, bits, smallest, largest):
        """Sets those batches."""
        self._check(self._functions.qk_linear_set_fused_batches(bits, smallest, largest))
        self._fused[bits] = (smallest, largest)

    def uses_blas(self, bits, batch):
        """Whether a call of `batch` rows of x takes the tiles and the BLAS."""
        smallest, largest = self._fused[bits]
        return self.has_blas and not smallest <= batch <= largest

    def multiply(self, x, weight, scale_list, bias, out, batch, n, k, bits, threads):
        """out = x @ W.T + bias for checked, contiguous arguments."""
        arguments = (_address(x), _address(weight), _address(scale_list),
                     None if bias is None else _address(bias), _address(out),
                     batch, n, k, bits, threads)
        if self.uses_blas(bits, batch):
            with single_threaded_blas:
                status = self._multiply(*arguments)
        else:
            status = self._multiply(*arguments)
        if status:
            self._check(status)

    def multiply_int8_activations(self, x, weight, scale_list, bias, out, batch, n, k, bits,
                                  threads):
        """multiply with x rounded to int8, on the fused kernels."""
        self._check(self._functions.qk_linear_int8_activations(
            _address(x), _address(weight), _address(scale_list),
            None if bias is None else _address(bias), _address(out), batch, n, k, bits,
            threads))

    def read(self, array, threads):
        """Reads the bytes of contiguous `array` once on `threads` threads."""
        return self._functions.qk_linear_read(array.ctypes.data, array.nbytes, threads)

    def _check(self, status):
        if status:
            message = self._functions.qk_linear_status_message(status).decode()
            raise (MemoryError if status == _OUT_OF_MEMORY else ValueError)(message)


def _address(array):
    # Half the cost of array.ctypes.data, which builds an object per call.
    return array.__array_interface__["data"][0]


@functools.cache
def linear_library(library_path):
    """The layer library beside the library file at `library_path`, or None
    (with a warning, once) where it does not load: then the tiles run from
    Python threads."""
    path = linear_library_path(library_path)
    try:
        return LinearLibrary(open_linear_library(path))
    except (OSError, AttributeError) as error:
        warnings.warn(f"the layer library {path} does not load ({error}); the linear "
                      f"layer's tiles run from Python threads, more slowly", RuntimeWarning)
        return None


def _multiply_from_python(convert, x, weight, scale_list, bias, out, threads):
    """out = x @ W.T + bias, converting W with `convert` a tile at a time on
    up to `threads` Python threads."""
    batch, n = out.shape
    k = x.shape[1]
    stored = weight.shape[1]
    rows_per_tile = python_tile_rows(k)
    tiles = -(-n // rows_per_tile)
    streams = stream_count(threads, tiles, batch)
    scale_address = scale_list.ctypes.data

    with single_threaded_blas, _scratch(streams, min(rows_per_tile, n) * k) as scratch:
        # Each tile goes to the next thread free, so that a thread whose core
        # is busy with other work takes fewer. Tiles start at the same rows
        # whatever the thread count: every tile is multiplied in the same shape.
        def multiply_tile(tile_index, stream):
            start = tile_index * rows_per_tile
            stop = min(start + rows_per_tile, n)
            tile = scratch[stream][:(stop - start) * k].reshape(stop - start, k)
            codes = np.ascontiguousarray(weight[start:stop])
            convert(codes.ctypes.data, scale_address + 4 * start, tile.ctypes.data,
                    stop - start, stored)
            np.matmul(x, tile.T, out=out[:, start:stop])

        run_tasks(multiply_tile, tiles, streams)
    # Once for the whole result rather than per tile: every call that
    # releases the interpreter lock costs a thread a turn at taking it back.
    if bias is not None:
        np.add(out, bias, out=out)


def stream_count(threads, tiles, batch):
    """Python threads for a layer of `tiles` tiles on `batch` rows of x: one
    more than the rows, up to MAX_PYTHON_THREADS (see there)."""
    return max(1, min(threads, tiles, batch + 1, MAX_PYTHON_THREADS))


def python_tile_rows(k):
    """Weight rows converted at once by the Python loop (see
    PYTHON_TILE_BYTES)."""
    return max(1, PYTHON_TILE_BYTES // (4 * max(k, 1)))


def _checked(x, weight, scale_list, bias, bits, out, threads):
    """The checked arguments: contiguous x and scale_list, weight, bias, out
    (new if None), n, k and the thread count."""
    require_bits(bits)
    x = as_array("x", x, FLOAT32)
    weight = as_array("weight", weight, INT8 if bits == 8 else CODES)
    scale_list = as_array("scale_list", scale_list, FLOAT32)
    bias = as_array("bias", bias, FLOAT32, optional=True)
    out = as_array("out", out, FLOAT32, optional=True, written=True)
    count = thread_count(threads)
    if x.ndim not in (1, 2):
        raise ValueError(f"x must have 1 or 2 dimensions, not {x.ndim}")
    require_ndim("weight", weight, 2)
    n, stored = weight.shape
    require_row_length("a weight row", stored)
    k = stored * (2 if bits == 4 else 1)
    require_row_width(x.shape[-1], k, bits)
    for name, vector in (("scale_list", scale_list), ("bias", bias)):
        if vector is not None and vector.shape != (n,):
            raise ValueError(f"{name} has shape {vector.shape}, weight has {n} rows")
    inputs = tuple(array for array in (x, weight, scale_list, bias) if array is not None)
    out = output(out, np.float32, x.shape[:-1] + (n,), inputs)
    bias = None if bias is None else np.ascontiguousarray(bias)
    return (np.ascontiguousarray(x), weight, np.ascontiguousarray(scale_list), bias, out,
            n, k, count)


def require_bits(bits):
    """`bits` is the integer 4 or 8."""
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
        raise TypeError(f"bits must be the integer 4 or 8, not {bits!r}")
    if bits not in (4, 8):
        raise ValueError(f"bits must be 4 or 8, not {bits}")


# Scratch that calls have given back, for the next calls to take: a new
# scratch costs the faults of first touching its pages, several times the
# work of its first tile. At most one per thread of the widest call is kept;
# drop_kept_scratch() frees them.
_kept_scratch = []
_most_kept = 1


@contextlib.contextmanager
def _scratch(count, floats):
    """`count` scratch tiles of at least `floats` floats each on a
    _TILE_ALIGNMENT boundary, kept or new, for one call."""
    global _most_kept
    _most_kept = max(_most_kept, count)
    taken = []
    while len(taken) < count:
        try:
            tile = _kept_scratch.pop()
        except IndexError:
            tile = None
        if tile is None or tile.size < floats:
            raw = np.empty(floats * 4 + _TILE_ALIGNMENT, np.uint8)
            offset = -raw.ctypes.data % _TILE_ALIGNMENT
            tile = raw[offset:offset + floats * 4].view(np.float32)
        taken.append(tile)
    try:
        yield taken
    finally:
        _kept_scratch.extend(taken[:max(0, _most_kept - len(_kept_scratch))])


def drop_kept_scratch():
    """Frees the scratch kept between calls."""
    _kept_scratch.clear()
