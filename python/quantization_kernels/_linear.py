"""The quantized linear layer: x @ W.T + bias for int8 or packed int4 weights,
computed by the layer library beside the loaded library file, which chooses
for each call between its fused kernels and its tiles multiplied with the
BLAS that numpy uses (see Library.linear)."""

import ctypes
import functools
import numbers

import numpy as np

from ._blas import find_cblas_products, single_threaded_blas
from ._checks import (CODES, FLOAT32, INT8, as_array, like_input, output, require_activations,
                      require_ndim, require_row_length, require_row_width)
from ._library_files import linear_library_path, linear_statuses, open_linear_library
from ._threads import thread_count

def linear(library_path, x, weight, scale_list, bias, bits, out, threads, activations):
    """x @ W.T + bias into `out` (new if None) by the layer library of the
    library file at `library_path`; see Library.linear."""
    return linear_library(library_path).linear(x, weight, scale_list, bias, bits, out, threads,
                                               activations)


@functools.cache
def linear_library(library_path):
    """The layer library beside the library file at `library_path`; OSError
    where it does not load."""
    path = linear_library_path(library_path)
    try:
        return LinearLibrary(open_linear_library(path), linear_statuses(path))
    except (OSError, AttributeError) as error:
        raise OSError(f"the layer library {path}, which computes the quantized linear "
                      f"layer, does not load ({error}): build it beside the library file "
                      f"(make build) or reinstall the package") from None


class LinearLibrary:
    """An opened layer library, given numpy's BLAS where it has the C
    interface (else every batch takes the fused kernels), and its result
    codes by name."""

    def __init__(self, functions, statuses):
        self._functions = functions
        self._multiply = functions.qk_linear
        self._multiply_int8_activations = functions.qk_linear_int8_activations
        self._uses_blas = functions.qk_linear_uses_blas
        self._errors = {statuses["OUT_OF_MEMORY"]: MemoryError}
        cblas = find_cblas_products()
        self.has_blas = cblas is not None
        if self.has_blas:
            use_blas = (functions.qk_linear_use_blas64 if cblas.integer_bits == 64
                        else functions.qk_linear_use_blas32)
            self._check(use_blas(cblas.matrix_product, cblas.matrix_vector_product))

    def fused_batches(self, bits):
        """(smallest, largest): the batches of `bits` codes that the fused
        kernels take while there is a BLAS (none where smallest > largest)."""
        smallest, largest = ctypes.c_int64(), ctypes.c_int64()
        self._check(self._functions.qk_linear_fused_batches(bits, ctypes.byref(smallest),
                                                            ctypes.byref(largest)))
        return smallest.value, largest.value

    def set_fused_batches(self, bits, smallest, largest):
        """Sets those batches."""
        self._check(self._functions.qk_linear_set_fused_batches(bits, smallest, largest))

    def linear(self, x, weight, scale_list, bias, bits, out, threads, activations="float32"):
        """x @ W.T + bias into `out` (new if None), the arguments checked here."""
        require_activations(activations)
        given_x, given_out = x, out
        x, weight, scale_list, bias, out, batch, n, k, count = _checked(
            x, weight, scale_list, bias, bits, out, threads)
        multiply = self.multiply if activations == "float32" else self.multiply_int8_activations
        multiply(_address(x), _address(weight), _address(scale_list),
                      None if bias is None else _address(bias), _address(out),
                      batch, n, k, bits, count)
        return given_out if given_out is not None else like_input(out, given_x)

    def multiply(self, x, weight, scale_list, bias, out, batch, n, k, bits, threads):
        """out = x @ W.T + bias for the addresses of checked, contiguous
        buffers, the BLAS held to one thread where the call takes it."""
        if self._uses_blas(batch, n, k, bits):
            status = single_threaded_blas.run(self._multiply, x, weight, scale_list, bias, out,
                                              batch, n, k, bits, threads)
        else:
            status = self._multiply(x, weight, scale_list, bias, out, batch, n, k, bits, threads)
        if status:
            self._check(status)

    def multiply_int8_activations(self, x, weight, scale_list, bias, out, batch, n, k, bits,
                                  threads):
        """multiply() with x rounded to int8, always on the fused kernels."""
        status = self._multiply_int8_activations(x, weight, scale_list, bias, out, batch, n, k,
                                                 bits, threads)
        if status:
            self._check(status)

    def read(self, array, threads):
        """Reads the bytes of contiguous `array` once on `threads` threads."""
        return self._functions.qk_linear_read(array.ctypes.data, array.nbytes, threads)

    def _check(self, status):
        if status:
            message = self._functions.qk_linear_status_message(status).decode()
            raise self._errors.get(status, ValueError)(message)


def _address(array):
    """The address of contiguous `array`'s data: by a ctypes view of its
    buffer, less than half the cost of array.ctypes.data, which builds a
    Python object, where the buffer is writeable and not empty."""
    try:
        return ctypes.addressof(_BYTE.from_buffer(array))
    except (TypeError, ValueError):
        return array.ctypes.data


_BYTE = ctypes.c_char


def _checked(x, weight, scale_list, bias, bits, out, threads):
    """The checked arguments, every array C-contiguous (out new if None),
    the batch, n, k and the thread count."""
    require_bits(bits)
    x = as_array("x", x, FLOAT32)
    weight = as_array("weight", weight, INT8 if bits == 8 else CODES)
    scale_list = as_array("scale_list", scale_list, FLOAT32)
    bias = as_array("bias", bias, FLOAT32, optional=True)
    out = as_array("out", out, FLOAT32, optional=True, written=True)
    count = thread_count(threads)
    if x.ndim not in (1, 2):
        raise ValueError(f"x must have 1 or 2 dimensions, not {x.ndim}")
    require_ndim("weight", weight, 2)
    n, stored = weight.shape
    require_row_length("a weight row", stored)
    k = stored * (2 if bits == 4 else 1)
    require_row_width(x.shape[-1], k, bits)
    for name, vector in (("scale_list", scale_list), ("bias", bias)):
        if vector is not None and vector.shape != (n,):
            raise ValueError(f"{name} has shape {vector.shape}, weight has {n} rows")
    # The layer library refuses an out that overlaps an input, itself.
    out = output(out, np.float32, x.shape[:-1] + (n,), ())
    bias = None if bias is None else _contiguous(bias)
    return (_contiguous(x), _contiguous(weight), _contiguous(scale_list), bias, out,
            len(x) if x.ndim == 2 else 1, n, k, count)


def _contiguous(array):
    # The flag first: np.ascontiguousarray costs several times as much even
    # when it has nothing to copy, at every call.
    return array if array.flags.c_contiguous else np.ascontiguousarray(array)


def require_bits(bits):
    """`bits` is the integer 4 or 8."""
    if type(bits) is int and bits in (4, 8):
        return
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
        raise TypeError(f"bits must be the integer 4 or 8, not {bits!r}")
    if bits not in (4, 8):
        raise ValueError(f"bits must be 4 or 8, not {bits}")
