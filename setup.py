"""The Python package's build: CMake builds the library files (the baseline
and every variant of this platform) and the layer library beside each, which
go into the package's lib/ folder.

The package loads them with ctypes, so the wheel is tagged py3-none-<platform>
for the platform of the files, read from their own headers. A cross build
takes the toolchain file from the environment variable CMAKE_TOOLCHAIN_FILE.
"""

import importlib.util
import os
import shutil
import struct
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 has it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

SOURCE_DIR = Path(__file__).resolve().parent
LIBRARY_FILE = "quantization_kernels.so"
# The layer library: CMake target quantization_kernels_linear(-<variant>),
# beside each variant's library file in the tree and in lib/.
LINEAR_LIBRARY_TARGET = "quantization_kernels_linear"
LINEAR_LIBRARY_FILE = f"{LINEAR_LIBRARY_TARGET}.so"
# Its header, whose result codes the package reads, beside the baseline.
LINEAR_HEADER = f"{LINEAR_LIBRARY_TARGET}.h"
# What the build made (its variants, its streaming threshold), beside the
# baseline in the tree and in lib/.
BUILD_HEADER = "quantization_kernels_build.h"
X86_64_PLATFORMS = ("linux_x86_64", "win_amd64")


def table_variants():
    """The variants of the package's table: CMake targets
    quantization_kernels-<variant>, built into <tree>/<variant>/ on x86-64."""
    found = importlib.util.spec_from_file_location(
        "variant_table", SOURCE_DIR / "python" / "quantization_kernels" / "_library_files.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return [name for name, _ in module.read_variant_table()]

ELF_MACHINES = {62: "linux_x86_64", 183: "linux_aarch64"}
PE_MACHINES = {0x8664: "win_amd64"}


def library_platform(path):
    """The wheel platform tag of a library file, from its ELF or PE header."""
    header = path.read_bytes()
    if header[:4] == b"\x7fELF" and header[5] == 1:  # little-endian ELF
        machine = struct.unpack_from("<H", header, 18)[0]
        platform = ELF_MACHINES.get(machine)
    elif header[:2] == b"MZ":
        pe_header = struct.unpack_from("<I", header, 0x3C)[0]
        signature, machine = struct.unpack_from("<4sH", header, pe_header)
        platform = PE_MACHINES.get(machine) if signature == b"PE\0\0" else None
    else:
        machine, platform = None, None
    if platform is None:
        raise RuntimeError(f"{path}: no wheel platform for this file (machine {machine})")
    return platform


class build_libraries_into_package(build_py):
    """Builds the library files and the layer libraries with CMake and
    copies them, the build header and the layer library's header into lib/."""

    def run(self):
        # Start empty: files of a module since removed, or of another
        # platform's build, would go into the wheel.
        shutil.rmtree(self.build_lib, ignore_errors=True)
        super().run()
        toolchain = os.environ.get("CMAKE_TOOLCHAIN_FILE", "")
        # One tree per toolchain: CMake takes a toolchain only when it creates a tree.
        tree_name = Path(toolchain).stem if toolchain else "host"
        tree = Path(self.get_finalized_command("build").build_temp) / f"cmake-{tree_name}"
        configure = ["cmake", "-S", str(SOURCE_DIR), "-B", str(tree),
                     "-DCMAKE_BUILD_TYPE=Release", "-DQK_BUILD_TESTS=OFF",
                     "-DQK_BUILD_BENCHMARKS=OFF", "-DQK_VARIANTS=ON"]
        if toolchain:
            configure.append(f"-DCMAKE_TOOLCHAIN_FILE={Path(toolchain).resolve()}")
        subprocess.run(configure, check=True)
        build = ["cmake", "--build", str(tree), "--target"]
        # The baseline's own header says which platform, and so which variants.
        subprocess.run(build + ["quantization_kernels"], check=True)
        platform = library_platform(tree / LIBRARY_FILE)
        variants = table_variants() if platform in X86_64_PLATFORMS else []
        subprocess.run(build + [f"{target}-{variant}" for variant in variants
                                for target in ("quantization_kernels", LINEAR_LIBRARY_TARGET)]
                       + [LINEAR_LIBRARY_TARGET], check=True)
        self.copy_libraries(tree, platform, variants)
        self.distribution.library_platform = platform

    def copy_libraries(self, tree, platform, variants):
        """Copies the baseline, the variants and their layer libraries from
        the CMake tree into the package's lib/ folder."""
        lib = Path(self.build_lib) / "quantization_kernels" / "lib"
        files = [Path(variant, name) for variant in [""] + variants
                 for name in (LIBRARY_FILE, LINEAR_LIBRARY_FILE)]
        for file in files:
            source = tree / file
            if library_platform(source) != platform:
                raise RuntimeError(f"{source} is not built for {platform}")
            target = lib / file
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
        shutil.copyfile(tree / BUILD_HEADER, lib / BUILD_HEADER)
        shutil.copyfile(SOURCE_DIR / "src" / LINEAR_HEADER, lib / LINEAR_HEADER)


class DistributionWithLibraries(Distribution):
    """Holds files for one platform, so installs go to the platform's folder."""

    def has_ext_modules(self):
        return True


class wheel_for_any_python(bdist_wheel):
    """A wheel with library files for one platform, for every Python 3."""

    def get_tag(self):
        return "py3", "none", self.distribution.library_platform


setup(
    distclass=DistributionWithLibraries,
    cmdclass={"build_py": build_libraries_into_package, "bdist_wheel": wheel_for_any_python},
    package_data={"quantization_kernels": ["variants.txt"]},
    # setuptools' own build folder would land in the CMake tree of `make build`.
    options={"build": {"build_base": "build-python"}},
)
