"""Finding the library's variant files, knowing which this processor runs,
and opening one with every argument type declared."""

import ctypes
import os
import platform
import re
import sys
from collections import namedtuple
from pathlib import Path

LIBRARY_FILE = "quantization_kernels.so"
# What the build made, written beside the baseline file: the variants and
# the streaming threshold compiled into every library file.
BUILD_HEADER = "quantization_kernels_build.h"
# The layer library, beside each variant's library file.
LINEAR_LIBRARY_FILE = "quantization_kernels_linear.so"
# Its header, which declares its result codes, installed beside the baseline.
LINEAR_HEADER = "quantization_kernels_linear.h"
LIBRARY_VARIABLE = "QUANTIZATION_KERNELS_LIBRARY"
VARIANT_VARIABLE = "QUANTIZATION_KERNELS_VARIANT"

_PACKAGE_DIR = Path(__file__).resolve().parent
# Where the files are, in this order: inside the installed package, and in
# the build tree of the source checkout this package lies in. Never the
# package folder itself: Python would take the file for an extension module.
LIBRARY_FOLDERS = (_PACKAGE_DIR / "lib", _PACKAGE_DIR.parent.parent / "build")
# The source checkout's headers, for files of its build trees.
_SOURCE_FOLDER = _PACKAGE_DIR.parent.parent / "src"

Variant = namedtuple("Variant", "name path supported")
Variant.__doc__ = """One library file: the variant's name, its path, and whether
this processor and operating system run it."""

VARIANT_TABLE = _PACKAGE_DIR / "variants.txt"


def read_variant_table(path=VARIANT_TABLE):
    """The x86-64 variants of the table at `path`, narrowest first: each
    variant's name and the instructions it needs beyond the baseline, as
    Linux's /proc/cpuinfo names them (those of its own lines and of every
    line above)."""
    variants, needed = [], ()
    for line in Path(path).read_text(encoding="ascii").splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        name, instruction = fields[:2]
        needed += (instruction,)
        if variants and variants[-1][0] == name:
            variants.pop()
        variants.append((name, needed))
    return variants


# Widest first, then the baseline, which needs nothing.
_VARIANTS = tuple(reversed(read_variant_table())) + (("baseline", ()),)
VARIANT_NAMES = tuple(name for name, _ in _VARIANTS)

# Windows reports only some of these, by IsProcessorFeaturePresent numbers.
_WINDOWS_FEATURES = {"avx": 39, "avx2": 40, "avx512f": 41}

# Buffers are passed as plain addresses: converting an address into a typed
# pointer costs several times a small call, all of it holding the
# interpreter lock.
_SIGNATURES = {
    "compress_int4_weight": (ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32),
    "extract_int8_weight_to_float": (
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32),
    "extract_int4_weight_to_float": (
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32),
}


def _is_x86_64():
    return platform.machine().lower() in ("x86_64", "amd64")


def _linux_cpu_flags():
    """The flags of /proc/cpuinfo, which leave out what the kernel has not
    enabled (the AVX-512 state, for one)."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                if key.strip() == "flags":
                    return set(value.split())
    except OSError:
        pass
    return set()


def _windows_cpu_flags():
    present = ctypes.windll.kernel32.IsProcessorFeaturePresent
    reported = {flag for flag, number in _WINDOWS_FEATURES.items() if present(number)}
    # The rest of a variant's instructions come with those Windows reports on
    # every processor that has them: the other v3 instructions with AVX2, and
    # AVX-512 BW, CD, DQ and VL with F on all but one early line of
    # accelerator cards. A variant whose own instructions Windows reports
    # none of is never taken for supported.
    flags, narrower = set(reported), set()
    for _, needed in reversed(_VARIANTS[:-1]):
        own = set(needed) - narrower
        if own & _WINDOWS_FEATURES.keys() and all(
                flag in reported for flag in needed if flag in _WINDOWS_FEATURES):
            flags.update(needed)
        narrower = set(needed)
    return flags


def cpu_flags():
    """The instruction sets this processor and operating system support, by
    /proc/cpuinfo's names; empty where they cannot be told."""
    if not _is_x86_64():
        return set()
    if sys.platform.startswith("linux"):
        return _linux_cpu_flags()
    if sys.platform == "win32":
        return _windows_cpu_flags()
    return set()


def missing_instructions(name, flags=None):
    """The instructions that variant `name` needs and this processor lacks."""
    flags = cpu_flags() if flags is None else flags
    needed = dict(_VARIANTS).get(name)
    if needed is None:
        raise ValueError(f"unknown variant {name!r}: the variants are "
                         f"{', '.join(VARIANT_NAMES)}")
    return [flag for flag in needed if flag not in flags]


def variants():
    """The library files this package can load, widest first, as
    `Variant(name, path, supported)`.

    They come from the first folder that holds any: the installed package's
    lib/, else the source checkout's build/. Wider variants are in
    subfolders named after them; only x86-64 has any.
    """
    flags = cpu_flags()
    for folder in LIBRARY_FOLDERS:
        found = []
        for name, _ in _VARIANTS:
            path = folder / LIBRARY_FILE if name == "baseline" else folder / name / LIBRARY_FILE
            if path.is_file() and (name == "baseline" or _is_x86_64()):
                found.append(Variant(name, str(path), not missing_instructions(name, flags)))
        if found:
            return found
    return []


def _variant_path(name):
    missing = missing_instructions(name)
    if missing:
        raise ValueError(f"variant {name!r} needs {', '.join(missing)}, which this processor "
                         f"or operating system does not support")
    for variant in variants():
        if variant.name == name:
            return variant.path
    raise FileNotFoundError(f"variant {name!r} not found: no {LIBRARY_FILE} for it in "
                            f"{' or '.join(str(folder) for folder in LIBRARY_FOLDERS)}")


def variant_of_file(path):
    """The name of the variant whose file `path` is among those `variants()`
    lists (that path, or a link to the same file), else None: a library file
    records no variant of its own. Several variants linked to one file (as
    tests make them) name none."""
    found = variants()
    names = [v.name for v in found if os.path.abspath(v.path) == os.path.abspath(path)]
    if not names:
        real = os.path.realpath(path)
        names = [v.name for v in found if os.path.realpath(v.path) == real]
    return names[0] if len(names) == 1 else None


def choose_library(path=None, variant=None):
    """(path, variant name) of the library file to load; for a file given by
    path or by QUANTIZATION_KERNELS_LIBRARY the name is that of the variant
    file it is (see variant_of_file), else None.

    In order: `path` or `variant` (not both), then the file that
    QUANTIZATION_KERNELS_LIBRARY names, then the variant that
    QUANTIZATION_KERNELS_VARIANT names, then the widest supported variant.
    Empty variables count as unset.
    """
    if path is not None and variant is not None:
        raise ValueError("give a path or a variant, not both")
    if variant is not None and not isinstance(variant, str):
        raise TypeError(f"variant must be a name such as 'x86-64-v3', not {type(variant).__name__}")
    if path is None and variant is None:
        path = os.environ.get(LIBRARY_VARIABLE) or None
    if path is not None:
        path = os.fspath(path)
        return path, variant_of_file(path)
    if variant is None:
        variant = os.environ.get(VARIANT_VARIABLE) or None
    if variant is not None:
        return _variant_path(variant), variant
    for found in variants():
        if found.supported:
            return found.path, found.name
    raise FileNotFoundError(
        f"{LIBRARY_FILE} not found: pass its path, set {LIBRARY_VARIABLE}, or build it "
        f"(make build) so that it is in {LIBRARY_FOLDERS[1]}")


def find_header(path, name, folders=()):
    """The header `name` for the library file at `path`: the one beside it
    (or beside the baseline, for a file in a variant's folder), else the one
    in the first of LIBRARY_FOLDERS and then `folders` that holds it; None
    where there is none."""
    folder = Path(path).parent
    candidates = [folder, folder.parent] if folder.name in VARIANT_NAMES else [folder]
    for candidate in candidates + list(LIBRARY_FOLDERS) + list(folders):
        if (candidate / name).is_file():
            return candidate / name
    return None


def find_build_header(path):
    """The build header of the library file at `path` (see find_header)."""
    return find_header(path, BUILD_HEADER)


def streaming_min_bytes(path):
    """The size from which the library file at `path` writes its output with
    streaming stores, as its build header says; None without one."""
    header = find_build_header(path)
    found = header and re.search(r"^#define QUANTIZATION_KERNELS_STREAMING_MIN_BYTES (\d+)$",
                                 header.read_text(encoding="ascii"), re.MULTILINE)
    return int(found.group(1)) if found else None


def find_library(path=None):
    """The path of the library file that `Library(path)` loads."""
    return choose_library(path)[0]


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


def linear_library_path(library_path):
    """The layer library of the library file at `library_path`: the file
    beside it, of the same variant and build."""
    return os.path.join(os.path.dirname(os.path.abspath(library_path)), LINEAR_LIBRARY_FILE)


def linear_statuses(path):
    """The result codes of the layer library at `path` by name (OUT_OF_MEMORY
    for QK_LINEAR_OUT_OF_MEMORY), as its header declares them: the header
    installed beside it, else the source checkout's. OSError without one."""
    header = find_header(path, LINEAR_HEADER, [_SOURCE_FOLDER])
    if header is None:
        raise OSError(f"no {LINEAR_HEADER} beside {path}")
    return {name: int(value) for name, value in re.findall(
        r"^\s*QK_LINEAR_(\w+) = (\d+)", header.read_text(encoding="ascii"), re.MULTILINE)}


# The layer library's functions: (name, argument types, result type).
# Buffers are plain addresses, as above.
_LINEAR_SIGNATURES = (
    ("qk_linear", (ctypes.c_void_p,) * 5 + (ctypes.c_int64,) * 3 + (ctypes.c_int, ctypes.c_int64),
     ctypes.c_int),
    ("qk_linear_int8_activations",
     (ctypes.c_void_p,) * 5 + (ctypes.c_int64,) * 3 + (ctypes.c_int, ctypes.c_int64), ctypes.c_int),
    ("qk_linear_status_message", (ctypes.c_int,), ctypes.c_char_p),
    ("qk_linear_use_blas32", (ctypes.c_void_p, ctypes.c_void_p), ctypes.c_int),
    ("qk_linear_use_blas64", (ctypes.c_void_p, ctypes.c_void_p), ctypes.c_int),
    ("qk_linear_fused_batches", (ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p), ctypes.c_int),
    ("qk_linear_set_fused_batches", (ctypes.c_int, ctypes.c_int64, ctypes.c_int64),
     ctypes.c_int),
    ("qk_linear_read", (ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64), ctypes.c_uint64),
    ("qk_linear_uses_blas", (ctypes.c_int64,) * 3 + (ctypes.c_int,), ctypes.c_int),
)


def open_linear_library(path):
    """Opens the layer library file and declares its functions' signatures:
    OSError where the file does not load, AttributeError where it lacks one
    of them."""
    library = ctypes.CDLL(path)
    for name, argtypes, restype in _LINEAR_SIGNATURES:
        function = getattr(library, name)
        function.argtypes, function.restype = argtypes, restype
    return library
