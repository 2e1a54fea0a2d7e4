"""The quantized linear layer: x @ W.T + bias for int8 or packed int4 weights.

W is never held as a whole: a tile of rows at a time is converted into
scratch that stays in the processor's caches and multiplied at once with the
BLAS that numpy uses, straight into its columns of the result.
"""

import contextlib
import numbers
import threading

import numpy as np

from ._checks import (CODES, FLOAT32, INT8, as_array, like_input, output, require_ndim,
                      require_row_length)
from ._threads import run_blocks, thread_count

# Bytes of float scratch per tile, chosen by measurement (`python3 -m
# quantization_kernels bench linear`) on a machine with 1 MiB of L2 per core
# and 32 MiB of L3: smaller tiles spend more of the time in Python between
# the calls, larger ones are no faster and cost memory in every thread.
TILE_BYTES = 2 << 20
# Threads that pay at most, whatever the batch. Each of a tile's two calls
# (converting, multiplying) ends in taking the interpreter lock back; a
# thread that finds it taken sleeps, waking takes tens of microseconds on a
# 15-core machine, and threads that have not slept take the lock first, for
# milliseconds at times. A tile's work grows with the batch, so the threads
# that pay do too: at b = 1 a second one gains a little, more gain nothing.
MAX_THREADS = 8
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
        _multiply_in_tiles(convert, x, weight, scale_list, bias, out, n, k, count)
    return given_out if given_out is not None else like_input(out, given_x)


def _multiply_in_tiles(convert, x, weight, scale_list, bias, out, n, k, threads):
    """out = x @ W.T + bias, converting W with `convert` a tile at a time on
    up to `threads` threads."""
    stored = weight.shape[1]
    batch = len(x) if x.ndim == 2 else 1
    inputs = x.reshape(batch, k)
    results = out.reshape(batch, n)
    rows_per_tile = tile_rows(k)
    tile_starts = range(0, n, rows_per_tile)
    streams = stream_count(threads, len(tile_starts), batch)
    scale_address = scale_list.ctypes.data
    # Shared by the streams, each taking the next tile when it is free, so
    # that a stream whose core is busy with other work takes fewer. Tiles
    # start at the same rows whatever the thread count: every tile is
    # multiplied in the same shape.
    next_starts = iter(tile_starts)

    def multiply_tile_stream(_stream, _next_stream):
        with _scratch(min(rows_per_tile, n) * k) as scratch:
            scratch_address = scratch.ctypes.data
            for start in next_starts:
                stop = min(start + rows_per_tile, n)
                tile = scratch[:(stop - start) * k].reshape(stop - start, k)
                codes = np.ascontiguousarray(weight[start:stop])
                convert(codes.ctypes.data, scale_address + 4 * start, scratch_address,
                        stop - start, stored)
                np.matmul(inputs, tile.T, out=results[:, start:stop])

    with _single_threaded_blas:
        run_blocks(multiply_tile_stream, streams, streams)
    # Once for the whole result rather than per tile: every call that
    # releases the interpreter lock costs a thread a turn at taking it back.
    if bias is not None:
        np.add(results, bias, out=results)


def stream_count(threads, tiles, batch):
    """Threads for a layer of `tiles` tiles on `batch` rows of x: one more
    than the rows, up to MAX_THREADS (see there)."""
    return max(1, min(threads, tiles, batch + 1, MAX_THREADS))


def tile_rows(k):
    """Weight rows converted at once for rows of k floats."""
    return max(1, TILE_BYTES // (4 * max(k, 1)))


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
    if x.shape[-1] != k:
        if bits == 4 and x.shape[-1] % 2:
            raise ValueError(f"x has an odd number of columns ({x.shape[-1]}); "
                             f"int4 weight rows hold codes in pairs")
        raise ValueError(f"x has {x.shape[-1]} columns, weight rows hold {k} codes")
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


# Scratch that tile streams have given back, for the next streams to take:
# a new scratch costs the faults of first touching its pages, several times
# the work of its first tile. At most MAX_THREADS are kept;
# drop_kept_scratch() frees them.
_kept_scratch = []


@contextlib.contextmanager
def _scratch(floats):
    """Scratch of at least `floats` floats on a _TILE_ALIGNMENT boundary,
    kept or new, for one tile stream."""
    try:
        scratch = _kept_scratch.pop()
    except IndexError:
        scratch = None
    if scratch is None or scratch.size < floats:
        raw = np.empty(floats * 4 + _TILE_ALIGNMENT, np.uint8)
        offset = -raw.ctypes.data % _TILE_ALIGNMENT
        scratch = raw[offset:offset + floats * 4].view(np.float32)
    try:
        yield scratch
    finally:
        if len(_kept_scratch) < MAX_THREADS:
            _kept_scratch.append(scratch)


def drop_kept_scratch():
    """Frees the scratch kept between calls."""
    _kept_scratch.clear()


class _SingleThreadedBlas:
    """Holds the BLAS to one thread while any layer call runs: each of our
    threads makes its own BLAS calls, and BLAS threads on top of them would
    only compete for the same cores. Nested and concurrent calls share one
    limit, lifted when the last of them ends."""

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = 0
        self._controller = None
        self._limit = None

    def __enter__(self):
        with self._lock:
            if self._calls == 0:
                if self._controller is None:
                    self._controller = _blas_controller()
                self._limit = self._controller.limit(limits=1, user_api="blas")
            self._calls += 1

    def __exit__(self, *exception):
        with self._lock:
            self._calls -= 1
            if self._calls == 0:
                self._limit.restore_original_limits()
                self._limit = None


def _blas_controller():
    try:
        from threadpoolctl import ThreadpoolController
    except ImportError as error:
        raise ImportError("the quantized linear layer needs threadpoolctl "
                          "(Debian: python3-threadpoolctl)") from error
    return ThreadpoolController()


_single_threaded_blas = _SingleThreadedBlas()
