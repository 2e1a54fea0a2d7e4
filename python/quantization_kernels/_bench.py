"""The benchmarks of `python3 -m quantization_kernels bench`.

Three tables: the kernels against plain numpy at 4096 x 4096; a sweep of
output sizes with threads=1 against threads=0, beside a memset of the same
bytes on every core (the memory's limit); and 512 MiB outputs against that
memset. Every side writes into preallocated outputs; each figure is the best
of --repeat timed runs after one untimed run. The ratios compare times
measured in the same run, so they hold up on a loaded machine better than
the times.
"""

import ctypes
import time

import numpy as np

from ._threads import available_cores, run_blocks

SIZE = 4096
SWEEP_MIB = (1, 4, 16, 64, 256)
# Large enough that the output streams to memory rather than staying in the
# caches of separate cores.
STREAM_MIB = 512
KERNELS = ("extract_int8_weight_to_float", "extract_int4_weight_to_float",
           "compress_int4_weight")


def numpy_int8(weight, scales, out):
    np.multiply(weight, scales[:, None], out=out)


def numpy_int4(weight, scales, out):
    pairs = out.reshape(len(weight), -1, 2)
    np.multiply(weight >> 4, scales[:, None], out=pairs[..., 0])
    np.multiply((weight << 4) >> 4, scales[:, None], out=pairs[..., 1])


def numpy_pack(codes, out):
    np.left_shift(codes[:, 0::2], 4, out=out)
    np.bitwise_or(out, codes[:, 1::2] & 0x0F, out=out)


NUMPY_FORMS = {"extract_int8_weight_to_float": numpy_int8,
               "extract_int4_weight_to_float": numpy_int4,
               "compress_int4_weight": numpy_pack}


def best_times(actions, repeat):
    """The best time of each action over `repeat` rounds that run every action
    once, in turn, so that a change of load weighs on all of them alike."""
    for action in actions:
        action()
    best = [float("inf")] * len(actions)
    for _ in range(repeat):
        for index, action in enumerate(actions):
            start = time.perf_counter()
            action()
            best[index] = min(best[index], time.perf_counter() - start)
    return best


# What the memset reference writes: not zero, which some machines write by a
# faster path (two to three times faster on the one the figures of
# docs/speed.md come from) that nothing writing other bytes can reach.
MEMSET_BYTE = 0x3F


def parallel_memset(out, threads):
    row_bytes = out.strides[0]

    def fill(start, stop):
        ctypes.memset(out[start:stop].ctypes.data, MEMSET_BYTE, (stop - start) * row_bytes)

    run_blocks(fill, len(out), threads)


class Case:
    """One kernel's inputs and output for an output of `rows` rows of
    `output_bytes` bytes in all, and the calls that fill it."""

    def __init__(self, library, kernel, rows, output_bytes, rng):
        self.kernel = kernel
        row_bytes = output_bytes // rows
        if kernel == "compress_int4_weight":
            self.inputs = (rng.integers(-8, 8, (rows, 2 * row_bytes), dtype=np.int8),)
            self.out = np.empty((rows, row_bytes), np.int8)
        else:
            codes_per_row = row_bytes // 4 // (2 if "int4" in kernel else 1)
            self.inputs = (rng.integers(-128, 128, (rows, codes_per_row), dtype=np.int8),
                           rng.uniform(-2, 2, rows).astype(np.float32))
            self.out = np.empty((rows, row_bytes // 4), np.float32)
        self._function = getattr(library, kernel)

    def run(self, threads):
        self._function(*self.inputs, self.out, threads=threads)

    def run_numpy(self, out):
        NUMPY_FORMS[self.kernel](*self.inputs, out)


def bench_against_numpy(library, repeat, cores, rng):
    print(f"{SIZE} x {SIZE} float outputs, {SIZE} x {SIZE} codes packed; best of {repeat}; "
          f"threads=0 is up to {cores} threads. Each ratio is numpy's time divided by the "
          f"kernel's: above 1 the kernel is faster.")
    print(f"{'kernel':30} {'numpy ms':>9} {'threads=1 ms':>13} {'numpy/t1':>9} "
          f"{'threads=0 ms':>13} {'numpy/t0':>9}")
    for kernel in KERNELS:
        output_bytes = SIZE * SIZE // 2 if kernel == "compress_int4_weight" else 4 * SIZE * SIZE
        case = Case(library, kernel, SIZE, output_bytes, rng)
        expected = np.empty_like(case.out)
        case.run(1)
        case.run_numpy(expected)
        if not np.array_equal(case.out.view(np.uint8), expected.view(np.uint8)):
            raise SystemExit(f"{kernel}: the library and numpy disagree")
        numpy_seconds, one_thread, all_cores = best_times(
            [lambda: case.run_numpy(expected), lambda: case.run(1), lambda: case.run(0)], repeat)
        print(f"{kernel:30} {numpy_seconds * 1e3:9.2f} {one_thread * 1e3:13.2f} "
              f"{numpy_seconds / one_thread:8.1f}x {all_cores * 1e3:13.2f} "
              f"{numpy_seconds / all_cores:8.1f}x")


def bench_sweep(library, repeat, cores, rng):
    print(f"\nOutputs of 1 to {SWEEP_MIB[-1]} MiB, {SIZE} rows; best of {repeat}. "
          f"t1/t0 is the threads=1 time divided by the threads=0 time (above 1: threads=0 "
          f"is faster); memset/t0 is the faster memset of the output's bytes, on 1 or on "
          f"{cores} threads, divided by the threads=0 time (1: as fast as only writing).")
    print(f"{'kernel':30} {'output':>8} {'threads=1 ms':>13} {'threads=0 ms':>13} "
          f"{'t1/t0':>7} {'memset ms':>10} {'memset/t0':>10}")
    for kernel in KERNELS:
        for mib in SWEEP_MIB:
            case = Case(library, kernel, SIZE, mib << 20, rng)
            one_thread, all_cores = best_times([lambda: case.run(1), lambda: case.run(0)], repeat)
            # Apart: a memset's stores would push the output out of the caches.
            memset_seconds = min(best_times([lambda: parallel_memset(case.out, 1),
                                             lambda: parallel_memset(case.out, cores)], repeat))
            print(f"{kernel:30} {mib:4} MiB {one_thread * 1e3:13.3f} {all_cores * 1e3:13.3f} "
                  f"{one_thread / all_cores:6.2f}x {memset_seconds * 1e3:10.3f} "
                  f"{memset_seconds / all_cores:9.2f}x")


def bench_against_memset(library, repeat, cores, rng):
    rows = 8192
    floats = np.empty((rows, (STREAM_MIB << 20) // 4 // rows), np.float32)
    gigabytes = floats.nbytes / 1e9
    cases = [Case(library, kernel, rows, floats.nbytes, rng) for kernel in KERNELS[:2]]
    memset_seconds, *kernel_seconds = best_times(
        [lambda: parallel_memset(floats, cores)] + [lambda case=case: case.run(0) for case in cases],
        repeat)
    print(f"\n{STREAM_MIB} MiB of floats on {cores} threads: memset {memset_seconds * 1e3:.1f} ms, "
          f"{gigabytes / memset_seconds:.1f} GB/s. memset/kernel is the memset's time divided "
          f"by the kernel's at threads=0.")
    for kernel, seconds in zip(KERNELS, kernel_seconds):
        print(f"{kernel:30} {seconds * 1e3:7.1f} ms, {gigabytes / seconds:5.1f} GB/s written, "
              f"memset/kernel {memset_seconds / seconds:.2f}x")


def run(library, repeat):
    """Prints every benchmark for `library`, each figure the best of `repeat` runs."""
    cores = available_cores()
    rng = np.random.default_rng(0)
    print(f"library: {library.path} (variant: {library.variant or 'given by path'})")
    bench_against_numpy(library, repeat, cores, rng)
    bench_sweep(library, repeat, cores, rng)
    bench_against_memset(library, repeat, cores, rng)
