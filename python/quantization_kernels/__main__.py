"""python3 -m quantization_kernels bench: the kernels against plain numpy,
threads=1 against threads=0, and against memset; bench linear: the quantized
linear layer against float32 layers; accuracy: the error of int8 and int4
weights with either scale."""

import argparse

from ._accuracy import FULL, QUICK, run_accuracy
from ._bench import run
from ._bench_linear import run_linear
from ._kernels import Library


def main():
    parser = argparse.ArgumentParser(prog="python3 -m quantization_kernels")
    commands = parser.add_subparsers(dest="command", required=True)
    bench = commands.add_parser("bench", help="time the kernels")
    bench.add_argument("suite", nargs="?", choices=("kernels", "linear"), default="kernels",
                       help="the three kernels (default) or the quantized linear layer")
    bench.add_argument("--repeat", type=int, default=10, help="timed runs per figure")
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
    try:
        library = Library(arguments.library, variant=arguments.variant)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    suite = run_linear if arguments.suite == "linear" else run
    suite(library, arguments.repeat)


if __name__ == "__main__":
    main()
