"""The benchmarks of `python3 -m quantization_kernels bench`: the kernels against plain numpy.

Both sides write into preallocated outputs; each figure is the best of
--repeat timed runs after one untimed run. The ratios compare times measured
in the same run, so they hold up on a loaded machine better than the times.
"""

import ctypes
import time

import numpy as np

from ._threads import available_cores, run_blocks

SIZE = 4096
# Large enough that the output streams to memory rather than staying in the
# caches of separate cores.
STREAM_BYTES = 512 << 20


def numpy_int8(weight, scales, out):
    np.multiply(weight, scales[:, None], out=out)


def numpy_int4(weight, scales, out):
    pairs = out.reshape(len(weight), -1, 2)
    np.multiply(weight >> 4, scales[:, None], out=pairs[..., 0])
    np.multiply((weight << 4) >> 4, scales[:, None], out=pairs[..., 1])


def numpy_pack(codes, out):
    np.left_shift(codes[:, 0::2], 4, out=out)
    np.bitwise_or(out, codes[:, 1::2] & 0x0F, out=out)


def best_time(action, repeat):
    action()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def parallel_memset(out, threads):
    row_bytes = out.strides[0]

    def clear(start, stop):
        ctypes.memset(out[start:stop].ctypes.data, 0, (stop - start) * row_bytes)

    run_blocks(clear, len(out), threads)


def inputs(rows, weight_columns, rng):
    weight = rng.integers(-128, 128, (rows, weight_columns), dtype=np.int8)
    scales = rng.uniform(-2, 2, rows).astype(np.float32)
    return weight, scales


def bench_against_numpy(library, repeat, cores, rng):
    int8_weight, scales = inputs(SIZE, SIZE, rng)
    int4_weight, _ = inputs(SIZE, SIZE // 2, rng)
    codes = rng.integers(-8, 8, (SIZE, SIZE), dtype=np.int8)
    floats = np.empty((SIZE, SIZE), np.float32)
    expected_floats = np.empty_like(floats)
    packed = np.empty((SIZE, SIZE // 2), np.int8)
    expected_packed = np.empty_like(packed)
    cases = [
        ("extract_int8_weight_to_float",
         lambda: numpy_int8(int8_weight, scales, expected_floats),
         lambda k: library.extract_int8_weight_to_float(int8_weight, scales, floats, threads=k),
         floats, expected_floats),
        ("extract_int4_weight_to_float",
         lambda: numpy_int4(int4_weight, scales, expected_floats),
         lambda k: library.extract_int4_weight_to_float(int4_weight, scales, floats, threads=k),
         floats, expected_floats),
        ("compress_int4_weight",
         lambda: numpy_pack(codes, expected_packed),
         lambda k: library.compress_int4_weight(codes, packed, threads=k),
         packed, expected_packed),
    ]
    print(f"{SIZE} x {SIZE} outputs of floats, {SIZE} x {SIZE} codes packed; "
          f"best of {repeat}; threads=0 is {cores} threads")
    print(f"{'kernel':30} {'numpy ms':>9} {'threads=1 ms':>13} {'ratio':>7} "
          f"{'threads=0 ms':>13} {'ratio':>7}")
    for name, with_numpy, with_kernel, result, expected in cases:
        numpy_seconds = best_time(with_numpy, repeat)
        one_thread = best_time(lambda: with_kernel(1), repeat)
        if not np.array_equal(result.view(np.uint8), expected.view(np.uint8)):
            raise SystemExit(f"{name}: the library and numpy disagree")
        all_cores = best_time(lambda: with_kernel(0), repeat)
        print(f"{name:30} {numpy_seconds * 1e3:9.2f} {one_thread * 1e3:13.2f} "
              f"{numpy_seconds / one_thread:6.1f}x {all_cores * 1e3:13.2f} "
              f"{numpy_seconds / all_cores:6.1f}x")


def bench_against_memset(library, repeat, cores, rng):
    rows = 8192
    columns = STREAM_BYTES // 4 // rows
    int8_weight, scales = inputs(rows, columns, rng)
    int4_weight, _ = inputs(rows, columns // 2, rng)
    floats = np.empty((rows, columns), np.float32)
    memset_seconds = best_time(lambda: parallel_memset(floats, cores), repeat)
    gigabytes = floats.nbytes / 1e9
    print(f"\n{floats.nbytes >> 20} MiB of floats on {cores} threads (threads=0): "
          f"memset {memset_seconds * 1e3:.1f} ms, {gigabytes / memset_seconds:.1f} GB/s")
    cases = [
        ("extract_int8_weight_to_float",
         lambda: library.extract_int8_weight_to_float(int8_weight, scales, floats, threads=0)),
        ("extract_int4_weight_to_float",
         lambda: library.extract_int4_weight_to_float(int4_weight, scales, floats, threads=0)),
    ]
    for name, with_kernel in cases:
        seconds = best_time(with_kernel, repeat)
        print(f"{name:30} {seconds * 1e3:7.1f} ms, {gigabytes / seconds:5.1f} GB/s written, "
              f"{memset_seconds / seconds:.2f}x of memset")


def run(library, repeat):
    """Prints every benchmark for `library`, each figure the best of `repeat` runs."""
    cores = available_cores()
    rng = np.random.default_rng(0)
    print(f"library: {library.path}")
    bench_against_numpy(library, repeat, cores, rng)
    bench_against_memset(library, repeat, cores, rng)
