"""The BLAS that numpy uses, as the linear layer needs it: held to one thread
while the layer's own threads make BLAS calls, and its CBLAS float products,
by address, for the layer library."""

import ctypes
import os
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
    limit, lifted when the last of them ends.

    A fork waits for the layer calls of other threads to end, and holds new
    ones back until it is done. Otherwise the child inherits, held for good,
    any lock that those calls (their BLAS's own included) held at that
    moment and hangs on it, or keeps the BLAS at one thread with no call
    left to lift the limit.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._calls = 0
        self._forks_waiting = 0
        self._this_thread = threading.local()
        self._controller = None
        self._limit = None

    def _calls_of_this_thread(self):
        return getattr(self._this_thread, "calls", 0)

    def __enter__(self):
        own_calls = self._calls_of_this_thread()
        with self._lock:
            # A call nested in one of this thread's goes on: the fork waits
            # for the outer one.
            while self._forks_waiting and not own_calls:
                self._changed.wait()
            if self._calls == 0:
                if self._controller is None:
                    self._controller = _controller()
                self._limit = self._controller.limit(limits=1, user_api="blas")
            self._calls += 1
        self._this_thread.calls = own_calls + 1

    def __exit__(self, *exception):
        self._this_thread.calls -= 1
        with self._lock:
            self._calls -= 1
            if self._forks_waiting:
                self._changed.notify_all()
            if self._calls == 0:
                limit, self._limit = self._limit, None
                limit.restore_original_limits()

    def before_fork(self):
        """Returns holding the lock once only the forking thread's own calls
        (if it forks inside one) are running."""
        self._lock.acquire()
        self._forks_waiting += 1
        try:
            while self._calls > self._calls_of_this_thread():
                self._changed.wait()
        finally:
            self._forks_waiting -= 1

    def after_fork_in_parent(self):
        self._changed.notify_all()
        self._lock.release()

    def after_fork_in_child(self):
        # Other threads that were waiting to fork or to call are not in the child.
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._forks_waiting = 0


single_threaded_blas = _SingleThreadedBlas()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=single_threaded_blas.before_fork,
                        after_in_parent=single_threaded_blas.after_fork_in_parent,
                        after_in_child=single_threaded_blas.after_fork_in_child)
