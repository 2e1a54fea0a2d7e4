"""python3 -m quantization_kernels bench: the kernels against plain numpy."""

import argparse

from ._bench import run
from ._kernels import Library


def main():
    parser = argparse.ArgumentParser(prog="python3 -m quantization_kernels")
    commands = parser.add_subparsers(dest="command", required=True)
    bench = commands.add_parser("bench", help="time the kernels against plain numpy")
    bench.add_argument("--repeat", type=int, default=10, help="timed runs per figure")
    bench.add_argument("--library", help="the quantization_kernels.so to time")
    arguments = parser.parse_args()
    run(Library(arguments.library), arguments.repeat)


if __name__ == "__main__":
    main()
