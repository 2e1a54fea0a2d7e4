"""python3 -m quantization_kernels bench: the kernels against plain numpy;
bench linear: the quantized linear layer against float32 layers."""

import argparse

from ._bench import run
from ._bench_linear import run_linear
from ._kernels import Library


def main():
    parser = argparse.ArgumentParser(prog="python3 -m quantization_kernels")
    commands = parser.add_subparsers(dest="command", required=True)
    bench = commands.add_parser("bench", help="time the kernels against plain numpy")
    bench.add_argument("suite", nargs="?", choices=("kernels", "linear"), default="kernels",
                       help="the three kernels (default) or the quantized linear layer")
    bench.add_argument("--repeat", type=int, default=10, help="timed runs per figure")
    bench.add_argument("--library", help="the quantization_kernels.so to time")
    arguments = parser.parse_args()
    suite = run_linear if arguments.suite == "linear" else run
    suite(Library(arguments.library), arguments.repeat)


if __name__ == "__main__":
    main()
