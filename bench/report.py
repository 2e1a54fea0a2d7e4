"""Turns the benchmark's JSON into a table of ratios and a plot.

Usage: report.py RESULTS.json OUTPUT_DIR [BUILD]

Every figure is the best repetition's output bytes written per second: on a
shared machine the best is what the code can do, the others measure the
neighbours. The noise column is how far the median repetition of the
kernel fell short of its best. Prints the machine and the table, writes
OUTPUT_DIR/table.md and, when matplotlib is there, OUTPUT_DIR/plot.png, whose
title names BUILD (which build of the library was measured).
"""

import collections
import json
import os
import statistics
import sys

# The limit a kernel is judged against, by the first word of its name: a
# conversion writes its output once, packing reads twice what it writes.
LIMIT_OF_KIND = {"extract": "fill_nonzero", "compress": "stream_copy"}
LAYOUTS = ["aligned", "odd_rows", "misaligned"]


def load(path):
    """{(kernel, size, layout, who): [GB/s of each repetition]}"""
    with open(path) as f:
        data = json.load(f)
    runs = collections.defaultdict(list)
    # In the order the benchmark registered them, whatever order they ran in.
    for b in sorted(data["benchmarks"], key=lambda b: b.get("family_index", 0)):
        if b.get("run_type") != "iteration":
            continue
        kernel, size, layout, who = b["run_name"].split("/")[:4]
        runs[(kernel, size, layout, who)].append(b["bytes_per_second"] / 1e9)
    return data.get("context", {}), runs


def kernels(runs):
    """The kernels the benchmark measured, in the order it registered them."""
    return list(dict.fromkeys(kernel for kernel, _, _, who in runs if who == "library"))


def limit_of(kernel):
    return LIMIT_OF_KIND[kernel.partition("_")[0]]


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
    for kernel in kernels(runs):
        limit = limit_of(kernel)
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
                  "| output | " + " | ".join(k.split("_weight")[0] for k in kernels(runs)) + " |",
                  "|---|" + "---|" * len(kernels(runs))]
        for size in read_sizes:
            cells = []
            for kernel in kernels(runs):
                lib = best(runs, (kernel, size, "aligned", "library+read"))
                o3 = best(runs, (kernel, size, "aligned", "plain_vectorized+read"))
                cells.append(f"{lib:.1f} ({ratio(lib, o3)}x)" if lib and o3 else "-")
            lines.append(f"| {size} | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def size_text(bytes_):
    return f"{bytes_ >> 20} MiB" if bytes_ >= 1 << 20 else f"{bytes_ >> 10} KiB"


# What the plot draws for each kernel, as a fraction of that kernel's limit:
# (layout, who, legend text, colour, line style, marker).
PLOT_LINES = [
    ("aligned", "library", "library", "tab:blue", "-", "o"),
    ("odd_rows", "library", "library, rows 3 bytes short of 16", "tab:orange", "--", "s"),
    ("misaligned", "library", "library, buffers off 16-byte alignment", "tab:green", ":", "^"),
    ("aligned", "plain_vectorized", "plain loop at -O3", "dimgray", "-.", "D"),
    ("aligned", "plain_scalar", "plain loop, vectorizers off", "darkgray", (0, (1, 3)), "x"),
]
# The absolute speeds drawn below the ratios: the library's and its limit's.
LIMIT_LINE = ("limit", "black", "-", "*")
LIMIT_TEXT = {"fill_nonzero": "limit: memset of the output bytes",
              "stream_copy": "limit: read 2 bytes and stream-store 1\nper output byte, no arithmetic"}
# Packing's limit is a loop of 16-byte streaming stores: in cache slower than
# the ordinary stores packing uses there, and narrower than the AVX-512
# forms' steps. Ratios above 1 are that, not a kernel faster than memory.
STREAMED_LIMIT_NOTE = ("Packing above 1: its limit is a loop of 16-byte streaming stores, slower "
                       "in cache than the ordinary stores\npacking uses below 16 MiB, and "
                       "narrower than the AVX-512 forms' steps.")


def plot(runs, path, title, last_level_cache):
    """Top row: each kernel's speed as a fraction of its limit; bottom row:
    the library's and the limit's GB/s of output. Sizes sit evenly spaced;
    those larger than the last-level cache are shaded."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)
        return
    plt.rcParams.update({"font.size": 13})
    measured = kernels(runs)
    fig, grid = plt.subplots(2, len(measured), figsize=(15, 10), sharey="row",
                             gridspec_kw={"height_ratios": (3, 2)})
    top, fastest, packing_above_limit, shaded = 1.12, 0.0, False, False
    label = {size_bytes(k[1]): k[1] for k in runs}
    for (ratio_axis, rate_axis), kernel in zip(grid.T, measured):
        limit = limit_of(kernel)
        sizes = sorted({size_bytes(k[1]) for k in runs if k[0] == kernel and k[3] == "library"})
        limit_rates = [best(runs, (kernel, label[size], "aligned", limit)) for size in sizes]
        for layout, who, text, colour, style, marker in PLOT_LINES:
            points = []
            for place, size in enumerate(sizes):
                rate = best(runs, (kernel, label[size], layout, who))
                if rate and limit_rates[place]:
                    points.append((place, rate / limit_rates[place], rate))
            if not points:
                continue
            places = [p[0] for p in points]
            ratio_axis.plot(places, [p[1] for p in points], color=colour, linestyle=style,
                            marker=marker, markersize=8, linewidth=2.2, label=text)
            top = max(top, 1.05 * max(p[1] for p in points))
            if (layout, who) == ("aligned", "library"):
                rate_axis.plot(places, [p[2] for p in points], color=colour, linestyle=style,
                               marker=marker, markersize=8, linewidth=2.2)
                packing_above_limit |= limit == "stream_copy" and max(p[1] for p in points) > 1
        limit_points = [(place, rate) for place, rate in enumerate(limit_rates) if rate]
        text, colour, style, marker = LIMIT_LINE
        rate_axis.plot([p[0] for p in limit_points], [p[1] for p in limit_points], color=colour,
                       linestyle=style, marker=marker, markersize=10, linewidth=1.5, label=text)
        fastest = max([fastest] + [p[1] for p in limit_points]
                      + [best(runs, (kernel, label[size], "aligned", "library")) or 0
                         for size in sizes])
        beyond = [place for place, size in enumerate(sizes) if size > last_level_cache]
        shaded |= bool(last_level_cache and beyond)
        for axis in (ratio_axis, rate_axis):
            if last_level_cache and beyond:
                axis.axvspan(beyond[0] - 0.5, len(sizes) - 0.5, color="0.93", zorder=0)
            axis.set_xlim(-0.4, len(sizes) - 0.6)
            axis.set_xticks(range(len(sizes)), [size_text(size) for size in sizes])
            axis.grid(True, alpha=0.3)
        ratio_axis.axhline(1, color="black", linewidth=1.2)
        ratio_axis.set_title(f"{kernel}\n{LIMIT_TEXT[limit]}", fontsize=13)
        rate_axis.set_xlabel("output size")
    grid[0, 0].set_ylim(0, top)
    grid[0, 0].set_ylabel("speed / the kernel's limit")
    grid[1, 0].set_ylim(0, 1.1 * fastest)
    grid[1, 0].set_ylabel("GB/s of output written")
    # In the legend, not on the plot, where lines would cross them.
    handles, texts = grid[0, 0].get_legend_handles_labels()
    limit_handles, _ = grid[1, 0].get_legend_handles_labels()
    handles += limit_handles
    texts += ["the limit (1 in the top row)"]
    if shaded:
        handles.append(Patch(color="0.93"))
        texts.append("outputs larger than the L3 cache")
    fig.legend(handles, texts, loc="lower center", ncol=3, frameon=False,
               bbox_to_anchor=(0.5, 0.05))
    if packing_above_limit:
        fig.text(0.5, 0.005, STREAMED_LIMIT_NOTE, ha="center", va="bottom", fontsize=11,
                 color="0.25")
    fig.suptitle(title)
    fig.tight_layout(rect=(0, 0.16, 1, 1))
    fig.savefig(path, dpi=80)


def last_level_cache(context):
    return max((c["size"] for c in context.get("caches", []) if c["type"] != "Instruction"),
               default=0)


def machine(context):
    """One line on the machine and its load while the benchmarks ran."""
    caches = ", ".join(f"L{c['level']}{'d' if c['type'] == 'Data' else ''} "
                       f"{size_text(c['size'])}" for c in context.get("caches", [])
                       if c["type"] != "Instruction")
    load = " ".join(f"{x:.1f}" for x in context.get("load_avg", []))
    return (f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz "
            f"({caches}), load average {load or '?'}")


def main():
    results, out_dir = sys.argv[1], sys.argv[2]
    build = sys.argv[3] if len(sys.argv) > 3 else "library"
    context, runs = load(results)
    if not runs:
        sys.exit(f"{results}: no benchmark ran (a filter that matches none?)")
    print(machine(context) + "\n")
    text = table(runs)
    with open(os.path.join(out_dir, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    repetitions = max(len(v) for v in runs.values())
    title = (f"{build}, one pinned thread, best of {repetitions} repetitions\n"
             f"{machine(context)}")
    plot(runs, os.path.join(out_dir, "plot.png"), title, last_level_cache(context))


if __name__ == "__main__":
    main()
