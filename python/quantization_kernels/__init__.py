"""numpy front end of quantization_kernels.so.

Packs int4 codes two per byte and turns int8 or packed int4 weight matrices
with one float32 scale per row back into float32, bit for bit as the C
library does:

    import numpy as np
    import quantization_kernels as qk
    codes = np.array([[7, -8, 1, -2]], dtype=np.int8)
    packed = qk.compress_int4_weight(codes)                  # [[0x78, 0x1E]]
    floats = qk.extract_int4_weight_to_float(packed, np.array([0.5], np.float32))

Variants: on x86-64 the library comes built for the baseline (SSE2) and for
the wider "x86-64-v3" (AVX2) and "x86-64-v4" (AVX-512) baselines.
`variants()` lists the files found; `Library()` loads the widest one this
processor runs, `Library(variant="x86-64-v3")` a chosen one and
`Library(path)` a given file. The module-level functions use `Library()`,
loaded on first use; the environment variables QUANTIZATION_KERNELS_LIBRARY (a
file) and QUANTIZATION_KERNELS_VARIANT (a name) choose for them.

Every function checks its arguments before the library is called and then
writes nothing if they are wrong: TypeError for anything that is not an array
of exactly the stated dtype (nothing is converted: another dtype would change
the results; an integer array of the same size is advised a view, such as
`weight.view(np.int8)`), ValueError for wrong dimensions or shapes, and for
an `out` that is not C-contiguous, not writeable or overlaps an input. Arrays
may be numpy arrays or CPU torch tensors (taken without a copy; a tensor in
gives a tensor out). Codes are int8 where a byte is a signed number (int8
codes), int8 or uint8 where only its bits count (packed int4 bytes, and int4
codes one per byte). Inputs that are not C-contiguous are copied to
contiguous ones, a block of rows at a time.

`threads=k` converts contiguous blocks of rows on up to k threads at once
(`threads=0`: one per available core), and fewer where more would be no
faster; each block runs under the calling thread's floating-point settings,
so the result is the same for every k. Worker threads are kept between calls,
at most one fewer than the available cores. Matrices too large for one call
of the library's 32-bit sizes are converted in several calls over blocks of
rows.

Quantized linear layers: `quantize_int8(weight)` / `quantize_int4(weight)`
turn a float32 (n, k) matrix into codes and one scale per row, and
`linear(x, codes, scale_list, bias, bits=4)` computes x @ W.T + bias from
them without ever holding W, a cache-sized tile of rows at a time:

    packed, scales = qk.quantize_int4(weight)                 # (n, k/2), (n,)
    y = qk.linear(x, packed, scales, bias, bits=4, threads=0)  # (b, n) float32

`quantization_kernels.torch` (where torch is installed) wraps them as an
nn.Module for inference.
"""

import functools
import inspect

from ._library import Library
from ._library_files import Variant, find_library, variants
from ._quantize import quantize_int8
from ._version import __version__

__all__ = [
    "Library",
    "Variant",
    "compress_int4_weight",
    "extract_int4_weight_to_float",
    "extract_int8_weight_to_float",
    "find_library",
    "linear",
    "quantize_int4",
    "quantize_int8",
    "variants",
]

_default_library = None


def _default():
    global _default_library
    if _default_library is None:
        _default_library = Library()
    return _default_library


def _through_default_library(method):
    """A module-level function calling `method` of the default Library. Its
    signature and documentation come from the method, so help() needs no
    library file."""
    @functools.wraps(method)
    def call(*arguments, **keywords):
        return method(_default(), *arguments, **keywords)

    signature = inspect.signature(method)
    call.__signature__ = signature.replace(parameters=list(signature.parameters.values())[1:])
    call.__qualname__ = method.__name__
    del call.__wrapped__
    return call


compress_int4_weight = _through_default_library(Library.compress_int4_weight)
extract_int8_weight_to_float = _through_default_library(Library.extract_int8_weight_to_float)
extract_int4_weight_to_float = _through_default_library(Library.extract_int4_weight_to_float)
quantize_int4 = _through_default_library(Library.quantize_int4)
linear = _through_default_library(Library.linear)


def __dir__():
    return sorted(__all__ + ["__version__"])
