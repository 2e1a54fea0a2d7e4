"""The BLAS that numpy uses, as the linear layer needs it: held to one thread
while the layer's own threads make BLAS calls, and its CBLAS float products,
by address, for the layer's compiled tile loop."""

import ctypes
import threading
from collections import namedtuple

import numpy as np  # noqa: F401  (loads numpy's BLAS, so that it can be found)

CblasProducts = namedtuple("CblasProducts", "matrix_product matrix_vector_product integer_bits")
CblasProducts.__doc__ = """Addresses of cblas_sgemm and cblas_sgemv, and the
width of the integers they take (32 or 64)."""

# How builds name the CBLAS functions: (prefix, suffix). A "64_" suffix marks
# a build with 64-bit integers; an unmarked OpenBLAS says in its
# configuration whether it is one.
_NAMINGS = (("", ""), ("", "64_"), ("scipy_", "64_"), ("scipy_", ""))


def _controller():
    try:
        from threadpoolctl import ThreadpoolController
    except ImportError as error:
        raise ImportError("the quantized linear layer needs threadpoolctl "
                          "(Debian: python3-threadpoolctl)") from error
    return ThreadpoolController()


def _integer_bits(library, prefix, suffix):
    if suffix == "64_":
        return 64
    try:
        get_config = getattr(library, f"{prefix}openblas_get_config{suffix}")
    except AttributeError:
        return 32
    get_config.argtypes, get_config.restype = (), ctypes.c_char_p
    return 64 if b"USE64BITINT" in (get_config() or b"") else 32


def _address(library, name):
    try:
        return ctypes.cast(getattr(library, name), ctypes.c_void_p).value
    except AttributeError:
        return None


def find_cblas_products():
    """The CBLAS float products of the first loaded BLAS that has them, or
    None where none has (a BLAS without the C interface, or one that
    threadpoolctl does not know)."""
    for blas in _controller().lib_controllers:
        if blas.user_api != "blas":
            continue
        try:
            library = ctypes.CDLL(blas.filepath)
        except OSError:
            continue
        for prefix, suffix in _NAMINGS:
            matrix_product = _address(library, f"{prefix}cblas_sgemm{suffix}")
            matrix_vector_product = _address(library, f"{prefix}cblas_sgemv{suffix}")
            if matrix_product and matrix_vector_product:
                return CblasProducts(matrix_product, matrix_vector_product,
                                     _integer_bits(library, prefix, suffix))
    return None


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
                    self._controller = _controller()
                self._limit = self._controller.limit(limits=1, user_api="blas")
            self._calls += 1

    def __exit__(self, *exception):
        with self._lock:
            self._calls -= 1
            if self._calls == 0:
                self._limit.restore_original_limits()
                self._limit = None


single_threaded_blas = _SingleThreadedBlas()
