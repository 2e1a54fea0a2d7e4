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

from ._kernels import Library
from ._library import find_library
from ._version import __version__

__all__ = [
    "Library",
    "compress_int4_weight",
    "extract_int4_weight_to_float",
    "extract_int8_weight_to_float",
    "find_library",
]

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
