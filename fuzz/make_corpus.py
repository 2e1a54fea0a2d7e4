#!/usr/bin/python3
"""Writes the seed corpus: a handful of inputs per fuzzer, each one case the
fuzzer should start from (sizes at the block boundaries, failed size tests,
in-place and overlapping placements, special scales, rounding modes; for
the layer, refused calls, both ways and thread counts).

The input formats are the ones described at the top of fuzz_kernel.cpp and
fuzz_linear.cpp. Run from anywhere; the files land in fuzz/corpus/<kernel>/
and fuzz/corpus/linear/.
"""

import math
import os
import random
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def special_scale_count():
    """The length of kSpecialScaleBits in tests/reference.h, which the fuzzer
    indexes with a scale's first byte."""
    with open(os.path.join(HERE, "..", "tests", "reference.h")) as header:
        text = header.read()
    table = re.search(r"kSpecialScaleBits\[\] = \{(.*?)\};", text, re.S).group(1)
    return len(re.findall(r"0x[0-9A-Fa-f]{8}", table))


SPECIALS = list(range(special_scale_count()))

TO_NEAREST, UPWARD, DOWNWARD, TOWARD_ZERO = 0, 1, 2, 3
FLUSH_TO_ZERO, DENORMALS_ARE_ZERO = 4, 8
FLUSH_END = 16  # a buffer's misalignment byte: flush against the guard page


def scale_bytes(scale):
    """A special scale by its index, any other float as 0xFF and its bytes."""
    if isinstance(scale, int):
        return bytes([scale])
    return b"\xff" + struct.pack("<f", scale)


def shared_delta(start, other_bytes, unit):
    """The raw delta that puts the shared input `start` bytes after out."""
    return (start + other_bytes + unit) // unit


def case(n, m, codes, scales=(), settings=TO_NEAREST, fill=0, placement=0, delta=0,
         weight=0, scale_list=0, out=0):
    header = struct.pack("<iiBBBhBBB", n, m, settings, fill, placement, delta, weight,
                         scale_list, out)
    return header + b"".join(scale_bytes(s) for s in scales) + bytes(b & 0xFF for b in codes)


def linear_case(batch, n, k, bits=8, threads=1, nulls=0, placement=0, delta=0, blas=0,
                settings=TO_NEAREST, seed=0):
    """A call of qk_linear with random data for every buffer its sizes give."""
    header = struct.pack("<hhhBbBBhBB", batch, n, k, 1 if bits == 4 else bits, threads, nulls,
                         placement, delta, blas, settings)
    rng = random.Random(seed)
    floats = abs(batch * k) + 2 * abs(n)
    data = b"".join(struct.pack("<f", rng.uniform(-2, 2)) for _ in range(floats))
    row_bytes = abs(k // 2 if bits == 4 else k)
    return header + data + bytes(random_codes(abs(n) * row_bytes, seed))


def random_codes(count, seed):
    rng = random.Random(seed)
    return [rng.randrange(256) for _ in range(count)]


def cases():
    twelve = list(range(1, 13))
    seventeen = list(range(0xF8, 0x100)) + list(range(8)) + list(range(0xF8, 0x100)) + \
        list(range(8)) + [0xF8, 0xF9]
    yield "compress_int4", "sizes-zero", case(0, 0, [])
    yield "compress_int4", "one-size-negative", case(-1, 5, [])
    yield "compress_int4", "both-sizes-negative", case(-2, -3, twelve)
    yield "compress_int4", "seventeen-pairs", case(1, 17, seventeen, weight=3, out=FLUSH_END)
    yield "compress_int4", "in-place-16", case(1, 16, range(32), placement=1, delta=0)
    yield "compress_int4", "out-two-below", case(1, 2, [1, 2, 3, 4], placement=1,
                                                   delta=shared_delta(2, 4, 1))
    yield "compress_int4", "out-above-inside", case(4, 10, random_codes(80, 1), placement=1,
                                                      delta=shared_delta(-10, 80, 1))
    yield "compress_int4", "long-flush-end", case(3, 333, random_codes(1998, 2),
                                                    weight=FLUSH_END | 5, out=FLUSH_END)

    for kernel, per_code in (("extract_int8", 1), ("extract_int4", 2)):
        floats = 4 * per_code
        yield kernel, "sizes-zero", case(0, 0, [])
        yield kernel, "m-negative", case(4, -5, [])
        yield kernel, "both-sizes-negative", case(-2, -3, [])
        yield kernel, "two-rows", case(2, 3, [0x01, 0xFE, 0x7F, 0x00, 0x80, 0x03], [0.5, -0.25],
                                       fill=0xFF)
        yield kernel, "every-unusual-scale", case(16, 40, random_codes(640, 3), SPECIALS,
                                                  settings=UPWARD, weight=7, scale_list=4,
                                                  out=12)
        yield kernel, "subnormals-flushed", case(4, 33, random_codes(132, 4),
                                                 [2, 3, 4, float.fromhex("0x1p-140")], fill=0x7F,
                                                 settings=DOWNWARD | FLUSH_TO_ZERO |
                                                 DENORMALS_ARE_ZERO, out=FLUSH_END)
        yield kernel, "inexact-toward-zero", case(3, 64, random_codes(192, 5),
                                                  [math.pi, -1 / 3, 1e-3],
                                                  settings=TOWARD_ZERO, weight=FLUSH_END | 1,
                                                  scale_list=FLUSH_END, out=FLUSH_END)
        yield kernel, "weight-right-after-out", case(2, 24, random_codes(48, 6), [1.5, -2.0],
                                                     placement=1,
                                                     delta=shared_delta(48 * per_code * 4, 48,
                                                                        1))
        yield kernel, "out-over-weight", case(2, 32, random_codes(64, 7), [1.0, 3.0],
                                              placement=1, delta=shared_delta(17, 64, 1))
        yield kernel, "out-over-scales", case(3, 24, random_codes(72, 8), [0.5, 2.0, -1.0],
                                              placement=2,
                                              delta=shared_delta(24 * floats, 12, 4))
    yield "extract_int4", "every-nibble-form", case(6, 1, [0x00, 0x80, 0x7F, 0x08, 0xF7, 0xFF],
                                                    [12, 0.5, -0.25, 12, 0.5, -0.25])


def linear_cases():
    yield "sizes-zero", linear_case(0, 0, 0)
    yield "n-negative", linear_case(2, -3, 16)
    yield "odd-int4-k", linear_case(1, 4, 15, bits=4)
    yield "bits-5", linear_case(1, 4, 16, bits=5)
    yield "threads-negative", linear_case(1, 4, 16, threads=-1)
    yield "null-out", linear_case(2, 4, 16, nulls=16)
    yield "no-bias", linear_case(2, 5, 16, nulls=32, seed=1)
    yield "out-over-weight", linear_case(2, 4, 16, placement=2, delta=9, seed=2)
    yield "out-over-x", linear_case(3, 4, 8, placement=1, delta=30, seed=3)
    yield "rows-of-no-codes", linear_case(2, 6, 0, threads=3)
    yield "fused-on-eight-threads", linear_case(3, 61, 300, threads=8, seed=4)
    yield "int4-fused-upward", linear_case(2, 33, 222, bits=4, threads=5, settings=UPWARD, seed=5)
    yield "tiles-32-bit", linear_case(2, 20, 64, threads=4, blas=1, seed=6)
    yield "tiles-64-bit-one-row", linear_case(1, 12, 100, bits=4, threads=3, blas=2, seed=7)
    yield "fused-batch-with-blas", linear_case(2, 40, 48, threads=0, blas=1 | (4 << 4),
                                               settings=DOWNWARD | FLUSH_TO_ZERO, seed=8)


def main():
    every_case = list(cases()) + [("linear", name, data) for name, data in linear_cases()]
    for kernel, name, data in every_case:
        folder = os.path.join(HERE, "corpus", kernel)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
