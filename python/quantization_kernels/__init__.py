"""numpy front end of quantization_kernels.so.

Packs int4 codes two per byte and turns int8 or packed int4 weight matrices
with one float32 scale per row back into float32, bit for bit as the C
library does:

    import numpy as np
    import quantization_kernels as qk
    codes = np.array([[7, -8, 1, -2]], dtype=np.int8)
    packed = qk.compress_int4_weight(codes)                  # [[0x78, 0x1E]]
    floats = qk.extract_int4_weight_to_float(packed, np.array([0.5], np.float32))

The module-level functions use the library that `find_library()` finds, loaded
on first use; `Library(path)` loads a chosen file instead.

Every function checks its arguments before the library is called and then
writes nothing if they are wrong: TypeError for anything that is not a numpy
array of exactly the stated dtype (nothing is converted: another dtype would
change the results), ValueError for wrong dimensions or shapes, and for an
`out` that is not C-contiguous, not writeable or overlaps an input. Inputs
that are not C-contiguous are copied to contiguous ones first.

`threads=k` converts k contiguous blocks of rows at once from k threads
(`threads=0`: one per available core); the result is the same for every k.
Matrices too large for one call of the library's 32-bit sizes are converted
in several calls over blocks of rows.
"""

import operator
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._library import FLOAT_POINTER, INT8_POINTER, find_library, open_library

__all__ = [
    "Library",
    "compress_int4_weight",
    "extract_int4_weight_to_float",
    "extract_int8_weight_to_float",
    "find_library",
]

# The library's sizes are 32-bit signed: one call takes at most this many rows
# of at most this many bytes, and packing and int8 extraction at most this
# many elements (n*m) in all.
INT32_MAX = 2**31 - 1

_CODES = (np.dtype(np.int8), np.dtype(np.uint8))
_INT8 = (np.dtype(np.int8),)
_FLOAT32 = (np.dtype(np.float32),)


class Library:
    """One loaded quantization_kernels.so and the three conversions through it.

    `path` names the file; without it `find_library()` chooses one.
    """

    def __init__(self, path=None):
        self.path = find_library(path)
        self._functions = open_library(self.path)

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
        copied first.
        """
        _require_array("codes", codes, _CODES)
        _require_array("out", out, _INT8, optional=True)
        count = _thread_count(threads)
        _require_ndim("codes", codes, 2)
        n, width = codes.shape
        if width % 2:
            raise ValueError(f"codes has an odd number of codes per row ({width})")
        m = width // 2
        _require_row_length("a packed row", m)
        if inplace:
            if out is not None:
                raise ValueError("out cannot be given with inplace=True")
            if not (codes.flags.c_contiguous and codes.flags.writeable):
                raise ValueError("inplace=True needs C-contiguous, writeable codes")
            out = codes.reshape(-1)[: n * m].view(np.int8).reshape(n, m)
            count = 1
        else:
            out = _output(out, np.int8, (n, m), (codes,))
            codes = np.ascontiguousarray(codes)
        compress = self._functions.compress_int4_weight

        # In place, each call's output starts below its input and ends before
        # the codes of any later call, so calls in ascending order are safe.
        def pack(start, stop):
            compress(_pointer(codes[start:stop], INT8_POINTER),
                     _pointer(out[start:stop], INT8_POINTER), stop - start, m)

        _run(pack, n, _rows_per_call(m, per_element=True), count)
        return out

    def extract_int8_weight_to_float(self, weight, scale_list, out=None, *, threads=1):
        """Converts an int8 matrix to float32: out[i, j] = weight[i, j] * scale_list[i].

        weight: int8 array (n, m); scale_list: float32 array (n,); returns, or
        writes into `out`, a float32 array (n, m). Each float is one
        single-precision product, rounded under the calling thread's settings.
        Inputs that are not C-contiguous are copied first.
        """
        return _extract(self._functions.extract_int8_weight_to_float, weight, _INT8,
                        scale_list, out, threads, floats_per_byte=1)

    def extract_int4_weight_to_float(self, weight, scale_list, out=None, *, threads=1):
        """Converts a packed int4 matrix to float32, in the order of the codes before packing.

        weight: packed int8 or uint8 array (n, m); scale_list: float32 array
        (n,); returns, or writes into `out`, a float32 array (n, 2m) with
        out[i, 2j] = (high code of weight[i, j]) * scale_list[i] and
        out[i, 2j+1] = (low code of weight[i, j]) * scale_list[i].
        Inputs that are not C-contiguous are copied first.
        """
        return _extract(self._functions.extract_int4_weight_to_float, weight, _CODES,
                        scale_list, out, threads, floats_per_byte=2)


_KERNELS = ("compress_int4_weight", "extract_int8_weight_to_float",
            "extract_int4_weight_to_float")
_default_library = None


def __getattr__(name):
    """The module-level kernels: those of the library found by find_library()."""
    global _default_library
    if name not in _KERNELS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if _default_library is None:
        _default_library = Library()
    return getattr(_default_library, name)


def __dir__():
    return sorted(set(globals()) | set(_KERNELS))


def _require_array(name, value, dtypes, optional=False):
    if optional and value is None:
        return
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(value).__name__}")
    if value.dtype not in dtypes:
        expected = " or ".join(str(dtype) for dtype in dtypes)
        raise TypeError(f"{name} must have dtype {expected}, not {value.dtype}")


def _require_ndim(name, array, ndim):
    if array.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimensions, not {array.ndim}")


def _require_row_length(what, length):
    if length > INT32_MAX:
        raise ValueError(f"{what} of {length} bytes is longer than one call takes ({INT32_MAX})")


def _matrix_and_scales(weight, scale_list):
    _require_ndim("weight", weight, 2)
    _require_ndim("scale_list", scale_list, 1)
    n, m = weight.shape
    if scale_list.shape != (n,):
        raise ValueError(f"scale_list has shape {scale_list.shape}, weight has {n} rows")
    _require_row_length("a weight row", m)
    return n, m


def _output(out, dtype, shape, inputs):
    """`out` checked for the result, or a new array if it is None."""
    if out is None:
        return np.empty(shape, dtype)
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the result has {shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if any(np.shares_memory(out, array) for array in inputs):
        raise ValueError("out overlaps an input")
    return out


def _thread_count(threads):
    count = operator.index(threads)
    if count < 0:
        raise ValueError(f"threads must be 0 or more, not {count}")
    return count or _available_cores()


def _available_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _rows_per_call(m, per_element):
    """Rows that one call may take: at most INT32_MAX, and for kernels whose
    element count n*m is a 32-bit value, at most INT32_MAX elements."""
    if per_element and m > 0:
        return INT32_MAX // m
    return INT32_MAX


def _pointer(array, pointer_type):
    return array.ctypes.data_as(pointer_type)


def _extract(function, weight, weight_dtypes, scale_list, out, threads, floats_per_byte):
    """Checks the arguments of an extraction, then converts `weight` into `out`
    (floats_per_byte floats per code byte) and returns `out`. The int8 kernel
    (one float per byte) counts its elements in 32 bits, so its calls are
    limited in elements as well as rows."""
    _require_array("weight", weight, weight_dtypes)
    _require_array("scale_list", scale_list, _FLOAT32)
    _require_array("out", out, _FLOAT32, optional=True)
    count = _thread_count(threads)
    n, m = _matrix_and_scales(weight, scale_list)
    out = _output(out, np.float32, (n, floats_per_byte * m), (weight, scale_list))
    rows_per_call = _rows_per_call(m, per_element=floats_per_byte == 1)
    weight = np.ascontiguousarray(weight)
    scale_list = np.ascontiguousarray(scale_list)

    def convert(start, stop):
        function(_pointer(weight[start:stop], INT8_POINTER),
                 _pointer(scale_list[start:stop], FLOAT_POINTER),
                 _pointer(out[start:stop], FLOAT_POINTER), stop - start, m)

    _run(convert, len(out), rows_per_call, count)
    return out


def _run(call, rows, rows_per_call, threads):
    """Calls call(start, stop) over rows [0, rows): `threads` contiguous blocks
    at once, each in ascending calls of at most rows_per_call rows."""
    parts = max(1, min(threads, rows))
    bounds = [rows * part // parts for part in range(parts + 1)]

    def convert_block(start, stop):
        for first in range(start, stop, rows_per_call):
            call(first, min(first + rows_per_call, stop))

    if parts == 1:
        convert_block(0, rows)
        return
    list(_thread_pool(parts).map(convert_block, bounds[:-1], bounds[1:]))


# Worker threads are kept between calls: starting them costs as much as
# converting megabytes. A call wanting more threads than the pool has gets a
# new pool; the old one's threads end when the calls still using it are done.
_pool_lock = threading.Lock()
_pool = (0, None)


def _thread_pool(threads):
    global _pool
    with _pool_lock:
        if _pool[0] < threads:
            _pool = (threads, ThreadPoolExecutor(threads, "quantization_kernels"))
        return _pool[1]


def _forget_thread_pool():
    """A forked child has none of its parent's threads."""
    global _pool, _pool_lock
    _pool_lock = threading.Lock()
    _pool = (0, None)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_thread_pool)
