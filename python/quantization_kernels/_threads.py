"""Worker threads for the wrappers: how many, and running work on them.

    count = thread_count(threads)          # checks a `threads` argument
    run_blocks(work, rows, count)          # work(start, stop) on each block
    run_tasks(work, tasks, count)          # work(task, thread) on each task

Everything runs under the calling thread's floating-point environment
(rounding mode, flush-to-zero and denormals-are-zero), so a result does not
depend on the thread count or on earlier calls. Worker threads are kept
between calls, at most one fewer than the available cores (the calling thread
works too): starting them costs as much as converting megabytes.

Tasks are handed out under a lock, not by anything that relies on the
interpreter lock, so that an interpreter without one runs them as safely.
"""

import ctypes
import operator
import os
import queue
import sys
import threading

import numpy as np


def available_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


# The largest `threads` taken: the layer library counts threads in 64 bits.
MOST_THREADS = 2**63 - 1


def thread_count(threads):
    """The number of threads that a `threads` argument asks for, at most one
    per available core; 0 means one per available core.

    A bool (Python's or numpy's) or any other non-integer is a TypeError
    (threads=True would read as one thread, threads=False as every core), a
    negative count or one beyond MOST_THREADS a ValueError.
    """
    try:
        if isinstance(threads, (bool, np.bool_)):
            raise TypeError
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an int (0 for one per core), "
                        f"not {type(threads).__name__}") from None
    if not 0 <= count <= MOST_THREADS:
        raise ValueError(f"threads must be 0 or more, and at most 2**63 - 1, not {count}")
    if count == 1:
        return 1
    cores = available_cores()
    return min(count, cores) if count else cores


def run_blocks(work, rows, threads):
    """Calls work(start, stop) on `threads` contiguous blocks that cover rows
    [0, rows) in order (fewer if there are fewer rows), all at once: on the
    calling thread and on kept workers. See run_tasks for how it ends."""
    parts = max(1, min(threads, rows))
    bounds = [rows * part // parts for part in range(parts + 1)]
    run_tasks(lambda block, _thread: work(bounds[block], bounds[block + 1]), parts, parts)


def run_tasks(work, tasks, threads):
    """Calls work(task, thread) for each task in range(tasks) on up to
    `threads` threads at once, the calling thread and kept workers, each task
    going to the first thread free to take it, in order. `thread` numbers the
    threads of one call from 0, below `threads`: a thread's own scratch.

    Returns, or raises the first exception of a task (a KeyboardInterrupt of
    the calling thread included), only when no task is running any more;
    after an exception no further task starts. A worker thread that cannot
    be started leaves its tasks to the others. Where the floating-point
    environment cannot be carried to another thread, everything runs on the
    calling thread.
    """
    threads = max(1, min(threads, tasks))
    environment = _environment.current() if threads > 1 else None
    if environment is None:
        for task in range(tasks):
            work(task, 0)
        return
    call = _Call(work, tasks, environment)
    try:
        _pool.enlist(call, threads - 1)
        call.run_tasks(on_worker=False)
    except BaseException as error:
        call.stop(error)
    call.wait_for_workers()
    if call.error is not None:
        raise call.error


class _Call:
    """One run_tasks call: its tasks, handed out one at a time to whoever
    asks first, and the tasks that workers are running."""

    def __init__(self, work, tasks, environment):
        self.work = work
        self.tasks = tasks
        self.environment = environment
        self.error = None
        self._next_task = 0
        self._numbered_threads = 0
        self._running_workers = 0
        self._lock = threading.Lock()
        self._workers_idle = threading.Condition(self._lock)

    def run_tasks(self, on_worker):
        """Runs tasks on this thread until none is left to start; records a
        failure. A worker counts as running from its first task to its last:
        a signal interrupts only the main thread, which may be the calling
        one, and the calling thread waits for the workers once its own tasks
        are done."""
        thread = None
        try:
            while True:
                with self._lock:
                    if self.error is not None or self._next_task == self.tasks:
                        return
                    task = self._next_task
                    self._next_task += 1
                    if thread is None:
                        thread = self._numbered_threads
                        self._numbered_threads += 1
                        self._running_workers += on_worker
                try:
                    self.work(task, thread)
                except BaseException as error:
                    self.stop(error)
        finally:
            if on_worker and thread is not None:
                with self._lock:
                    self._running_workers -= 1
                    if not self._running_workers:
                        self._workers_idle.notify_all()

    def stop(self, error):
        """Starts no further task; `error` is raised if it is the first."""
        with self._lock:
            if self.error is None:
                self.error = error

    def wait_for_workers(self):
        """Waits for the workers' tasks, through any interruption: the first
        interruption stops the call and is raised once they are done."""
        while True:
            try:
                with self._lock:
                    while self._running_workers:
                        self._workers_idle.wait()
                return
            except BaseException as error:
                self.stop(error)


class _Pool:
    """Worker threads, started when first needed and kept; each takes calls
    from one queue and runs their tasks."""

    # Put in the queue once for each worker by close().
    _CLOSED = None

    def __init__(self):
        self._calls = queue.SimpleQueue()
        self._threads = []
        self._lock = threading.Lock()

    @property
    def _workers(self):
        return len(self._threads)

    def enlist(self, call, workers):
        """Asks `workers` workers to take tasks of `call`, starting workers up to
        one fewer than the available cores."""
        wanted = min(workers, available_cores() - 1)
        with self._lock:
            while len(self._threads) < wanted:
                worker = threading.Thread(target=self._serve, name="quantization_kernels",
                                          daemon=True)
                try:
                    worker.start()
                except RuntimeError:
                    break
                self._threads.append(worker)
            workers = min(wanted, len(self._threads))
        for _ in range(workers):
            self._calls.put(call)

    def close(self):
        """Ends the workers once they have run the calls before: a pool that
        is dropped would leave them waiting for good."""
        with self._lock:
            workers, self._threads = len(self._threads), []
        for _ in range(workers):
            self._calls.put(self._CLOSED)

    def _serve(self):
        own_environment = _environment.current()
        while (call := self._calls.get()) is not self._CLOSED:
            _environment.set(call.environment)
            try:
                call.run_tasks(on_worker=True)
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
