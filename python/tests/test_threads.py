"""Host threads: the caller's floating-point environment in every block, no
block running once a call has returned or raised, how many threads a call
takes and how many workers are kept."""

import signal
import threading
import time

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _threads
from references import (C_LIBRARY, DENORMALS_ARE_ZERO, FLUSH_TO_ZERO, LINUX_X86_64,
                        ROUNDING_MODES, int4_reference, int8_reference, recorded_library,
                        same_bits, set_mxcsr_bits, untouched)


def conversions(weight, scales, threads):
    return (qk.extract_int8_weight_to_float(weight, scales, threads=threads),
            qk.extract_int4_weight_to_float(weight, scales, threads=threads))


def assert_same_conversions(first, second):
    assert all(same_bits(a, b) for a, b in zip(first, second))


@pytest.mark.usefixtures("small_blocks", "environment")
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


@pytest.mark.skipif(not LINUX_X86_64, reason="MXCSR in glibc's x86-64 fenv_t")
@pytest.mark.usefixtures("small_blocks", "environment")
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


def test_a_failing_block_stops_the_call_after_the_running_ones(rng):
    finished = []

    def work(start, stop):
        if start == 0:
            raise ZeroDivisionError("block 0")
        time.sleep(0.1)
        finished.append(start)

    with pytest.raises(ZeroDivisionError, match="block 0"):
        _threads.run_blocks(work, 8, 8)
    count = len(finished)
    time.sleep(0.2)
    assert len(finished) == count


def test_blocks_of_workers_that_cannot_start_run_on_the_others(monkeypatch):
    monkeypatch.setattr(_threads, "_pool", _threads._Pool())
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


def test_threads_are_capped_at_the_cores_and_so_are_the_workers_kept(monkeypatch):
    monkeypatch.setattr(_threads, "_pool", _threads._Pool())
    cores = _threads.available_cores()
    assert _threads.thread_count(10**9) == _threads.thread_count(0) == cores
    rows = np.zeros(20000, bool)

    def work(start, stop):
        rows[start:stop] = True

    before = set(threading.enumerate())
    for _ in range(3):
        _threads.run_blocks(work, len(rows), _threads.thread_count(10**9))
    assert rows.all()
    assert len(set(threading.enumerate()) - before) == _threads._pool._workers == cores - 1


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
