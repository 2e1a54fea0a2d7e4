"""Finding the library files, choosing the variant, and what the package shows
without any library file."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quantization_kernels as qk
from quantization_kernels import _bench, _library, _library_files, _threads
from references import int4_reference, random_scales, same_bits

LIBRARY = os.path.realpath(qk.find_library())
CHECKOUT = Path(qk.__file__).resolve().parent.parent.parent
TABLE = dict(_library_files.read_variant_table())
V3, V4 = set(TABLE["x86-64-v3"]), set(TABLE["x86-64-v4"])
ALL_VARIANTS = _library_files.VARIANT_NAMES

x86_64_only = pytest.mark.skipif(not _library_files._is_x86_64(), reason="variants are x86-64's")


def source_text(relative):
    """A file of the source checkout the package lies in; skips the test in
    an installed copy."""
    path = CHECKOUT / relative
    if not path.is_file():
        pytest.skip("not in a source checkout")
    return path.read_text()


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Makes library folders holding the given variants (links to the real
    file) the package's, on a processor with the given flags, with neither
    environment variable set."""
    monkeypatch.delenv("QUANTIZATION_KERNELS_LIBRARY", raising=False)
    monkeypatch.delenv("QUANTIZATION_KERNELS_VARIANT", raising=False)

    def make(flags, *variants_in_each_folder):
        made = []
        for index, names in enumerate(variants_in_each_folder):
            folder = tmp_path / f"folder{index}"
            for name in names:
                path = folder / ("" if name == "baseline" else name) / "quantization_kernels.so"
                path.parent.mkdir(parents=True, exist_ok=True)
                path.symlink_to(LIBRARY)
            made.append(folder)
        monkeypatch.setattr(_library_files, "LIBRARY_FOLDERS", tuple(made))
        monkeypatch.setattr(_library_files, "cpu_flags", lambda: set(flags))
        return made

    return make


@x86_64_only
@pytest.mark.parametrize("flags, widest, supported", [
    (V4, "x86-64-v4", [True, True, True]),
    (V3 | {"avx512f", "avx512bw"}, "x86-64-v3", [False, True, True]),
    (V4 - {"movbe"}, "baseline", [False, False, True]),
    (set(), "baseline", [False, False, True]),
], ids=["v4", "v3 and some AVX-512", "v4 without movbe", "nothing"])
def test_the_widest_supported_variant_is_loaded(folders, flags, widest, supported):
    folder, = folders(flags, ALL_VARIANTS)
    found = qk.variants()
    assert [variant.name for variant in found] == list(ALL_VARIANTS)
    assert [variant.supported for variant in found] == supported
    assert found[1] == qk.Variant("x86-64-v3", str(folder / "x86-64-v3" / "quantization_kernels.so"),
                                  supported[1])
    library = qk.Library()
    assert library.variant == widest
    assert library.path == next(variant.path for variant in found if variant.name == widest)


@x86_64_only
def test_a_variant_is_chosen_by_name(folders):
    folder, = folders(V3, ALL_VARIANTS)
    library = qk.Library(variant="x86-64-v3")
    assert (library.variant, library.path) == (
        "x86-64-v3", str(folder / "x86-64-v3" / "quantization_kernels.so"))
    assert qk.Library(variant="baseline").path == str(folder / "quantization_kernels.so")
    with pytest.raises(ValueError, match="'x86-64-v4' needs avx512f, avx512bw, avx512cd, "
                                         "avx512dq, avx512vl, which this processor"):
        qk.Library(variant="x86-64-v4")
    with pytest.raises(ValueError, match="unknown variant 'v5'.*x86-64-v4, x86-64-v3, baseline"):
        qk.Library(variant="v5")
    with pytest.raises(TypeError, match="variant must be a name"):
        qk.Library(variant=3)


@x86_64_only
def test_a_supported_variant_without_its_file_is_not_found(folders):
    folders(V4, ["baseline"])
    assert qk.Library().variant == "baseline"
    with pytest.raises(FileNotFoundError, match="'x86-64-v3' not found"):
        qk.Library(variant="x86-64-v3")


@x86_64_only
def test_only_the_first_folder_with_a_library_file_counts(folders):
    first, _ = folders(V4, ["x86-64-v3"], ALL_VARIANTS)
    assert qk.variants() == [
        qk.Variant("x86-64-v3", str(first / "x86-64-v3" / "quantization_kernels.so"), True)]
    assert qk.Library().variant == "x86-64-v3"


@x86_64_only
def test_order_of_choice_path_variable_then_variant_variable(folders, monkeypatch):
    folder, = folders(V3, ALL_VARIANTS)
    monkeypatch.setenv("QUANTIZATION_KERNELS_VARIANT", "baseline")
    assert qk.Library().variant == "baseline"
    monkeypatch.setenv("QUANTIZATION_KERNELS_LIBRARY", LIBRARY)
    assert (qk.Library().path, qk.Library().variant) == (LIBRARY, None)
    assert qk.Library(variant="x86-64-v3").variant == "x86-64-v3"
    explicit = qk.Library(Path(folder / "quantization_kernels.so"))
    assert (explicit.path, explicit.variant) == (str(folder / "quantization_kernels.so"),
                                                 "baseline")
    with pytest.raises(ValueError, match="not both"):
        qk.Library(LIBRARY, variant="baseline")
    monkeypatch.setenv("QUANTIZATION_KERNELS_LIBRARY", "")
    monkeypatch.setenv("QUANTIZATION_KERNELS_VARIANT", "x86-64-v4")
    with pytest.raises(ValueError, match="avx512f"):
        qk.Library()
    monkeypatch.setenv("QUANTIZATION_KERNELS_VARIANT", "")
    assert qk.Library().variant == "x86-64-v3"


@x86_64_only
def test_a_file_given_by_path_is_named_after_the_variant_file_it_is(tmp_path, monkeypatch):
    monkeypatch.delenv("QUANTIZATION_KERNELS_VARIANT", raising=False)
    monkeypatch.setattr(_library_files, "LIBRARY_FOLDERS", (tmp_path / "lib",))
    monkeypatch.setattr(_library_files, "cpu_flags", lambda: V4)
    for name in ALL_VARIANTS:  # copies: each variant a file of its own
        path = tmp_path / "lib" / ("" if name == "baseline" else name) / "quantization_kernels.so"
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(LIBRARY, path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "v3.so").symlink_to(tmp_path / "lib" / "x86-64-v3" / "quantization_kernels.so")
    shutil.copyfile(LIBRARY, elsewhere / "copy.so")
    for path, variant in [(tmp_path / "lib" / "x86-64-v4" / "quantization_kernels.so", "x86-64-v4"),
                          (tmp_path / "lib" / "quantization_kernels.so", "baseline"),
                          (elsewhere / "v3.so", "x86-64-v3"),
                          (elsewhere / "copy.so", None)]:
        assert qk.Library(path).variant == variant, path
        monkeypatch.setenv("QUANTIZATION_KERNELS_LIBRARY", str(path))
        assert qk.Library().variant == variant, path
        monkeypatch.delenv("QUANTIZATION_KERNELS_LIBRARY")


def test_the_variant_table_is_read_cumulatively(tmp_path):
    table = tmp_path / "variants.txt"
    table.write_text("# variant instruction leaf register bit state\n\n"
                     "narrow  a  0x1 ecx 1 0\n"
                     "narrow  b  0x1 ecx 2 0\n"
                     "wide    c  0x7 ebx 3 0x6\n")
    assert _library_files.read_variant_table(table) == [("narrow", ("a", "b")),
                                                  ("wide", ("a", "b", "c"))]
    assert ALL_VARIANTS == ("x86-64-v4", "x86-64-v3", "baseline")
    assert V3 < V4 and {"movbe", "xsave", "avx512vl"} <= V4


@pytest.mark.parametrize("reported, supported", [
    ({"avx", "avx2", "avx512f"}, ["x86-64-v3", "x86-64-v4"]),
    ({"avx", "avx2"}, ["x86-64-v3"]),
    ({"avx", "avx512f"}, []),
    ({"avx"}, []),
    (set(), []),
], ids=["AVX-512 F", "AVX2", "AVX-512 F without AVX2", "AVX only", "nothing"])
def test_windows_reported_features_stand_for_their_variants(monkeypatch, reported, supported):
    numbers = {number for flag, number in _library_files._WINDOWS_FEATURES.items() if flag in reported}

    class Kernel32:
        @staticmethod
        def IsProcessorFeaturePresent(number):
            return number in numbers

    monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": Kernel32}),
                        raising=False)
    flags = _library_files._windows_cpu_flags()
    assert [name for name in TABLE if not _library_files.missing_instructions(name, flags)] == supported


def test_the_documented_host_takes_its_variants_from_the_build_header():
    """The documented C host cannot read the table: it must leave the variants
    to the header the build writes from it, not test instructions itself."""
    host = re.search(r"```c\n(/\* host\.c: .*?)```", source_text("docs/c-api.md"),
                     re.DOTALL).group(1)
    named = set(re.findall(r"__builtin_cpu_supports|x86-64-v\d", host))
    assert not named, f"the documented host names {sorted(named)} itself"
    assert '#include "quantization_kernels_build.h"' in host
    assert "quantization_kernels_runs_variant(" in host
    assert "quantization_kernels_variant_name(" in host


def test_the_kernel_lists_follow_the_header():
    """The package's signatures and benchmark, and the fuzzers' seeds, list
    the kernels again: each must hold exactly those the C header declares."""
    declared = {
        name: tuple(ctypes.c_void_p if "*" in argument else {"int32_t": ctypes.c_int32}[
            argument.split()[0]] for argument in arguments.split(","))
        for name, arguments in re.findall(r"QUANTIZATION_KERNELS_API void (\w+)\(([^)]*)\)",
                                          source_text("src/quantization_kernels.h"))}
    assert _library_files._SIGNATURES == declared
    assert set(_bench.KERNELS) == set(_bench.NUMPY_FORMS) == set(declared)
    for name in declared:
        assert (CHECKOUT / "fuzz" / "corpus" / name.partition("_weight")[0]).is_dir(), name


# Prints each variant of the build header and whether this processor runs it.
VARIANT_PROBE = r"""
#include <stdio.h>
#include "quantization_kernels_build.h"
int main(void) {
  for (int i = 0; i < QUANTIZATION_KERNELS_VARIANT_COUNT; ++i) {
    printf("%s %d\n", quantization_kernels_variant_name(i), quantization_kernels_runs_variant(i));
  }
  return quantization_kernels_variant_name(QUANTIZATION_KERNELS_VARIANT_COUNT) != 0;
}
"""
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion",
            "-Werror"]


@pytest.mark.skipif(not sys.platform.startswith("linux") or not shutil.which("cc"),
                    reason="needs Linux's processor flags and a C compiler")
def test_the_build_header_judges_the_processor_as_the_table_does(tmp_path):
    """C hosts take the variants from the generated header, which tests the
    CPUID bits of the table; Python and the test tools read its Linux flag
    names. Both must agree, here and (where qemu runs) on processors that
    lack one instruction of a variant at a time."""
    header = _library_files.find_build_header(LIBRARY)
    assert header is not None
    source = tmp_path / "probe.c"
    source.write_text(VARIANT_PROBE)
    # A sanitized suite's preloaded runtime is not for the compiler.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    if shutil.which("c++"):
        subprocess.run(["c++", "-x", "c++", *WARNINGS, "-I", header.parent, "-fsyntax-only",
                        source], check=True, env=environment)
    subprocess.run(["cc", "-std=c99", *WARNINGS, "-I", header.parent, source, "-o",
                    tmp_path / "probe"], check=True, env=environment)

    def judged(*emulator):
        output = subprocess.run([*emulator, tmp_path / "probe"], check=True, env=environment,
                                capture_output=True, text=True).stdout
        return {name: runs == "1" for name, runs in (line.split() for line in output.splitlines())}

    built = list(judged())

    def expected(flags):
        return {name: not _library_files.missing_instructions(name, flags) for name in built}

    assert judged() == expected(_library_files.cpu_flags())
    if not built or not shutil.which("qemu-x86_64"):
        return
    # qemu's widest processor has every instruction of the table but AVX-512's.
    emulated = {flag for needed in TABLE.values() for flag in needed
                if not flag.startswith("avx512")}
    assert judged("qemu-x86_64", "-cpu", "max") == expected(emulated)
    for flag in sorted(emulated):
        assert judged("qemu-x86_64", "-cpu", f"max,-{flag}") == expected(emulated - {flag}), flag


def test_the_package_documentation_names_the_table_s_variants():
    assert set(re.findall(r'"(x86-64-v\d)"', qk.__doc__)) == set(TABLE)


@pytest.mark.parametrize("threshold, threads", [
    (16 << 20, 4), (32 << 20, 2), (64 << 20, 1), (0, 4), (None, 4),
], ids=["shipped", "32 MiB", "64 MiB", "0: streams everything", "no header"])
def test_extraction_blocks_follow_the_streaming_threshold_of_the_file_s_build(
        folders, monkeypatch, threshold, threads):
    """Blocks of a 64 MiB output are 16 MiB at least, and never smaller than
    the threshold the library file was built with, so that each streams."""
    folder, = folders(set(), ["baseline"])
    if threshold is not None:
        (folder / "quantization_kernels_build.h").write_text(
            f"/* a build header */\n#define QUANTIZATION_KERNELS_STREAMING_MIN_BYTES {threshold}\n")
    library = qk.Library()
    assert library.streaming_min_bytes == threshold
    counts = []
    monkeypatch.setattr(_threads, "available_cores", lambda: 64)
    monkeypatch.setattr(_library, "run_blocks", lambda work, rows, count: counts.append(count))
    weight = np.zeros((4096, 4096), np.int8)
    library.extract_int8_weight_to_float(weight, np.ones(4096, np.float32), threads=8)
    assert counts == [threads]


@x86_64_only
def test_a_variant_file_takes_the_threshold_beside_its_baseline(folders):
    folder, = folders(V3, ["baseline", "x86-64-v3"])
    (folder / "quantization_kernels_build.h").write_text(
        "#define QUANTIZATION_KERNELS_STREAMING_MIN_BYTES 4096\n")
    assert qk.Library(variant="x86-64-v3").streaming_min_bytes == 4096


def test_an_explicit_path_comes_before_the_environment(monkeypatch):
    monkeypatch.setenv("QUANTIZATION_KERNELS_LIBRARY", "/nonexistent/quantization_kernels.so")
    library = qk.Library(Path(LIBRARY))
    assert library.path == LIBRARY
    assert same_bits(library.compress_int4_weight(np.array([[1, -2]], np.int8)),
                     np.array([[0x1E]], np.int8))
    assert qk.find_library() == "/nonexistent/quantization_kernels.so"
    with pytest.raises(OSError):
        qk.Library()


def test_every_supported_variant_found_gives_the_numpy_results(rng):
    weight = rng.integers(-128, 128, (9, 77), dtype=np.int8)
    scales = random_scales(9, rng)
    for variant in qk.variants():
        if variant.supported:
            library = qk.Library(variant=variant.name)
            assert same_bits(library.extract_int4_weight_to_float(weight, scales),
                             int4_reference(weight, scales)), variant


# ---- The package on its own, as installed or in a checkout --------------------

@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package in tmp/python/, as in a source checkout without
    any library file, and a runner of Python code with it on PYTHONPATH."""
    package = tmp_path / "python" / "quantization_kernels"
    shutil.copytree(Path(qk.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__", "lib"))
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("QUANTIZATION_KERNELS_")}
    environment["PYTHONPATH"] = str(package.parent)

    def run(script, cwd=tmp_path):
        result = subprocess.run([sys.executable, "-c", script], env=environment,
                                capture_output=True, text=True, cwd=cwd)
        return result.stdout.strip() if result.returncode == 0 else result.stderr

    return package, run


def test_the_package_lib_folder_comes_before_the_build_tree(package_copy):
    package, run = package_copy
    root = package.parent.parent
    script = "import quantization_kernels as qk; print(qk.Library().path)"
    assert "quantization_kernels.so not found" in run(script)
    (root / "build").mkdir()
    (root / "build" / "quantization_kernels.so").symlink_to(LIBRARY)
    assert run(script) == str(root / "build" / "quantization_kernels.so")
    (package / "lib").mkdir()
    (package / "lib" / "quantization_kernels.so").symlink_to(LIBRARY)
    assert run(script) == str(package / "lib" / "quantization_kernels.so")
    # Python started in the package folder finds no library file to take for
    # an extension module.
    assert run(script, cwd=package) == str(package / "lib" / "quantization_kernels.so")


def test_documentation_version_and_names_need_no_library(package_copy):
    package, run = package_copy
    shown = run("import quantization_kernels as qk; help(qk); print(dir(qk)); "
                "print(qk.__version__)")
    assert "extract_int4_weight_to_float(weight, scale_list, out=None, *, threads=1)" in shown
    assert "Converts a packed int4 matrix to float32" in shown
    names, version = shown.splitlines()[-2:]
    assert names == str(sorted(qk.__all__ + ["__version__"]))
    assert "np" not in qk.__all__ and "Library" in qk.__all__
    assert re.search(rf'__version__ = "{re.escape(version)}"',
                     (package / "_version.py").read_text())
