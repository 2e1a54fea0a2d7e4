"""Worker threads for the wrappers: how many, and running blocks of rows on them.

    count = thread_count(threads)          # checks a `threads` argument
    run_blocks(work, rows, count)          # work(start, stop) on each block

Worker threads are kept between calls: starting them costs as much as
converting megabytes.
"""

import operator
import os
import threading
from concurrent.futures import ThreadPoolExecutor


def available_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def thread_count(threads):
    """The number of threads that a `threads` argument asks for: 0 means one
    per available core."""
    count = operator.index(threads)
    if count < 0:
        raise ValueError(f"threads must be 0 or more, not {count}")
    return count or available_cores()


def run_blocks(work, rows, threads):
    """Calls work(start, stop) on up to `threads` contiguous blocks that cover
    rows [0, rows) in order, all at once, and returns when every one is done."""
    parts = max(1, min(threads, rows))
    if parts == 1:
        work(0, rows)
        return
    bounds = [rows * part // parts for part in range(parts + 1)]
    list(_thread_pool(parts).map(work, bounds[:-1], bounds[1:]))


# A call wanting more threads than the pool has gets a new pool; the old one's
# threads end when the calls still using it are done.
_pool_lock = threading.Lock()
_pool = (0, None)


def _thread_pool(threads):
    global _pool
    with _pool_lock:
        if _pool[0] < threads:
            _pool = (threads, ThreadPoolExecutor(threads, "quantization_kernels"))
        return _pool[1]


def _forget_thread_pool():
    """A forked child has none of its parent's threads."""
    global _pool, _pool_lock
    _pool_lock = threading.Lock()
    _pool = (0, None)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_thread_pool)
