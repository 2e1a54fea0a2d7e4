"""The BLAS that numpy uses, as the linear layer needs it: held to one thread
while the layer's own threads make BLAS calls, and its CBLAS float products,
by address, for the layer library."""

import ctypes
import os
import queue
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


class _Call:
    """One layer call on the tiles, as the limiter sees it: its state, which
    only the limiter changes, telling the call each time it does by a put
    into `woken`, once the limit is as the change needs."""

    __slots__ = ("thread", "state", "told", "woken")

    def __init__(self):
        self.thread = threading.get_ident()
        self.state = _WAITING
        self.told = 0
        self.woken = queue.SimpleQueue()


_WAITING, _RUNNING, _ENDED = "waiting", "running", "ended"
# How long a call waits for the limiter before it looks whether it still runs.
_LIMITER_CHECK_SECONDS = 0.1


class _SingleThreadedBlas:
    """Holds the BLAS to one thread while any layer call on the tiles runs:
    each of the layer's threads makes its own BLAS calls, and BLAS threads on
    top of them would only compete for the same cores. Concurrent calls share
    one limit, lifted when the last of them ends.

    A call tells a thread of this module's, the limiter, that it starts and
    that it ends, each by one put into a queue, and the limiter alone sets
    and lifts the limit. An asynchronous exception (a KeyboardInterrupt, say)
    lands before or after a put, never inside one, and the limiter is never
    interrupted: however a call ends, the limit is lifted after it. A call
    waits for the limiter on a queue of its own, holding no lock, as an
    exception may land anywhere in a wait on a threading.Condition and
    leave its lock released.

    A fork waits for the calls of other threads to end, and holds new ones
    back until it is done: otherwise the child inherits, held for good, any
    lock that the BLAS held at that moment, or keeps the BLAS at one thread
    with no call left to lift the limit.
    """

    def __init__(self):
        self._blas = None
        self._original_threads = None  # [(BLAS, its threads)] while limited
        self._running = {}  # running calls by thread
        self._reset()

    def _reset(self):
        self._requests = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._held_back = []
        self._forking = None
        self._limiter = None

    def run(self, function, *arguments):
        """function(*arguments) with the BLAS held to one thread."""
        if self._blas is None:
            self._blas = [library for library in _controller().lib_controllers
                          if library.user_api == "blas"]
        with self._lock:
            self._start_limiter()
        call = _Call()
        # Each put is the first call of its block: no interruption comes
        # between the start being told and the try that tells the end.
        try:
            self._requests.put(call)
            self._wait_for(call, _RUNNING)
            return function(*arguments)
        finally:
            self._requests.put(call)
            self._wait_for(call, _ENDED)

    def _start_limiter(self):
        """Starts the limiter unless it runs, the lock held."""
        if self._limiter is None or not self._limiter.is_alive():
            limiter = threading.Thread(target=self._serve, name="quantization_kernels blas",
                                       daemon=True)
            limiter.start()
            self._limiter = limiter

    def _wait_for(self, call, state):
        while call.state is not state and call.state is not _ENDED:
            try:
                call.woken.get(timeout=_LIMITER_CHECK_SECONDS)
            except queue.Empty:
                # A limiter ended by an exception (one sent to it as it
                # started, say) is started again.
                with self._lock:
                    self._start_limiter()

    def _serve(self):
        while True:
            call = self._requests.get()
            with self._lock:
                changed = []  # (call, its new state)
                if call is not None:
                    self._handle(call, changed)
                if self._forking is None:
                    for held in self._held_back:
                        self._start(held, changed)
                    self._held_back.clear()
                self._hold_limit(any(self._running.values()))
                # Only now: a call starts with the limit set and returns with
                # it lifted, unless other calls still run.
                for told, state in changed:
                    told.state = state
                    told.woken.put(None)
                self._changed.notify_all()

    def _handle(self, call, changed):
        # A call is told twice, its start then its end.
        call.told += 1
        if call.told == 1:
            # A call nested in one of this thread's goes on: the fork waits
            # for the outer one.
            if self._forking is None or self._running.get(call.thread):
                self._start(call, changed)
            else:
                self._held_back.append(call)
        elif call in self._held_back:
            self._held_back.remove(call)
        elif self._running[call.thread] == 1:
            del self._running[call.thread]
        else:
            self._running[call.thread] -= 1
        if call.told == 2:
            changed.append((call, _ENDED))

    def _start(self, call, changed):
        self._running[call.thread] = self._running.get(call.thread, 0) + 1
        changed.append((call, _RUNNING))

    def _hold_limit(self, wanted):
        # Set by each BLAS's own function rather than by a threadpoolctl
        # limit, which reads every library's state first, at several times the cost.
        if wanted and self._original_threads is None:
            self._original_threads = [(blas, blas.get_num_threads()) for blas in self._blas]
            for blas, _ in self._original_threads:
                blas.set_num_threads(1)
        elif not wanted and self._original_threads is not None:
            original, self._original_threads = self._original_threads, None
            for blas, threads in original:
                blas.set_num_threads(threads)

    def before_fork(self):
        """Returns holding the lock once only the forking thread's own calls
        (if it forks inside one) are running."""
        self._lock.acquire()
        self._forking = threading.get_ident()
        while any(count for thread, count in self._running.items() if thread != self._forking):
            self._changed.wait()

    def after_fork_in_parent(self):
        self._forking = None
        self._lock.release()
        self._requests.put(None)  # the limiter starts the calls held back

    def after_fork_in_child(self):
        # Of the threads, only the forking one is in the child.
        own = self._running.get(self._forking, 0)
        self._running = {self._forking: own} if own else {}
        self._reset()


single_threaded_blas = _SingleThreadedBlas()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=single_threaded_blas.before_fork,
                        after_in_parent=single_threaded_blas.after_fork_in_parent,
                        after_in_child=single_threaded_blas.after_fork_in_child)
