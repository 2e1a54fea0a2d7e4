"""python3 -m quantization_kernels bench: the kernels against plain numpy,
threads=1 against threads=0, and against memset; bench linear: the quantized
linear layer against float32 layers; bench decode: one decode step of a
decoder's linear layers against the read limit and its peers; bench
crossover: the layer library's fused kernels against its tiles over batches
1 to 64; bench calls: what a layer call costs beyond its kernels; accuracy:
the error of int8 and int4 weights with either scale and with calibrated
codes, on synthetic layers and a small trained network."""

import argparse
import os
import subprocess
import sys
from pathlib import Path

from ._accuracy import FULL, QUICK, run_accuracy
from ._bench import run
from ._bench_calls import run_calls
from ._bench_decode import (BLOCKS, QUICK_BLOCKS, QUICK_REPEAT, QUICK_SETTLE_SECONDS,
                            run_crossover, run_decode)
from ._bench_linear import run_linear
from ._library import Library
from ._library_files import variants

REPEAT = 10
ALL_VARIANTS = "all"

# OpenBLAS picks its kernels by these when it loads, and an environment that
# sets them for other work would time other kernels than a user gets: the
# decode figures are measured without them.
_BLAS_CHOICES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def _without_blas_choices():
    """Runs this command again without _BLAS_CHOICES if any is set."""
    if any(name in os.environ for name in _BLAS_CHOICES):
        environment = {name: value for name, value in os.environ.items()
                       if name not in _BLAS_CHOICES}
        os.execve(sys.executable, [sys.executable, "-m", "quantization_kernels"] + sys.argv[1:],
                  environment)


def _each_variant(arguments, plot):
    """Runs this bench command once for each variant this processor runs,
    widest first, each in a process of its own (every variant's files load
    alone, as a user's process loads them); each plot's file name gets the
    variant's before its suffix. Returns the exit status: the first
    failure's, else 0."""
    status = 0
    for variant in [found for found in variants() if found.supported]:
        print(f"== variant {variant.name}", flush=True)
        command = [sys.executable, "-m", "quantization_kernels"] + arguments + [
            "--variant", variant.name]
        if plot:
            path = Path(plot)
            command += ["--plot", str(path.with_name(f"{path.stem}-{variant.name}{path.suffix}"))]
        returncode = subprocess.run(command, check=False).returncode
        status = status or returncode
    return status


def main():
    parser = argparse.ArgumentParser(prog="python3 -m quantization_kernels")
    commands = parser.add_subparsers(dest="command", required=True)
    bench = commands.add_parser("bench", help="time the kernels")
    bench.add_argument("suite", nargs="?",
                       choices=("kernels", "linear", "decode", "crossover", "calls"),
                       default="kernels",
                       help="the three kernels (default), the quantized linear layer, one "
                            "decode step, the layer library's crossover sweep, or the "
                            "cost of a layer call beyond its kernels")
    bench.add_argument("--repeat", type=int,
                       help=f"timed runs per figure (default {REPEAT}; decode --quick "
                            f"{QUICK_REPEAT})")
    bench.add_argument("--plot", help="decode: save a plot of the figures to this PNG file")
    bench.add_argument("--quick", action="store_true",
                       help=f"decode: {QUICK_BLOCKS} decoder block, not {BLOCKS}, and "
                            f"{QUICK_REPEAT} turns with shorter pauses: within a minute")
    chosen = bench.add_mutually_exclusive_group()
    chosen.add_argument("--variant",
                        help=f"the variant to time (default: the widest supported; "
                             f"{ALL_VARIANTS!r}: each supported one in turn)")
    chosen.add_argument("--library", help="the quantization_kernels.so file to time")
    accuracy = commands.add_parser("accuracy", help="the error of int8 and int4 weights, "
                                   "absmax, mse and calibrated")
    accuracy.add_argument("--quick", action="store_true", help="tiny sizes: a check that it runs")
    arguments = parser.parse_args()
    if arguments.command == "accuracy":
        try:
            library = Library()
        except (OSError, ValueError) as error:
            parser.error(str(error))
        run_accuracy(library, QUICK if arguments.quick else FULL)
        return
    if arguments.quick and arguments.suite != "decode":
        parser.error("--quick is for bench decode")
    if arguments.suite == "decode":
        _without_blas_choices()
    if arguments.variant == ALL_VARIANTS:
        given = ["bench", arguments.suite] + (["--quick"] if arguments.quick else []) + (
            ["--repeat", str(arguments.repeat)] if arguments.repeat is not None else [])
        sys.exit(_each_variant(given, arguments.plot))
    try:
        library = Library(arguments.library, variant=arguments.variant)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    repeat = arguments.repeat
    if arguments.suite == "decode":
        if repeat is None:
            repeat = QUICK_REPEAT if arguments.quick else REPEAT
        if arguments.quick:
            run_decode(library, repeat, arguments.plot, blocks=QUICK_BLOCKS,
                       settle=QUICK_SETTLE_SECONDS)
        else:
            run_decode(library, repeat, arguments.plot)
    else:
        suite = {"kernels": run, "linear": run_linear, "crossover": run_crossover,
                 "calls": run_calls}
        suite[arguments.suite](library, REPEAT if repeat is None else repeat)


if __name__ == "__main__":
    main()
