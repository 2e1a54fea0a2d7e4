"""The quantized linear layer: x @ W.T + bias for int8 or packed int4 weights.

W is never held as a whole: a tile of rows at a time is converted into
scratch that stays in the processor's caches and multiplied at once with the
BLAS that numpy uses, straight into its columns of the result.
"""

import contextlib
import ctypes
import functools
import numbers
import warnings
from collections import namedtuple

import numpy as np

from ._blas import find_cblas_products, single_threaded_blas
from ._checks import (CODES, FLOAT32, INT8, as_array, like_input, output, require_ndim,
                      require_row_length, require_row_width)
from ._library import open_linear_tiles
from ._threads import run_tasks, thread_count

# Tiles, chosen by measurement (`python3 -m quantization_kernels bench
# linear`) on a machine with 1 MiB of L2 per core and OpenBLAS. For one row
# of x, TILE_BYTES of floats: a tile stays in its core's L2 between being
# converted and being multiplied even with every core at work (2 MiB tiles
# ran up to 1.4x faster on one thread, but 1.3-2x slower on 15), and each
# call still has enough work that its own cost hardly counts. For more rows,
# as many rows as keep each product within SMALL_PRODUCT multiply-adds (the
# BLAS multiplies such products without packing them first, 2 to 4 times as
# fast for up to 32 rows of x), unless that leaves fewer than
# MIN_SMALL_TILE_ROWS; then LARGE_TILE_BYTES.
TILE_BYTES = 512 << 10
SMALL_PRODUCT = 1 << 19
MIN_SMALL_TILE_ROWS = 4
LARGE_TILE_BYTES = 1 << 20
# Where the compiled tile loop cannot be used, tiles run from Python threads:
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


def linear(library, x, weight, scale_list, bias, bits, out, threads):
    """x @ W.T + bias into `out` (new if None), W being the floats that
    `library` extracts from weight and scale_list; see Library.linear."""
    given_x, given_out = x, out
    x, weight, scale_list, bias, out, n, k, count = _checked(
        x, weight, scale_list, bias, bits, out, threads)
    if out.size:
        # The arguments are checked: each tile calls the kernel directly.
        convert = getattr(library._functions, "extract_int8_weight_to_float" if bits == 8
                          else "extract_int4_weight_to_float")
        batch = len(x) if x.ndim == 2 else 1
        layer = (convert, x.reshape(batch, k), weight, scale_list, bias, out.reshape(batch, n))
        loop = compiled_tile_loop()
        if loop is not None and weight.flags.c_contiguous and _fits(loop.cblas, batch, n, k):
            _multiply_in_compiled_loop(loop, *layer, count)
        else:
            _multiply_from_python(*layer, count)
    return given_out if given_out is not None else like_input(out, given_x)


class _LinearLayer(ctypes.Structure):
    """The compiled tile loop's description of one call."""
    _fields_ = [(name, ctypes.c_void_p) for name in (
        "convert", "matrix_product", "matrix_vector_product")] + [
        ("blas_integer_bits", ctypes.c_int64),
        ("weight", ctypes.c_void_p), ("stored_bytes", ctypes.c_int64),
        ("scale_list", ctypes.c_void_p), ("bias", ctypes.c_void_p),
        ("x", ctypes.c_void_p), ("out", ctypes.c_void_p),
        ("n", ctypes.c_int64), ("k", ctypes.c_int64), ("batch", ctypes.c_int64),
        ("rows_per_tile", ctypes.c_int64), ("scratch", ctypes.c_void_p),
        ("threads", ctypes.c_int64)]


CompiledTileLoop = namedtuple("CompiledTileLoop", "multiply cblas")


@functools.cache
def compiled_tile_loop():
    """The compiled tile loop's multiply_weight_tiles and the CBLAS products
    it calls, or None where the loop or a BLAS with the C interface is
    missing: then the tiles run from Python threads."""
    try:
        multiply = open_linear_tiles()
    except OSError as error:
        warnings.warn(f"the linear layer's compiled tile loop does not load ({error}); "
                      f"its tiles run from Python threads, more slowly", RuntimeWarning)
        return None
    cblas = find_cblas_products() if multiply is not None else None
    return None if cblas is None else CompiledTileLoop(multiply, cblas)


def _fits(cblas, *sizes):
    return max(sizes) < 2 ** (cblas.integer_bits - 1)


def _multiply_in_compiled_loop(loop, convert, x, weight, scale_list, bias, out, threads):
    """out = x @ W.T + bias on the compiled tile loop's threads."""
    cblas = loop.cblas
    n, k = out.shape[1], x.shape[1]
    rows_per_tile = tile_rows(len(x), k)
    streams = max(1, min(threads, -(-n // rows_per_tile)))
    bias = None if bias is None else np.ascontiguousarray(bias)
    with single_threaded_blas, _scratch(streams, min(rows_per_tile, n) * k) as scratch:
        addresses = (ctypes.c_void_p * streams)(*(tile.ctypes.data for tile in scratch))
        layer = _LinearLayer(
            ctypes.cast(convert, ctypes.c_void_p), cblas.matrix_product,
            cblas.matrix_vector_product, cblas.integer_bits, weight.ctypes.data,
            weight.shape[1], scale_list.ctypes.data, None if bias is None else bias.ctypes.data,
            x.ctypes.data, out.ctypes.data, n, k, len(x), rows_per_tile,
            ctypes.addressof(addresses), streams)
        loop.multiply(ctypes.addressof(layer))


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


def tile_rows(batch, k):
    """Weight rows converted at once by the compiled loop, for `batch` rows
    of x of k floats (see TILE_BYTES)."""
    k = max(k, 1)
    rows = TILE_BYTES // (4 * k)
    if batch > 1:
        small_rows = SMALL_PRODUCT // (batch * k)
        rows = (min(rows, small_rows) if small_rows >= MIN_SMALL_TILE_ROWS
                else LARGE_TILE_BYTES // (4 * k))
    return max(1, rows)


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
