"""Finding and opening quantization_kernels.so, with every argument type declared."""

import ctypes
import os
from pathlib import Path

LIBRARY_FILE = "quantization_kernels.so"
ENVIRONMENT_VARIABLE = "QUANTIZATION_KERNELS_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent
# Where the library sits after `make` when this package is used from a source
# checkout.
_BUILD_TREE_LIBRARY = _PACKAGE_DIR.parent.parent / "build" / LIBRARY_FILE

INT8_POINTER = ctypes.POINTER(ctypes.c_int8)
FLOAT_POINTER = ctypes.POINTER(ctypes.c_float)

_SIGNATURES = {
    "compress_int4_weight": (INT8_POINTER, INT8_POINTER, ctypes.c_int32, ctypes.c_int32),
    "extract_int8_weight_to_float": (
        INT8_POINTER, FLOAT_POINTER, FLOAT_POINTER, ctypes.c_int32, ctypes.c_int32),
    "extract_int4_weight_to_float": (
        INT8_POINTER, FLOAT_POINTER, FLOAT_POINTER, ctypes.c_int32, ctypes.c_int32),
}


def find_library(path=None):
    """Returns the library file to load.

    In order: `path` if given, else the environment variable
    QUANTIZATION_KERNELS_LIBRARY if set and not empty, else the copy installed
    in this package's lib/ folder, else the one in the source checkout's build/.
    """
    if path is not None:
        return os.fspath(path)
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        return chosen
    for candidate in (_PACKAGE_DIR / "lib" / LIBRARY_FILE, _BUILD_TREE_LIBRARY):
        if candidate.is_file():
            return str(candidate)
    raise FileNotFoundError(
        f"{LIBRARY_FILE} not found: pass its path, set {ENVIRONMENT_VARIABLE}, "
        f"or place it in {_PACKAGE_DIR / 'lib'}")


def open_library(path):
    """Opens the library file and declares the three functions' signatures.

    Calls through it release the interpreter lock, so several threads can
    convert at once.
    """
    library = ctypes.CDLL(path)
    for name, argtypes in _SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = None
    return library
