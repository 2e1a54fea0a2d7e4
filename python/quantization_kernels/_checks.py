"""Argument checks shared by every wrapper of the package.

Each check raises before anything is written: TypeError for a value of the
wrong kind or dtype, ValueError for wrong dimensions, shapes or an unusable
`out`.

Arrays are numpy arrays, CPU torch tensors, or other objects that expose their
memory through DLPack or the numpy array interface; `as_array` gives the
numpy view of any of them without a copy, and `like_input` turns a numpy
result back into the kind of array the caller passed. torch is imported only
by callers that pass a tensor.
"""

import sys

import numpy as np

# The library's sizes are 32-bit signed: one call takes at most this many rows
# of at most this many bytes, and packing and int8 extraction at most this
# many elements (n*m) in all.
INT32_MAX = 2**31 - 1

CODES = (np.dtype(np.int8), np.dtype(np.uint8))
INT8 = (np.dtype(np.int8),)
FLOAT32 = (np.dtype(np.float32),)


def _torch_tensor_type():
    torch = sys.modules.get("torch")
    return getattr(torch, "Tensor", None)


def is_tensor(value):
    tensor_type = _torch_tensor_type()
    return tensor_type is not None and isinstance(value, tensor_type)


def require_array(name, value, dtypes, optional=False):
    """`value` is a numpy array of one of `dtypes` (or None, if `optional`).

    Nothing is converted: another dtype would give other results (and a copy
    at every call), so it is a TypeError saying how to convert once.
    """
    if optional and value is None:
        return
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy array or a CPU torch tensor, "
                        f"not {type(value).__name__}")
    if value.dtype not in dtypes:
        raise TypeError(_dtype_message(name, value, value.dtype, dtypes))


def as_array(name, value, dtypes, optional=False, written=False):
    """The numpy view of `value`, an array of one of `dtypes` (or None, if
    `optional`) of any kind that the package takes, sharing its memory. An
    array that is `written` must be one that shares memory for certain: an
    object offering only `__array__` may hand out a copy, and the results
    would be lost in it.
    """
    if optional and value is None:
        return None
    # numpy arrays first, and without the other kinds' look-ups: a linear
    # layer checks five arrays per call, and a token makes dozens of calls.
    if type(value) is np.ndarray:
        require_array(name, value, dtypes)
        return value
    if is_tensor(value):
        return _tensor_view(name, value, dtypes)
    interfaces = ("__array_interface__", "__array_struct__") + (() if written else ("__array__",))
    if hasattr(value, "__dlpack__") and not isinstance(value, np.ndarray):
        value = np.from_dlpack(value)
    elif any(hasattr(value, interface) for interface in interfaces):
        value = np.asarray(value)
    require_array(name, value, dtypes)
    return value


def _tensor_view(name, tensor, dtypes):
    if tensor.device.type != "cpu":
        raise TypeError(f"{name} is a tensor on {tensor.device}, the kernels run on the CPU: "
                        f"pass {name}.cpu()")
    if tensor.requires_grad:
        raise TypeError(f"{name} requires grad, and the kernels record no gradient: "
                        f"pass {name}.detach()")
    # Checked by name first: numpy has no bfloat16, for one, to compare with.
    dtype_name = str(tensor.dtype).replace("torch.", "")
    if dtype_name not in (dtype.name for dtype in dtypes):
        raise TypeError(_dtype_message(name, tensor, dtype_name, dtypes))
    return tensor.numpy()


def _dtype_message(name, value, actual, dtypes):
    expected = " or ".join(str(dtype) for dtype in dtypes)
    wanted = dtypes[0].name
    if is_tensor(value):
        conversion = f"{name}.to(torch.{wanted})"
    else:
        conversion = f"{name}.astype(np.{wanted})"
    return (f"{name} must have dtype {expected}, not {actual}: "
            f"convert it once with {conversion}. Nothing is converted silently, "
            f"since a conversion copies the whole array at every call and can change "
            f"its values")


def like_input(result, template):
    """`result` (a numpy array) as the kind of array `template` is: a torch
    tensor sharing its memory for a tensor, else the numpy array itself."""
    if is_tensor(template):
        return sys.modules["torch"].from_numpy(result)
    return result


def require_ndim(name, array, ndim):
    if array.ndim != ndim:
        noun = "dimension" if ndim == 1 else "dimensions"
        raise ValueError(f"{name} must have {ndim} {noun}, not {array.ndim}")


def require_row_length(what, length):
    if length > INT32_MAX:
        raise ValueError(f"{what} of {length} bytes is longer than one call takes ({INT32_MAX})")


def matrix_and_scales(weight, scale_list):
    """(n, m) of a 2-dimensional weight with one scale per row."""
    require_ndim("weight", weight, 2)
    require_ndim("scale_list", scale_list, 1)
    n, m = weight.shape
    if scale_list.shape != (n,):
        raise ValueError(f"scale_list has shape {scale_list.shape}, weight has {n} rows")
    require_row_length("a weight row", m)
    return n, m


def output(out, dtype, shape, inputs):
    """`out` (a numpy view) checked for the result, or a new array if it is None."""
    if out is None:
        return np.empty(shape, dtype)
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the result has {shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if any(np.shares_memory(out, array) for array in inputs):
        raise ValueError("out overlaps an input")
    return out
