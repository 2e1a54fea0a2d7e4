"""python3 -m quantization_kernels bench: the kernels against plain numpy,
threads=1 against threads=0, and against memset; bench linear: the quantized
linear layer against float32 layers; bench decode: one token of a decoder's
linear layers against the read limit and its peers; bench crossover: the
layer library's fused kernels against its tiles over batches 1 to 64;
bench calls: what a layer call costs beyond its kernels; accuracy: the error of int8 and int4 weights with either scale."""

import argparse
import os
import sys

from ._accuracy import FULL, QUICK, run_accuracy
from ._bench import run
from ._bench_calls import run_calls
from ._bench_decode import run_crossover, run_decode
from ._bench_linear import run_linear
from ._library import Library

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


def main():
    parser = argparse.ArgumentParser(prog="python3 -m quantization_kernels")
    commands = parser.add_subparsers(dest="command", required=True)
    bench = commands.add_parser("bench", help="time the kernels")
    bench.add_argument("suite", nargs="?", choices=("kernels", "linear", "decode", "crossover", "calls"),
                       default="kernels",
                       help="the three kernels (default), the quantized linear layer, one "
                            "decoder token, the layer library's crossover sweep, or the "
                            "cost of a layer call beyond its kernels")
    bench.add_argument("--repeat", type=int, default=10, help="timed runs per figure")
    bench.add_argument("--plot", help="decode: save a plot of the figures to this PNG file")
    chosen = bench.add_mutually_exclusive_group()
    chosen.add_argument("--variant", help="the variant to time (default: the widest supported)")
    chosen.add_argument("--library", help="the quantization_kernels.so file to time")
    accuracy = commands.add_parser("accuracy", help="the error of int8 and int4 weights")
    accuracy.add_argument("--quick", action="store_true", help="tiny sizes: a check that it runs")
    arguments = parser.parse_args()
    if arguments.command == "accuracy":
        try:
            library = Library()
        except (OSError, ValueError) as error:
            parser.error(str(error))
        run_accuracy(library, QUICK if arguments.quick else FULL)
        return
    if arguments.suite == "decode":
        _without_blas_choices()
    try:
        library = Library(arguments.library, variant=arguments.variant)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    if arguments.suite == "decode":
        run_decode(library, arguments.repeat, arguments.plot)
    else:
        suite = {"kernels": run, "linear": run_linear, "crossover": run_crossover,
                 "calls": run_calls}
        suite[arguments.suite](library, arguments.repeat)


if __name__ == "__main__":
    main()
