import ctypes
import threading

import numpy as np
import pytest

from quantization_kernels import _library, _threads
from references import C_LIBRARY


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def small_blocks(monkeypatch):
    """Splits even the smallest matrices across threads, one row per block
    at least, so that small tests go through the threaded paths."""
    monkeypatch.setattr(_library, "EXTRACTION_MIN_BLOCK_BYTES", 1)
    monkeypatch.setattr(_library.Library, "streaming_min_bytes", 1)
    monkeypatch.setattr(_library, "PACKING_MIN_BLOCK_BYTES", 1)


@pytest.fixture
def environment():
    """The calling thread's floating-point environment, put back afterwards."""
    saved = ctypes.create_string_buffer(256)
    assert C_LIBRARY.fegetenv(saved) == 0
    yield
    C_LIBRARY.fesetenv(saved)


@pytest.fixture
def workers_take_part(monkeypatch):
    """Each task of a call on Python threads waits to start until every
    thread the call enlists has started one: alone, the calling thread often
    ends a small call before a worker wakes, and a test of what workers do
    would pass without them."""
    enlist = _threads._Pool.enlist

    def enlist_all_at_once(pool, call, workers):
        wanted = 1 + min(workers, _threads.available_cores() - 1)
        started = set()
        all_started = threading.Condition()
        work = call.work

        def work_once_all_have_started(task, thread):
            with all_started:
                started.add(threading.get_ident())
                all_started.notify_all()
                if not all_started.wait_for(lambda: len(started) >= wanted, timeout=10):
                    raise AssertionError(f"{len(started)} of {wanted} threads took part")
            work(task, thread)

        call.work = work_once_all_have_started
        enlist(pool, call, workers)

    monkeypatch.setattr(_threads._Pool, "enlist", enlist_all_at_once)
