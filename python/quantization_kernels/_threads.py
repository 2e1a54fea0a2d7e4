"""Worker threads for the wrappers: how many, and running blocks of rows on them.

    count = thread_count(threads)          # checks a `threads` argument
    run_blocks(work, rows, count)          # work(start, stop) on each block

Every block runs under the calling thread's floating-point environment
(rounding mode, flush-to-zero and denormals-are-zero), so a result does not
depend on the thread count or on earlier calls. Worker threads are kept
between calls, at most one fewer than the available cores (the calling thread
converts too): starting them costs as much as converting megabytes.
"""

import ctypes
import operator
import os
import queue
import sys
import threading


def available_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def thread_count(threads):
    """The number of threads that a `threads` argument asks for, at most one
    per available core; 0 means one per available core.

    A bool or any other non-integer is a TypeError (threads=True would read as
    one thread, threads=False as every core), a negative count a ValueError.
    """
    if isinstance(threads, bool):
        raise TypeError("threads must be an int (0 for one per core), not bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an int (0 for one per core), "
                        f"not {type(threads).__name__}") from None
    if count < 0:
        raise ValueError(f"threads must be 0 or more, not {count}")
    cores = available_cores()
    return min(count, cores) if count else cores


def run_blocks(work, rows, threads):
    """Calls work(start, stop) on `threads` contiguous blocks that cover rows
    [0, rows) in order (fewer if there are fewer rows), all at once: on the
    calling thread and on kept workers.

    Returns, or raises the first exception of a block (a KeyboardInterrupt of
    the calling thread included), only when no block is running any more;
    after an exception no further block starts. A worker thread that cannot
    be started leaves its blocks to the others. Where the floating-point
    environment cannot be carried to another thread, everything runs on the
    calling thread.
    """
    parts = max(1, min(threads, rows))
    environment = _environment.current() if parts > 1 else None
    if environment is None:
        work(0, rows)
        return
    call = _Call(work, [rows * part // parts for part in range(parts + 1)], environment)
    try:
        _pool.enlist(call, parts - 1)
        call.run_blocks()
    except BaseException as error:
        call.stop(error)
    call.wait_for_workers()
    if call.error is not None:
        raise call.error


class _Call:
    """One run_blocks call: its blocks, handed out one at a time to whoever
    asks first, and the blocks that workers are running."""

    def __init__(self, work, bounds, environment):
        self.work = work
        self.bounds = bounds
        self.environment = environment
        self.error = None
        self._next_block = 0
        self._running_on_workers = 0
        self._lock = threading.Lock()
        self._workers_idle = threading.Condition(self._lock)

    def _take_block(self):
        """The next block's (start, stop), or None when none is left to start."""
        if self.error is not None or self._next_block == len(self.bounds) - 1:
            return None
        index = self._next_block
        self._next_block += 1
        return self.bounds[index], self.bounds[index + 1]

    def run_blocks(self):
        """Runs blocks on the calling thread until none is left."""
        while True:
            with self._lock:
                block = self._take_block()
            if block is None:
                return
            self.work(*block)

    def run_worker_blocks(self):
        """Runs blocks on a worker until none is left; records a failure."""
        while True:
            with self._lock:
                block = self._take_block()
                if block is None:
                    return
                self._running_on_workers += 1
            try:
                self.work(*block)
            except BaseException as error:
                self.stop(error)
            finally:
                with self._lock:
                    self._running_on_workers -= 1
                    if not self._running_on_workers:
                        self._workers_idle.notify_all()

    def stop(self, error):
        """Starts no further block; `error` is raised if it is the first."""
        with self._lock:
            if self.error is None:
                self.error = error

    def wait_for_workers(self):
        """Waits for the workers' blocks, through any interruption: the first
        interruption stops the call and is raised once they are done."""
        while True:
            try:
                with self._lock:
                    while self._running_on_workers:
                        self._workers_idle.wait()
                return
            except BaseException as error:
                self.stop(error)


class _Pool:
    """Worker threads, started when first needed and kept; each takes calls
    from one queue and runs their blocks."""

    def __init__(self):
        self._calls = queue.SimpleQueue()
        self._workers = 0
        self._lock = threading.Lock()

    def enlist(self, call, workers):
        """Asks `workers` workers to take blocks of `call`, starting workers up to
        one fewer than the available cores."""
        wanted = min(workers, available_cores() - 1)
        with self._lock:
            while self._workers < wanted:
                worker = threading.Thread(target=self._serve, name="quantization_kernels",
                                          daemon=True)
                try:
                    worker.start()
                except RuntimeError:
                    break
                self._workers += 1
            workers = min(wanted, self._workers)
        for _ in range(workers):
            self._calls.put(call)

    def _serve(self):
        own_environment = _environment.current()
        while True:
            call = self._calls.get()
            _environment.set(call.environment)
            try:
                call.run_worker_blocks()
            finally:
                _environment.set(own_environment)


class _FloatingPointEnvironment:
    """The C library's fegetenv/fesetenv: rounding mode and, on x86-64, the
    whole MXCSR (flush-to-zero and denormals-are-zero included)."""

    # Larger than any platform's fenv_t.
    BUFFER_BYTES = 256

    def __init__(self):
        self._get = self._set = None
        library = self._c_library()
        if library is None:
            return
        try:
            self._get, self._set = library.fegetenv, library.fesetenv
        except AttributeError:
            return
        for function in (self._get, self._set):
            function.argtypes = (ctypes.c_void_p,)
            function.restype = ctypes.c_int

    @staticmethod
    def _c_library():
        # The interpreter's own symbols usually include libm's.
        names = ("ucrtbase",) if sys.platform == "win32" else (None, "libm.so.6")
        for name in names:
            try:
                library = ctypes.CDLL(name)
            except OSError:
                continue
            if hasattr(library, "fegetenv"):
                return library
        return None

    def current(self):
        """The calling thread's environment, or None if it cannot be read."""
        if self._get is None:
            return None
        environment = ctypes.create_string_buffer(self.BUFFER_BYTES)
        return environment if self._get(environment) == 0 else None

    def set(self, environment):
        if environment is not None:
            self._set(environment)


_environment = _FloatingPointEnvironment()
_pool = _Pool()


def _forget_workers():
    """A forked child has none of its parent's threads."""
    global _pool
    _pool = _Pool()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_workers)
