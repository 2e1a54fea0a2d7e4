"""Turns the benchmark's JSON into a table of ratios and a plot.

Usage: report.py RESULTS.json OUTPUT_DIR

Every figure is the best repetition's output bytes written per second: on a
shared machine the best is what the code can do, the others measure the
neighbours. The noise column is how far the median repetition of the
kernel fell short of its best. Writes OUTPUT_DIR/table.md and, when matplotlib is there,
OUTPUT_DIR/plot.png.
"""

import collections
import json
import os
import statistics
import sys

KERNELS = ["extract_int8_weight_to_float", "extract_int4_weight_to_float",
           "compress_int4_weight"]
# The limit each kernel is judged against.
LIMIT = {"extract_int8_weight_to_float": "fill_nonzero",
         "extract_int4_weight_to_float": "fill_nonzero",
         "compress_int4_weight": "stream_copy"}
LAYOUTS = ["aligned", "odd_rows", "misaligned"]


def load(path):
    """{(kernel, size, layout, who): [GB/s of each repetition]}"""
    with open(path) as f:
        data = json.load(f)
    runs = collections.defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        kernel, size, layout, who = b["run_name"].split("/")[:4]
        runs[(kernel, size, layout, who)].append(b["bytes_per_second"] / 1e9)
    return data.get("context", {}), runs


def size_bytes(label):
    number = int(label[:-3])
    return number << (20 if label.endswith("MiB") else 10)


def best(runs, key):
    return max(runs[key]) if key in runs else None


def noise(values):
    return 1 - statistics.median(values) / max(values)


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def rate(gbps):
    return f"{gbps:.1f}" if gbps else "-"


def table(runs):
    sizes = sorted({k[1] for k in runs if k[3] == "library"}, key=size_bytes)
    lines = []
    for kernel in KERNELS:
        limit = LIMIT[kernel]
        lines += [f"**{kernel}** (limit: {limit}; GB/s of output)", "",
                  "| output | library | plain -O3 | plain scalar | limit | "
                  "x limit | x plain -O3 | odd rows x limit | misaligned x limit | noise |",
                  "|---|---|---|---|---|---|---|---|---|---|"]
        for size in sizes:
            get = lambda layout, who: best(runs, (kernel, size, layout, who))
            lib = get("aligned", "library")
            if lib is None:
                continue
            lim = get("aligned", limit)
            o3 = get("aligned", "plain_vectorized")
            lines.append(
                f"| {size} | {rate(lib)} | {rate(o3)} | {rate(get('aligned', 'plain_scalar'))} | "
                f"{rate(lim)} | {ratio(lib, lim)} | {ratio(lib, o3)} | "
                f"{ratio(get('odd_rows', 'library'), lim)} | "
                f"{ratio(get('misaligned', 'library'), lim)} | "
                f"{noise(runs[(kernel, size, 'aligned', 'library')]):.0%} |")
        lines.append("")
    read_sizes = sorted({k[1] for k in runs if k[3] == "library+read"}, key=size_bytes)
    if read_sizes:
        lines += ["**Convert, then read the output once** (GB/s of output; "
                  "x = library / plain -O3)", "",
                  "| output | " + " | ".join(k.split("_weight")[0] for k in KERNELS) + " |",
                  "|---|" + "---|" * len(KERNELS)]
        for size in read_sizes:
            cells = []
            for kernel in KERNELS:
                lib = best(runs, (kernel, size, "aligned", "library+read"))
                o3 = best(runs, (kernel, size, "aligned", "plain_vectorized+read"))
                cells.append(f"{lib:.1f} ({ratio(lib, o3)}x)" if lib and o3 else "-")
            lines.append(f"| {size} | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def plot(runs, path, title):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)
        return
    lines = [("aligned", "library", "-", "library"),
             ("odd_rows", "library", "--", "library, odd rows"),
             ("misaligned", "library", ":", "library, misaligned"),
             ("aligned", "plain_vectorized", "-", "plain loop -O3"),
             ("aligned", "plain_scalar", "-", "plain loop, no vectorization"),
             ("aligned", "fill_nonzero", "-", "memset 0x5A"),
             ("aligned", "stream_fill", "-", "streaming fill"),
             ("aligned", "stream_copy", "-", "streaming read 2T, write T")]
    fig, axes = plt.subplots(1, len(KERNELS), figsize=(16, 5), sharey=True)
    for axis, kernel in zip(axes, KERNELS):
        for layout, who, style, label in lines:
            points = sorted((size_bytes(k[1]), max(v))
                            for k, v in runs.items()
                            if k[0] == kernel and k[2] == layout and k[3] == who)
            if points:
                axis.plot([p[0] for p in points], [p[1] for p in points], style,
                          marker="o", label=label)
        axis.set_xscale("log", base=2)
        axis.set_title(kernel, fontsize=10)
        axis.set_xlabel("output bytes")
        axis.grid(True, alpha=0.3)
    axes[0].set_ylabel("GB/s of output written")
    axes[-1].legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def main():
    results, out_dir = sys.argv[1], sys.argv[2]
    context, runs = load(results)
    text = table(runs)
    with open(os.path.join(out_dir, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    title = (f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
             f"single thread, best of repetitions")
    plot(runs, os.path.join(out_dir, "plot.png"), title)


if __name__ == "__main__":
    main()
