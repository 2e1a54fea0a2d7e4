"""Independent numpy references of the three kernels, arrays to feed them, a
stand-in for the library that records its calls, and the C library's
floating-point environment."""

import contextlib
import ctypes
import mmap
import platform
import struct
import sys

import numpy as np

import quantization_kernels as qk


X86_64 = platform.machine().lower() in ("x86_64", "amd64")
LINUX_X86_64 = X86_64 and sys.platform.startswith("linux")
C_LIBRARY = ctypes.CDLL(None) if sys.platform != "win32" else ctypes.CDLL("ucrtbase")
# <fenv.h> rounding modes: x86-64 and aarch64 code them differently.
ROUNDING_MODES = ({"upward": 0x800, "downward": 0x400, "toward zero": 0xC00} if X86_64 else
                  {"upward": 0x400000, "downward": 0x800000, "toward zero": 0xC00000})
# MXCSR flush-to-zero and denormals-are-zero, and where glibc's x86-64 fenv_t holds MXCSR.
FLUSH_TO_ZERO, DENORMALS_ARE_ZERO = 0x8000, 0x0040
MXCSR_OFFSET = 28


def set_mxcsr_bits(bits):
    current = ctypes.create_string_buffer(256)
    C_LIBRARY.fegetenv(current)
    mxcsr, = struct.unpack_from("<I", current, MXCSR_OFFSET)
    struct.pack_into("<I", current, MXCSR_OFFSET, mxcsr | bits)
    assert C_LIBRARY.fesetenv(current) == 0


def packed_reference(codes):
    nibbles = codes.view(np.uint8) & 0x0F
    return ((nibbles[:, 0::2] << 4) | nibbles[:, 1::2]).view(np.int8)


def int8_reference(weight, scales):
    with np.errstate(all="ignore"):
        return weight.astype(np.float32) * scales[:, None]


def int4_reference(weight, scales):
    nibbles = weight.view(np.uint8)
    codes = np.stack([nibbles >> 4, nibbles & 0x0F], axis=-1).astype(np.int8)
    codes = (codes ^ 8) - 8
    with np.errstate(all="ignore"):
        return codes.reshape(len(weight), 2 * weight.shape[1]).astype(np.float32) * scales[:, None]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


def random_scales(n, rng):
    scales = rng.uniform(-4, 4, n).astype(np.float32)
    specials = np.array([-0.0, np.inf, -np.inf, np.nan, 1e-45, 3e38], np.float32)
    scales[: min(n, len(specials))] = specials[: min(n, len(specials))]
    return scales


def untouched(shape, dtype):
    """A writeable C-contiguous array whose pages are never touched here."""
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    memory = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
                       | getattr(mmap, "MAP_NORESERVE", 0))
    return np.frombuffer(memory, dtype).reshape(shape)


class RecordedCalls:
    """Stands in for the loaded library and records each call's arguments."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def record(*arguments):
            self.calls.append(tuple(ctypes.cast(a, ctypes.c_void_p).value
                                    if isinstance(a, ctypes._Pointer) else a
                                    for a in arguments))
        return record


def recorded_library():
    library = qk.Library()
    library._functions = RecordedCalls()
    return library


def blas_threads():
    """The thread count of each BLAS loaded, as threadpoolctl reads it."""
    from threadpoolctl import threadpool_info
    return [library["num_threads"] for library in threadpool_info()
            if library["user_api"] == "blas"]


# Before any layer call of the suite: a BLAS limit that a test leaves behind
# shows against these in every later test, whatever the order.
BLAS_THREADS_AT_START = blas_threads()


def layer_library():
    """The layer library beside the library file under test, which every
    build tree builds: missing, it is an error, not a skip."""
    from quantization_kernels import _linear
    return _linear.linear_library(qk.Library().path)


ALWAYS_FUSED, NEVER_FUSED = (0, 2**40), (1, 0)


@contextlib.contextmanager
def fused_batches(batches):
    """The layer library's fused batches for both bits set for a while."""
    layer = layer_library()
    saved = {bits: layer.fused_batches(bits) for bits in (4, 8)}
    for bits in saved:
        layer.set_fused_batches(bits, *batches)
    try:
        yield
    finally:
        for bits, batches_before in saved.items():
            layer.set_fused_batches(bits, *batches_before)
