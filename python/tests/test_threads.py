"""Host threads: the caller's floating-point environment in every task, no
task running once a call has returned or raised, tasks handed out once each,
how many threads a call takes and how many workers are kept, and forked
children that have their own workers and a usable BLAS limit."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _blas, _threads
from references import (ALWAYS_FUSED, BLAS_THREADS_AT_START, C_LIBRARY, DENORMALS_ARE_ZERO,
                        FLUSH_TO_ZERO, LINUX_X86_64, NEVER_FUSED, ROUNDING_MODES, blas_threads,
                        fused_batches, int4_reference, int8_reference, recorded_library,
                        same_bits, set_mxcsr_bits, untouched)

several_cores = pytest.mark.skipif(_threads.available_cores() == 1,
                                   reason="no worker thread on one core")


@pytest.fixture
def fresh_pool(monkeypatch):
    """A pool of workers of the test's own, ended afterwards."""
    pool = _threads._Pool()
    monkeypatch.setattr(_threads, "_pool", pool)
    yield pool
    pool.close()


def conversions(weight, scales, threads):
    return (qk.extract_int8_weight_to_float(weight, scales, threads=threads),
            qk.extract_int4_weight_to_float(weight, scales, threads=threads))


def assert_same_conversions(first, second):
    assert all(same_bits(a, b) for a, b in zip(first, second))


@several_cores
@pytest.mark.usefixtures("small_blocks", "environment", "workers_take_part")
@pytest.mark.parametrize("mode", ROUNDING_MODES)
def test_blocks_round_in_the_callers_mode(rng, mode):
    # Products of these codes and scales need rounding.
    weight = rng.integers(-128, 128, (64, 96), dtype=np.int8)
    scales = rng.uniform(0.1, 1, 64).astype(np.float32)
    nearest = conversions(weight, scales, threads=1)
    assert_same_conversions(conversions(weight, scales, threads=8), nearest)
    assert C_LIBRARY.fesetround(ROUNDING_MODES[mode]) == 0
    rounded = conversions(weight, scales, threads=1)
    assert not same_bits(rounded[0], nearest[0])
    assert_same_conversions(conversions(weight, scales, threads=8), rounded)
    # Back in the default mode, no worker keeps the mode of the call before.
    assert C_LIBRARY.fesetround(0) == 0
    assert_same_conversions(conversions(weight, scales, threads=8),
                            (int8_reference(weight, scales), int4_reference(weight, scales)))


@several_cores
@pytest.mark.skipif(not LINUX_X86_64, reason="MXCSR in glibc's x86-64 fenv_t")
@pytest.mark.usefixtures("small_blocks", "environment", "workers_take_part")
@pytest.mark.parametrize("bits", [FLUSH_TO_ZERO, DENORMALS_ARE_ZERO,
                                  FLUSH_TO_ZERO | DENORMALS_ARE_ZERO],
                         ids=["flush to zero", "denormals are zero", "both"])
def test_blocks_follow_the_callers_flush_to_zero_settings(rng, bits):
    weight = rng.integers(-128, 128, (64, 96), dtype=np.int8)
    scales = np.full(64, 1e-40, np.float32)
    gradual = conversions(weight, scales, threads=1)
    set_mxcsr_bits(bits)
    flushed = conversions(weight, scales, threads=1)
    assert not same_bits(flushed[0], gradual[0])
    assert_same_conversions(conversions(weight, scales, threads=8), flushed)


@pytest.mark.usefixtures("workers_take_part")
def test_each_task_runs_once_on_a_thread_numbered_for_its_call():
    runs = []

    def work(task, thread):
        runs.append((task, thread, threading.get_ident()))
        time.sleep(0.001)

    _threads.run_tasks(work, 40, 4)
    assert sorted(task for task, _, _ in runs) == list(range(40))
    # A number names one thread, so that threads never share scratch.
    threads_by_number = {}
    for _, number, thread in runs:
        threads_by_number.setdefault(number, set()).add(thread)
    assert all(len(threads) == 1 for threads in threads_by_number.values())
    assert sorted(threads_by_number) == list(range(min(4, _threads.available_cores())))


@pytest.fixture
def interruptible():
    """SIGINT raises KeyboardInterrupt, as it does unless the process was
    started with it ignored (in the background of a shell, for one)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.usefixtures("workers_take_part", "interruptible")
def test_a_call_interrupted_returns_only_after_its_blocks_end():
    main = threading.main_thread().ident
    started, finished = [], []

    def work(start, stop):
        started.append((start, threading.get_ident()))
        # The calling thread's block lasts until the interruption comes.
        time.sleep(30 if threading.get_ident() == main else 0.3)
        finished.append((start, threading.get_ident()))

    threading.Timer(0.05, signal.pthread_kill, (main, signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        _threads.run_blocks(work, 4, 4)
    on_workers = {block for block in started if block[1] != main}
    assert on_workers <= set(finished)
    assert on_workers or _threads.available_cores() == 1
    count = len(started)
    time.sleep(0.4)
    assert len(started) == count


@several_cores
@pytest.mark.usefixtures("workers_take_part")
@pytest.mark.parametrize("failing_on", ["calling thread", "worker"])
def test_a_failing_task_stops_the_call_once_the_running_ones_end(failing_on, monkeypatch):
    caller = threading.get_ident()
    stopped = threading.Event()
    stop = _threads._Call.stop
    monkeypatch.setattr(_threads._Call, "stop",
                        lambda call, error: (stop(call, error), stopped.set()))
    started, finished = [], []

    def work(task, thread):
        started.append(task)
        if (threading.get_ident() == caller) == (failing_on == "calling thread"):
            raise ZeroDivisionError(f"task {task}")
        # The other thread's task is still running when the call stops.
        assert stopped.wait(10)
        time.sleep(0.2)
        finished.append(task)

    with pytest.raises(ZeroDivisionError):
        _threads.run_tasks(work, 6, 2)
    assert len(started) == 2 and len(finished) == 1
    time.sleep(0.3)
    assert len(started) == 2


@pytest.mark.usefixtures("fresh_pool")
def test_tasks_of_workers_that_cannot_start_run_on_the_others(monkeypatch):
    start = threading.Thread.start
    started = []

    def start_only_one(thread):
        if started:
            raise RuntimeError("can't start new thread")
        started.append(thread)
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_only_one)
    done = np.zeros(6, bool)

    def work(start, stop):
        time.sleep(0.05)
        done[start:stop] = True

    _threads.run_blocks(work, 6, 6)
    assert done.all() and len(started) == min(1, _threads.available_cores() - 1)


def test_threads_are_capped_at_the_cores_and_so_are_the_workers_kept(fresh_pool):
    cores = _threads.available_cores()
    assert _threads.thread_count(10**9) == _threads.thread_count(0) == cores
    rows = np.zeros(20000, bool)

    def work(start, stop):
        rows[start:stop] = True

    before = set(threading.enumerate())
    for _ in range(3):
        _threads.run_blocks(work, len(rows), _threads.thread_count(10**9))
    assert rows.all()
    workers = set(threading.enumerate()) - before
    assert len(workers) == fresh_pool._workers == cores - 1
    fresh_pool.close()
    deadline = time.monotonic() + 10
    for worker in workers:
        worker.join(max(0, deadline - time.monotonic()))
    assert not any(worker.is_alive() for worker in workers)


# threads=True would read as one thread, threads=False as every core.
REFUSED_THREADS = {
    "True": (True, TypeError), "False": (False, TypeError),
    "numpy True": (np.bool_(True), TypeError), "numpy False": (np.bool_(False), TypeError),
    "a bool array": (np.array(False), TypeError), "a float": (1.0, TypeError),
    "a string": ("2", TypeError), "None": (None, TypeError),
    "negative": (-1, ValueError), "numpy negative": (np.int64(-1), ValueError),
    "beyond 64 bits": (2**63, ValueError),
}


@pytest.mark.parametrize("threads, error", REFUSED_THREADS.values(), ids=REFUSED_THREADS.keys())
def test_threads_that_are_not_a_count_are_refused(threads, error):
    with pytest.raises(error, match="threads"):
        _threads.thread_count(threads)


def test_integers_of_any_kind_are_thread_counts():
    assert [_threads.thread_count(count) for count in (1, np.int64(1), np.uint8(1),
                                                       np.array(1))] == [1] * 4


# ---- Forked children ---------------------------------------------------------------

def in_forked_child(check, timeout=30):
    """Whether check() returns true in a forked child of this process; fails
    the test if the child has not ended within `timeout` seconds."""
    child = os.fork()
    if child == 0:
        try:
            os._exit(0 if check() else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        finished, status = os.waitpid(child, os.WNOHANG)
        if finished:
            return os.waitstatus_to_exitcode(status) == 0
        time.sleep(0.01)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    pytest.fail(f"the forked child did not end within {timeout} s")


def forks(test):
    """A test that forks this process with threads running: newer
    interpreters warn that the child may then hang, which is what these
    tests check it does not."""
    quiet = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
    return pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")(
        quiet(test))


def a_layer(rng):
    x = rng.integers(-4, 5, (3, 64)).astype(np.float32)
    weight = rng.integers(-128, 128, (45, 64), dtype=np.int8)
    return x, weight, np.ones(45, np.float32)


@several_cores
@forks
@pytest.mark.usefixtures("workers_take_part")
def test_a_forked_child_runs_tasks_on_workers_of_its_own():
    def threads_taking_part():
        taken = set()
        _threads.run_tasks(lambda task, thread: taken.add(threading.get_ident()), 2, 2)
        return len(taken)

    assert threads_taking_part() == 2  # the parent's workers are started
    assert in_forked_child(lambda: threads_taking_part() == 2)


def limiting_the_blas(inside, ended):
    with _blas.single_threaded_blas._lock:
        inside.set()
        time.sleep(0.2)
        ended.append(True)


def in_a_layer_call(inside, ended):
    def call():
        inside.set()
        time.sleep(0.2)
        ended.append(True)

    _blas.single_threaded_blas.run(call)


@forks
@pytest.mark.parametrize("other_thread", [limiting_the_blas, in_a_layer_call],
                         ids=lambda other_thread: other_thread.__name__.replace("_", " "))
def test_a_fork_waits_for_the_layer_calls_of_other_threads(rng, other_thread):
    layer = a_layer(rng)
    expected = qk.linear(*layer, bits=8, threads=3)
    before = BLAS_THREADS_AT_START
    inside, ended = threading.Event(), []
    thread = threading.Thread(target=other_thread, args=(inside, ended))
    thread.start()
    inside.wait()
    try:
        right = in_forked_child(lambda: ended == [True] and blas_threads() == before
                                and same_bits(qk.linear(*layer, bits=8, threads=3), expected)
                                and blas_threads() == before)
    finally:
        thread.join()
    assert right and blas_threads() == before


@forks
def test_a_fork_waits_for_no_call_of_its_own_thread():
    # In a process of its own: a fork waiting for such a call would never return.
    script = textwrap.dedent("""
        import os, threading, time
        import numpy as np
        import quantization_kernels as qk
        from quantization_kernels._blas import single_threaded_blas

        def forked_layer_is_right():
            child = os.fork()
            if child == 0:
                os._exit(0 if (qk.linear(*layer, bits=8) == 8).all() else 1)
            return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0

        layer = np.ones((2, 8), np.float32), np.ones((3, 8), np.int8), np.ones(3, np.float32)
        # A thread that forks inside a layer call of its own.
        assert single_threaded_blas.run(forked_layer_is_right)

        # A call nested in another thread's while a fork waits for that thread.
        def nested_call():
            inside.set()
            while single_threaded_blas._forking is None:
                time.sleep(0.001)
            single_threaded_blas.run(lambda: None)

        inside = threading.Event()
        thread = threading.Thread(target=single_threaded_blas.run, args=(nested_call,))
        thread.start()
        inside.wait()
        assert forked_layer_is_right()
        thread.join()
        assert (qk.linear(*layer, bits=8) == 8).all()
        """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


@forks
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "tiles"])
def test_children_forked_while_other_threads_run_layers_run_theirs(rng, fused):
    layer = a_layer(rng)
    with fused_batches(ALWAYS_FUSED if fused else NEVER_FUSED):
        expected = qk.linear(*layer, bits=8, threads=2)
        running = True

        def run_layers():
            while running:
                qk.linear(*layer, bits=8, threads=2)

        others = [threading.Thread(target=run_layers) for _ in range(3)]
        for thread in others:
            thread.start()
        try:
            children = [in_forked_child(lambda: same_bits(qk.linear(*layer, bits=8, threads=2),
                                                          expected), timeout=10)
                        for _ in range(120)]
        finally:
            running = False
            for thread in others:
                thread.join()
    assert all(children)
    assert blas_threads() == BLAS_THREADS_AT_START


INTERRUPT_STORM = textwrap.dedent("""
    import ctypes, os, random, sys, threading, time
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import quantization_kernels as qk
    from references import NEVER_FUSED, blas_threads, fused_batches

    layer = np.ones((40, 64), np.float32), np.ones((30, 64), np.int8), np.ones(30, np.float32)
    before = blas_threads()
    interrupted, running = [0], True

    def layers_interrupted():
        while running:
            try:
                try:
                    qk.linear(*layer, bits=8, threads=2)
                except KeyboardInterrupt:
                    interrupted[0] += 1
            except KeyboardInterrupt:
                pass

    with fused_batches(NEVER_FUSED):
        qk.linear(*layer, bits=8)  # starts the limiter, which no interruption is sent to
        caller = threading.Thread(target=layers_interrupted)
        caller.start()
        interrupt = ctypes.pythonapi.PyThreadState_SetAsyncExc
        # Enough interrupted calls for some to land inside entering or
        # leaving the limit, however busy the machine.
        deadline = time.monotonic() + 30
        while interrupted[0] < 2000 and time.monotonic() < deadline and caller.is_alive():
            interrupt(ctypes.c_ulong(caller.ident), ctypes.py_object(KeyboardInterrupt))
            time.sleep(random.uniform(0, 2e-4))
        running = False
        caller.join()
    assert interrupted[0] >= 200, interrupted
    assert blas_threads() == before, (blas_threads(), before)
    child = os.fork()
    if child == 0:
        os._exit(0 if (qk.linear(*layer, bits=8) == 64).all() else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    """)


@forks
def test_interrupted_layer_calls_leave_the_blas_limit_lifted_and_forks_working():
    subprocess.run([sys.executable, "-c", INTERRUPT_STORM, os.path.dirname(__file__)],
                   check=True, timeout=120)


@pytest.mark.parametrize("kernel, shape, blocks", [
    ("extract_int8_weight_to_float", (4096, 4096), 4),   # 64 MiB out: 16 MiB blocks stream
    ("extract_int8_weight_to_float", (2047, 4096), 1),   # 32 MiB out less a row
    ("extract_int4_weight_to_float", (4096, 2048), 4),
    ("extract_int4_weight_to_float", (512, 2048), 1),    # 8 MiB out: in cache, one thread
    ("extract_int8_weight_to_float", (40, 2**24), 8),    # no more than memory takes
    ("compress_int4_weight", (4096, 4096), 4),           # 8 MiB packed: 2 MiB blocks
    ("compress_int4_weight", (1024, 8192), 2),
    ("compress_int4_weight", (1023, 8192), 1),           # 4 MiB packed less a row
    ("compress_int4_weight", (4096, 8192), 8),           # no more than memory takes
], ids=str)
def test_a_call_takes_as_many_threads_as_pay(kernel, shape, blocks):
    library = recorded_library()
    codes = untouched(shape, np.int8)
    scales = [] if kernel == "compress_int4_weight" else [np.ones(len(codes), np.float32)]
    getattr(library, kernel)(codes, *scales, threads=0)
    assert len(library._functions.calls) == min(blocks, _threads.available_cores())
