"""The `Library` class: one loaded library file, its three kernels, and the
quantizer and linear layer built on them."""

import numpy as np

from . import _linear, _quantize
from ._checks import (CODES, FLOAT32, INT8, INT32_MAX, as_array, like_input,
                      matrix_and_scales, output, require_ndim, require_row_length)
from ._library_files import choose_library, open_library, streaming_min_bytes
from ._threads import run_blocks, thread_count

# Extraction blocks are at least this large, below which one thread
# converting in cache is faster than handing blocks to others, and at least
# the loaded file's streaming threshold (Library.streaming_min_bytes): a
# block of a larger output that did not stream would read every output line
# first and lose to one thread that streams.
EXTRACTION_MIN_BLOCK_BYTES = 16 << 20
# Packing does more work per byte written, so threads pay from smaller blocks
# (of the packed output), once the codes no longer fit one core's caches.
PACKING_MIN_BLOCK_BYTES = 2 << 20
# The memory system takes no more than this many threads' traffic.
MEMORY_THREADS = 8


class Library:
    """One loaded quantization_kernels.so and the three conversions through it.

    Which file, in this order: `path` if given; else the variant named by
    `variant` (a name from `variants()`); else the file that the environment
    variable QUANTIZATION_KERNELS_LIBRARY names; else the variant that
    QUANTIZATION_KERNELS_VARIANT names; else the widest variant that this
    processor runs. `variant` names the loaded variant; for a file given by
    path (or by QUANTIZATION_KERNELS_LIBRARY) it is the variant whose file
    that is among those `variants()` lists, and None for any other file: a
    library file records no variant of its own.

    Arrays are numpy arrays or CPU torch tensors (or other objects exposing
    their memory through DLPack or the numpy array interface), taken without
    a copy and of exactly the stated dtype; results are of the kind of the
    first argument. `threads=k` converts on up to k threads at once (0: one
    per available core), fewer where more would not be faster; the result is
    the same for every k.
    """

    def __init__(self, path=None, *, variant=None):
        self.path, self.variant = choose_library(path, variant)
        self._functions = open_library(self.path)
        self._streaming_min_bytes = streaming_min_bytes(self.path)

    @property
    def streaming_min_bytes(self):
        """The size in bytes from which this library file writes a call's
        output with streaming stores, as its build set it; None for a file
        without its build's quantization_kernels_build.h."""
        return self._streaming_min_bytes

    def __repr__(self):
        return f"Library({self.path!r})"

    def compress_int4_weight(self, codes, out=None, *, inplace=False, threads=1):
        """Packs int4 codes two per byte.

        codes: int8 or uint8 array of shape (n, 2m), one code per byte; only
        the low four bits of each byte count. Returns the packed int8 array of
        shape (n, m): byte j of a row holds code 2j in bits 7..4 and code 2j+1
        in bits 3..0. `out`, if given, is that int8 array.

        inplace=True packs inside the codes' own buffer, which must be
        C-contiguous and writeable, and returns a view of its first n*m bytes
        as (n, m). In-place packing always runs on one thread, whatever
        `threads` says: a block's output would overwrite codes that another
        block has not read yet. Otherwise codes that are not C-contiguous are
        copied first, a block at a time.
        """
        given, given_out = codes, out
        codes = as_array("codes", codes, CODES)
        out = as_array("out", out, INT8, optional=True, written=True)
        count = thread_count(threads)
        if not isinstance(inplace, bool):
            raise TypeError(f"inplace must be True or False, not {type(inplace).__name__}")
        require_ndim("codes", codes, 2)
        n, width = codes.shape
        if width % 2:
            raise ValueError(f"codes has an odd number of codes per row ({width})")
        m = width // 2
        require_row_length("a packed row", m)
        if inplace:
            if out is not None:
                raise ValueError("out cannot be given with inplace=True")
            if not (codes.flags.c_contiguous and codes.flags.writeable):
                raise ValueError("inplace=True needs C-contiguous, writeable codes")
            result = codes.reshape(-1)[: n * m].view(np.int8).reshape(n, m)
            count = 1
        else:
            result = output(out, np.int8, (n, m), (codes,))
        compress = self._functions.compress_int4_weight

        # In place, each call's output starts below its input and ends before
        # the codes of any later call, so calls in ascending order are safe.
        def pack(start, stop):
            block = codes[start:stop] if inplace else np.ascontiguousarray(codes[start:stop])
            compress(block.ctypes.data, result[start:stop].ctypes.data, stop - start, m)

        if n and m:
            run_blocks(_in_calls(pack, _rows_per_call(m, per_element=True)), n,
                       _useful_threads(count, n, m, PACKING_MIN_BLOCK_BYTES))
        return _returned(result, given_out, given)

    def extract_int8_weight_to_float(self, weight, scale_list, out=None, *, threads=1):
        """Converts an int8 matrix to float32: out[i, j] = weight[i, j] * scale_list[i].

        weight: int8 array (n, m); scale_list: float32 array (n,); returns, or
        writes into `out`, a float32 array (n, m). Each float is one
        single-precision product, rounded under the calling thread's settings.
        Inputs that are not C-contiguous are copied first, a block at a time.
        """
        return self._extract(self._functions.extract_int8_weight_to_float, weight, INT8,
                             scale_list, out, threads, floats_per_byte=1)

    def extract_int4_weight_to_float(self, weight, scale_list, out=None, *, threads=1):
        """Converts a packed int4 matrix to float32, in the order of the codes before packing.

        weight: packed int8 or uint8 array (n, m); scale_list: float32 array
        (n,); returns, or writes into `out`, a float32 array (n, 2m) with
        out[i, 2j] = (high code of weight[i, j]) * scale_list[i] and
        out[i, 2j+1] = (low code of weight[i, j]) * scale_list[i].
        Inputs that are not C-contiguous are copied first, a block at a time.
        """
        return self._extract(self._functions.extract_int4_weight_to_float, weight, CODES,
                             scale_list, out, threads, floats_per_byte=2)

    def quantize_int4(self, weight, *, scale=None, calibration=None):
        """Quantizes a float32 (n, k) matrix, k even, to packed int4 codes.

        Per row the scale is, with scale="absmax" (the default without
        calibration), the largest
        absolute value divided by 7, in float32, or with scale="mse" the
        candidate chosen as quantize_int8 describes, of the candidates absmax
        scale * (1 - 0.05 * i) for i = 0..13; each code is weight / scale
        rounded half to even and clipped to -8..7 (-7..7 with "mse"), unless
        `calibration` inputs choose the codes for the outputs, as in
        quantize_int8; the codes come packed two per byte. Returns (packed,
        scale_list): int8 (n, k/2) and float32 (n,), tensors for a tensor. A
        row of zeros gets scale 0 and codes 0; a NaN or infinite weight is a
        ValueError naming its row.
        """
        return _quantize.quantize_int4(self, weight, scale=scale, calibration=calibration)

    def linear(self, x, weight, scale_list, bias=None, *, bits, out=None, threads=1,
               activations="float32"):
        """The quantized linear layer: returns x @ W.T + bias as float32.

        x: float32 (b, k), or (k,) for a result of shape (n,); weight: int8
        (n, k) codes for bits=8, or packed int4 (n, k/2) for bits=4;
        scale_list: float32 (n,); bias: float32 (n,) or None. W is the float
        matrix that extract_int8_weight_to_float / extract_int4_weight_to_float
        give for weight and scale_list, but it is never held whole. The
        layer library beside this library file (quantization_kernels_linear.so)
        computes it: for the batches they measured faster for (docs/speed.md,
        and qk_linear_fused_batches at run time; every batch where numpy's
        BLAS has no C interface),
        fused kernels multiply straight from the codes, each output element
        one sum in a fixed order (the same bits for every `threads`); for
        the others, a cache-sized tile of rows at a time is converted and
        multiplied with numpy's BLAS straight into its columns of the result
        (the BLAS is held to one thread while the call runs, process-wide,
        as threadpoolctl does). `out`, if given,
        is that C-contiguous float32 array. Arrays may be CPU torch tensors,
        taken without a copy; a tensor x gives a tensor result. Inputs that
        are not C-contiguous are copied whole at each call. A layer library
        that does not load is an OSError saying so.

        threads=k splits the output features across up to k threads (0: one
        per core), kept between calls, in blocks that lie alike for every k:
        the result does not depend on k (on the tiles, wherever the BLAS
        gives the same bits for the same tile), and is always within float32
        rounding.

        activations="int8" rounds each row of x to int8 codes per block of
        32 columns (one float scale each, its largest magnitude / 127) and
        multiplies them with the weight codes as integers, for every batch
        on the fused kernels (the same bits for every `threads`). Its
        relative RMS difference from float activations is about 0.5% on
        gaussian x; a NaN or infinity in x makes its row's outputs NaN.
        """
        return _linear.linear(self.path, x, weight, scale_list, bias, bits, out, threads,
                              activations)

    def _extract(self, function, weight, weight_dtypes, scale_list, out, threads, floats_per_byte):
        """Checks the arguments of an extraction, then converts `weight` into `out`
        (floats_per_byte floats per code byte) and returns `out`. The int8 kernel
        (one float per byte) counts its elements in 32 bits, so its calls are
        limited in elements as well as rows."""
        given, given_out = weight, out
        weight = as_array("weight", weight, weight_dtypes)
        scale_list = as_array("scale_list", scale_list, FLOAT32)
        out = as_array("out", out, FLOAT32, optional=True, written=True)
        count = thread_count(threads)
        n, m = matrix_and_scales(weight, scale_list)
        row_floats = floats_per_byte * m
        result = output(out, np.float32, (n, row_floats), (weight, scale_list))

        def convert(start, stop):
            # Named, so that copies live until the call returns: an address
            # keeps nothing alive.
            codes = np.ascontiguousarray(weight[start:stop])
            scales = np.ascontiguousarray(scale_list[start:stop])
            function(codes.ctypes.data, scales.ctypes.data, result[start:stop].ctypes.data,
                     stop - start, m)

        if n and m:
            rows_per_call = _rows_per_call(m, per_element=floats_per_byte == 1)
            min_block_bytes = max(EXTRACTION_MIN_BLOCK_BYTES, self.streaming_min_bytes or 0)
            run_blocks(_in_calls(convert, rows_per_call), n,
                       _useful_threads(count, n, 4 * row_floats, min_block_bytes))
        return _returned(result, given_out, given)


def _useful_threads(threads, rows, row_bytes, min_block_bytes):
    """At most `threads` and MEMORY_THREADS, and no more than give each block
    of an output of rows x row_bytes at least min_block_bytes."""
    min_rows = -(-min_block_bytes // row_bytes)
    return max(1, min(threads, MEMORY_THREADS, rows // min_rows))


def _returned(result, out, given):
    """What a kernel wrapper returns: `out` itself if it was given, else the
    result as the kind of array that the input `given` is."""
    return out if out is not None else like_input(result, given)


def _rows_per_call(m, per_element):
    """Rows that one call may take: at most INT32_MAX, and for kernels whose
    element count n*m is a 32-bit value, at most INT32_MAX elements."""
    if per_element and m > 0:
        return INT32_MAX // m
    return INT32_MAX


def _in_calls(call, rows_per_call):
    """A block runner that covers its rows in ascending calls of at most
    rows_per_call rows."""
    def run(start, stop):
        for first in range(start, stop, rows_per_call):
            call(first, min(first + rows_per_call, stop))
    return run

