"""`python3 -m quantization_kernels bench decode`: one decode step of a
decoder's linear layers against the read limit and float32 and int8 peers;
`bench crossover`: the layer library's two ways over batches 1 to 64.

decode: the 28 linear layers of four 7B-shaped decoder blocks (q, k, v, o
4096 x 4096; gate, up 11008 x 4096; down 4096 x 11008), whose codes (392 MiB
int4, 784 MiB int8) are far beyond the caches, run in order as one step of
b tokens, b = 1 and b = 8, on one thread and on all cores. Beside the layer
(with float32 activations, and with int8 ones where the library has them),
in the same run and on the same threads: the read limit (the layer library
reading the same code arrays once, in order, with vector loads), the layer
on its tiles and the BLAS alone (today's way, no batch fused) and on its
fused kernels alone (every batch fused), numpy float32 `x @ W.T`, torch
float32 and torch's dynamic int8 layers, all on the same weights. The ways
take turns, round after round, each turn two steps after a pause (for the
threads of the way before to stop spinning), the second timed; each figure
is the median turn, shown per token: the step's time over its b tokens.

crossover: for each batch, the layer with its fused kernels against its
tiles and the BLAS (today's way), on a 4096 x 4096 layer, and the layer with
its built-in fused batches against the tiles; the batches where the fused
kernels are as fast are the ones to build in.
"""

import inspect
import os
import statistics
import time
from functools import partial

import numpy as np

from ._bench_linear import _BlasThreads, _torch_or_none
from ._linear import linear_library
from ._threads import available_cores

# (n, k) of one decoder block's layers, in the order a token runs them.
BLOCK = ((4096, 4096),) * 4 + ((11008, 4096),) * 2 + ((4096, 11008),)
BLOCKS = 4
# `--quick`: one block (its codes still beyond the caches), fewer turns and
# shorter pauses between them.
QUICK_BLOCKS = 1
QUICK_REPEAT = 2
QUICK_SETTLE_SECONDS = 0.1
BATCHES = (1, 8)
# The activations the layer takes: float32 always, int8 where Library.linear
# has them (activations="int8").
ACTIVATIONS = ("float32", "int8")
SETTLE_SECONDS = 0.2
CROSSOVER_BATCHES = (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 24, 32, 48, 64)
CROSSOVER_LAYER = (4096, 4096)
# Past this many times the tiles' time, the fused kernels are timed no more.
CROSSOVER_GIVE_UP = 3.0


def median_turns(actions, repeat, settle=None):
    """The median time of each action's second call over `repeat` turns,
    the actions taking turns, each turn after `settle` seconds (default
    SETTLE_SECONDS)."""
    times = [[] for _ in actions]
    for _ in range(repeat):
        for index, action in enumerate(actions):
            time.sleep(SETTLE_SECONDS if settle is None else settle)
            action()
            start = time.perf_counter()
            action()
            times[index].append(time.perf_counter() - start)
    return [statistics.median(each) for each in times]


def openblas_kernels():
    """What threadpoolctl reports of each BLAS loaded: its name, version and
    the kernels (architecture) it chose."""
    from threadpoolctl import threadpool_info
    return "; ".join(f"{info.get('internal_api')} {info.get('version')} "
                     f"{info.get('architecture', '?')} kernels"
                     for info in threadpool_info() if info["user_api"] == "blas")


class _Model:
    """The codes, scales and float32 weights of the decoder's layers, and
    torch's float32 and dynamic int8 layers on the same weights."""

    def __init__(self, library, torch, blocks):
        rng = np.random.default_rng(0)
        self.shapes = BLOCK * blocks
        self.codes = {8: [], 4: []}
        self.scales, self.floats = [], []
        for n, k in self.shapes:
            codes = rng.integers(-127, 128, (n, k), dtype=np.int8)
            scale_list = rng.uniform(0, 0.02, n).astype(np.float32)
            self.codes[8].append(codes)
            self.codes[4].append(rng.integers(-128, 128, (n, k // 2), dtype=np.int8))
            self.scales.append(scale_list)
            self.floats.append(library.extract_int8_weight_to_float(codes, scale_list, threads=0))
        self.torch_float = self.torch_int8 = None
        if torch is not None:
            layers = []
            for (n, k), weight in zip(self.shapes, self.floats):
                layer = torch.nn.Linear(k, n, bias=False)
                layer.weight = torch.nn.Parameter(torch.from_numpy(weight), requires_grad=False)
                layers.append(layer)
            self.torch_float = torch.nn.ModuleList(layers)
            self.torch_int8 = torch.ao.quantization.quantize_dynamic(
                torch.nn.ModuleList(layers), {torch.nn.Linear}, dtype=torch.qint8)

    def code_bytes(self, bits):
        return sum(codes.nbytes for codes in self.codes[bits])


def activation_modes(library, bits):
    """The activations that `library.linear` takes for `bits`, and for each
    other one left out, why (a library without them takes no
    `activations`)."""
    modes = ["float32"]
    if "activations" not in inspect.signature(library.linear).parameters:
        return modes, {name: "this library's linear takes no activations"
                       for name in ACTIVATIONS[1:]}
    left_out = {}
    x = np.ones((1, 32), np.float32)
    weight = np.ones((1, 32 * bits // 8), np.int8)
    for activations in ACTIVATIONS[1:]:
        try:
            library.linear(x, weight, np.ones(1, np.float32), bits=bits, activations=activations)
        except (TypeError, ValueError, NotImplementedError) as error:
            left_out[activations] = str(error)
        else:
            modes.append(activations)
    return modes, left_out


def _way_name(bits, activations):
    return f"layer int{bits}" + ("" if activations == "float32" else f" {activations} act")


def run_decode(library, repeat, plot=None, blocks=BLOCKS, batches=BATCHES, settle=None):
    """Prints the decode benchmark for `library`, and saves its plot to
    `plot` (a PNG file name) if given; `settle` as median_turns takes it."""
    torch = _torch_or_none()
    threads_setter = _BlasThreads(torch)
    layer = linear_library(library.path)
    cores = available_cores()
    model = _Model(library, torch, blocks)
    modes = {}
    print(f"library: {library.path} (variant: {library.variant or 'given by path'})")
    print(f"BLAS: {openblas_kernels()}")
    for bits in (4, 8):
        modes[bits], left_out = activation_modes(library, bits)
        print(f"int{bits} activations: {', '.join(modes[bits])}"
              + "".join(f"; not {name}: {why}" for name, why in left_out.items()))
    print(f"{len(model.shapes)} layers, codes {model.code_bytes(4) / 2**20:.0f} MiB int4, "
          f"{model.code_bytes(8) / 2**20:.0f} MiB int8; {_fused_text(layer)}; "
          f"median of {repeat} turns; load average before: "
          f"{os.getloadavg()[0]:.1f}")
    print("ms/token: the time of one step of b tokens, divided by b")
    built_in = {bits: layer.fused_batches(bits) for bits in (4, 8)}
    rng = np.random.default_rng(1)
    rows = []
    for batch in batches:
        inputs = {k: rng.standard_normal((batch, k)).astype(np.float32)
                  for k in {k for _, k in model.shapes}}
        outputs = [np.empty((batch, n), np.float32) for n, _ in model.shapes]
        for count in (1, cores):
            ways = {}

            def step(bits, fused, activations="float32"):
                layer.set_fused_batches(bits, *fused)
                chosen = {} if activations == "float32" else {"activations": activations}
                for (_, k), codes, scale_list, out in zip(model.shapes, model.codes[bits],
                                                          model.scales, outputs):
                    library.linear(inputs[k], codes, scale_list, bits=bits, out=out,
                                   threads=count, **chosen)

            for bits in (4, 8):
                ways[f"read limit int{bits}"] = (
                    lambda bits=bits: [layer.read(codes, count) for codes in model.codes[bits]])
                for activations in modes[bits]:
                    ways[_way_name(bits, activations)] = partial(
                        step, bits, built_in[bits], activations)
                ways[f"tiles int{bits}"] = partial(step, bits, _NEVER_FUSED)
                ways[f"fused int{bits}"] = partial(step, bits, _ALWAYS_FUSED)
            ways["numpy float32"] = lambda: [
                np.matmul(inputs[k], weight.T, out=out)
                for (_, k), weight, out in zip(model.shapes, model.floats, outputs)]
            if torch is not None:
                tensors = {k: torch.from_numpy(x) for k, x in inputs.items()}

                def torch_way(modules):
                    with torch.inference_mode():
                        for (_, k), module in zip(model.shapes, modules):
                            module(tensors[k])

                ways["torch float32"] = lambda: torch_way(model.torch_float)
                ways["torch dynamic int8"] = lambda: torch_way(model.torch_int8)
            try:
                with threads_setter.limit(count):
                    times = median_turns(list(ways.values()), repeat, settle)
                    seconds = dict(zip(ways, times))
            finally:
                for bits, fused in built_in.items():
                    layer.set_fused_batches(bits, *fused)
            rows.append((batch, count, seconds))
            _print_rows(batch, count, seconds, modes, first=len(rows) == 1)
    print(f"load average after: {os.getloadavg()[0]:.1f}")
    if plot:
        _plot(rows, plot, library, cores, len(model.shapes))


def _print_rows(batch, count, seconds, modes, first):
    """One row for each bit width and activations: ms per token, and every
    other way's time over the layer's. Tiles and fused kernels are timed on
    float32 activations only."""
    peers = [name for name in ("torch dynamic int8", "numpy float32", "torch float32")
             if name in seconds]
    if first:
        print(f"{'b':>2} {'threads':>7} {'bits':>4} {'acts':>7} {'ms/token':>9} "
              f"{'read ms':>8} {'x read limit':>12} {'x tiles':>8} {'x fused':>8}"
              + "".join(f" {'x ' + name:>21}" for name in peers))
    per_token = 1e3 / batch
    for bits in (4, 8):
        read_seconds = seconds[f"read limit int{bits}"]
        for activations in modes[bits]:
            layer_seconds = seconds[_way_name(bits, activations)]
            ratios = [seconds[f"{way} int{bits}"] / layer_seconds
                      if activations == "float32" else None for way in ("tiles", "fused")]
            print(f"{batch:2} {count:7} {'int' + str(bits):>4} {activations:>7} "
                  f"{layer_seconds * per_token:9.2f} {read_seconds * per_token:8.2f} "
                  f"{read_seconds / layer_seconds:12.2f}"
                  + "".join(f" {'-':>8}" if ratio is None else f" {ratio:7.2f}x"
                            for ratio in ratios)
                  + "".join(f" {seconds[name] / layer_seconds:20.2f}x" for name in peers),
                  flush=True)
    print("   peers ms/token: " + ", ".join(f"{name} {seconds[name] * per_token:.1f}"
                                            for name in peers), flush=True)


def _plot(rows, path, library, cores, layers):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    # The layer as built, beside the limit and its peers.
    names = [name for name in rows[0][2] if not name.startswith(("tiles", "fused"))]
    figure, axes = plt.subplots(figsize=(12, 5))
    width = 0.8 / len(names)
    for index, name in enumerate(names):
        axes.bar([group + index * width for group in range(len(rows))],
                 [seconds[name] * 1e3 / batch for batch, _, seconds in rows], width, label=name)
    axes.set_xticks([group + 0.4 - width / 2 for group in range(len(rows))])
    axes.set_xticklabels([f"b = {batch}, {count} thread{'s' if count > 1 else ''}"
                          for batch, count, _ in rows])
    axes.set_yscale("log")
    axes.set_ylabel("ms per token: step / b (log scale, lower is faster)")
    axes.set_title(f"A decode step through {layers} 7B-shaped linear layers, per token "
                   f"({library.variant or 'given file'}, {cores} cores)")
    axes.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1))
    axes.grid(axis="y", which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"plot: {path}")


def _fused_text(layer):
    return "fused batches: " + ", ".join(
        f"int{bits} {'%d-%d' % layer.fused_batches(bits)}" for bits in (4, 8))


_NEVER_FUSED, _ALWAYS_FUSED = (1, 0), (1, 2**40)


def run_crossover(library, repeat, batches=CROSSOVER_BATCHES, shape=CROSSOVER_LAYER):
    """Prints the crossover sweep for `library`."""
    layer = linear_library(library.path)
    if not layer.has_blas:
        raise SystemExit("the layer library has no BLAS: nothing to compare")
    cores = available_cores()
    n, k = shape
    rng = np.random.default_rng(0)
    codes = {8: rng.integers(-127, 128, (n, k), dtype=np.int8),
             4: rng.integers(-128, 128, (n, k // 2), dtype=np.int8)}
    scale_list = rng.uniform(0, 0.02, n).astype(np.float32)
    print(f"library: {library.path} (variant: {library.variant or 'given by path'})")
    print(f"BLAS: {openblas_kernels()}; layer {n} x {k}; median of {repeat} turns; "
          f"built-in {_fused_text(layer)}")
    print(f"{'bits':>4} {'threads':>7} {'b':>3} {'tiles ms':>9} {'fused ms':>9} "
          f"{'tiles/fused':>11} {'layer ms':>9} {'tiles/layer':>11}")
    built_in = {bits: layer.fused_batches(bits) for bits in (4, 8)}
    try:
        for bits in (4, 8):
            for count in (1, cores):
                faster, give_up = [], False
                for batch in batches:
                    x = rng.standard_normal((batch, k)).astype(np.float32)

                    def way(fused):
                        layer.set_fused_batches(bits, *fused)
                        library.linear(x, codes[bits], scale_list, bits=bits, threads=count)

                    actions = [lambda: way(_NEVER_FUSED), lambda: way(built_in[bits])]
                    if not give_up:
                        actions.append(lambda: way((batch, batch)))
                    seconds = median_turns(actions, repeat)
                    tiles, built = seconds[0], seconds[1]
                    fused = seconds[2] if not give_up else float("nan")
                    if fused <= tiles:
                        faster.append(batch)
                    give_up = give_up or fused > CROSSOVER_GIVE_UP * tiles
                    print(f"{bits:4} {count:7} {batch:3} {tiles * 1e3:9.3f} "
                          f"{fused * 1e3:9.3f} {tiles / fused:11.2f} {built * 1e3:9.3f} "
                          f"{tiles / built:11.2f}", flush=True)
                print(f"int{bits}, {count} threads: fused kernels as fast at b = "
                      f"{', '.join(map(str, faster)) or 'none'}", flush=True)
    finally:
        for bits, fused in built_in.items():
            layer.set_fused_batches(bits, *fused)
