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

import functools
import sys

import numpy as np

# The library's sizes are 32-bit signed: one call takes at most this many rows
# of at most this many bytes, and packing and int8 extraction at most this
# many elements (n*m) in all.
INT32_MAX = 2**31 - 1

# The dtypes of code arrays, one rule for every function: int8 where a byte
# is a signed number (int8 codes), int8 or uint8 where only a byte's bits
# count (packed int4 bytes, and int4 codes one per byte, of which only the low
# four bits count). A uint8 array of int8 codes would read 255 as -1: it is
# refused, with the advice to view it as int8 once. Outputs are always int8.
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
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, and the kernels would ignore its mask: "
                        f"pass {name}.filled(fill_value) for the values to compute with")
    interfaces = ("__array_interface__", "__array_struct__") + (() if written else ("__array__",))
    if hasattr(value, "__dlpack__") and not isinstance(value, np.ndarray):
        value = np.from_dlpack(value)
    elif any(hasattr(value, interface) for interface in interfaces):
        value = np.asarray(value)
    require_array(name, value, dtypes)
    return value


def _tensor_view(name, tensor, dtypes):
    if not tensor.is_cpu:
        raise TypeError(f"{name} is a tensor on {tensor.device}, the kernels run on the CPU: "
                        f"pass {name}.cpu()")
    if tensor.requires_grad:
        raise TypeError(f"{name} requires grad, and the kernels record no gradient: "
                        f"pass {name}.detach()")
    # Checked by name first: numpy has no bfloat16, for one, to compare with.
    dtype_name = str(tensor.dtype).replace("torch.", "")
    if dtype_name not in _names(dtypes):
        raise TypeError(_dtype_message(name, tensor, dtype_name, dtypes))
    if tensor.is_neg():
        # Its memory holds the values negated.
        raise TypeError(f"{name} is a negated view of another tensor: pass {name}.resolve_neg()")
    return tensor.numpy()


@functools.cache
def _names(dtypes):
    # Read once: a numpy dtype's name takes microseconds to make.
    return frozenset(dtype.name for dtype in dtypes)


def _dtype_message(name, value, actual, dtypes):
    expected = " or ".join(str(dtype) for dtype in dtypes)
    wanted = dtypes[0].name
    tensor = is_tensor(value)
    module = "torch" if tensor else "np"
    if _same_integer_size(actual, dtypes[0]):
        # Bytes already holding the codes need no conversion, only another
        # name for their type.
        return (f"{name} must have dtype {expected}, not {actual}: if its bytes hold "
                f"{wanted} values, pass {name}.view({module}.{wanted}) (no copy, the same "
                f"bits). Nothing is converted silently, since that can change values")
    conversion = f"{name}.to(torch.{wanted})" if tensor else f"{name}.astype(np.{wanted})"
    return (f"{name} must have dtype {expected}, not {actual}: "
            f"convert it once with {conversion}. Nothing is converted silently, "
            f"since a conversion copies the whole array at every call and can change "
            f"its values")


def _same_integer_size(actual, wanted):
    """Whether `actual` (a dtype or a torch dtype's name) is an integer type
    of the size of the integer dtype `wanted`, so that a view reinterprets it."""
    try:
        actual = np.dtype(actual)
    except TypeError:  # a torch dtype numpy lacks, such as bfloat16
        return False
    return actual.kind in "iu" and wanted.kind in "iu" and actual.itemsize == wanted.itemsize


def like_input(result, template):
    """`result` (a numpy array) as the kind of array `template` is: a torch
    tensor sharing its memory for a tensor, else the numpy array itself."""
    if is_tensor(template):
        return sys.modules["torch"].from_numpy(result)
    return result


ACTIVATIONS = ("float32", "int8")


def require_activations(activations):
    """`activations` names a mode of the linear layer: "float32", or "int8"
    (x rounded to int8 per block of 32 columns)."""
    if not isinstance(activations, str) or activations not in ACTIVATIONS:
        raise ValueError(f"activations must be one of {', '.join(map(repr, ACTIVATIONS))}, "
                         f"not {activations!r}")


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


def require_row_width(columns, codes, bits):
    """x's rows have as many columns as the weight's rows hold codes (`codes`,
    as `bits` reads the weight). A width off by exactly 2x most likely comes
    from `bits` not matching the weight, and the message says so."""
    if columns == codes:
        return
    if bits == 4 and columns % 2:
        raise ValueError(f"x has an odd number of columns ({columns}); "
                         f"int4 weight rows hold codes in pairs")
    message = f"x has {columns} columns, weight rows hold {codes} codes"
    if bits == 4 and 2 * columns == codes:
        message += (" as bits=4 reads them (two per byte): if the weight holds int8 codes, "
                    "pass bits=8")
    elif bits == 8 and columns == 2 * codes:
        message += (" as bits=8 reads them (one per byte): if the weight holds packed int4 "
                    "codes, pass bits=4")
    raise ValueError(message)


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
