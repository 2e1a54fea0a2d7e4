"""`python3 -m quantization_kernels bench calls`: what a layer call costs
beyond its kernels.

A 64 x 64 int4 layer at b = 1, where the kernels take about a microsecond:
the layer library called alone (a prebound ctypes function given the
arrays' addresses), `qk.linear` on numpy arrays and on tensors,
`QuantizedLinear` and torch's float32 `nn.Linear`, each the median of many
calls. Then one decode token, the 28 layers of four 7B-shaped decoder
blocks (see bench decode) at b = 1 on one thread and on all cores: the
layer library alone, `qk.linear` and `QuantizedLinear`, taking turns; each
figure is the median token, its ratio against the layer library alone.
"""

import statistics
import time

import numpy as np

from ._bench_decode import BLOCK, BLOCKS
from ._bench_linear import _torch_or_none
from ._linear import linear_library
from ._threads import available_cores

SMALL_LAYER = (64, 64)
SMALL_CALLS = 2000


def _median_call_seconds(call, calls, repeat):
    """The median over `repeat` runs of `calls` calls, per call."""
    call()
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        runs.append((time.perf_counter() - start) / calls)
    return statistics.median(runs)


def _alone(layer, x, codes, scale_list, out, threads):
    """A call of the layer library alone, with everything prepared."""
    multiply = layer._multiply
    arguments = (x.ctypes.data, codes.ctypes.data, scale_list.ctypes.data, None,
                 out.ctypes.data, len(x), len(codes), 2 * codes.shape[1], 4, threads)
    return lambda: multiply(*arguments)


def run_calls(library, repeat):
    """Prints both parts for `library`."""
    torch = _torch_or_none()
    layer = linear_library(library.path)
    rng = np.random.default_rng(0)
    print(f"library: {library.path}; shared machine: medians, and ratios within one run")

    n, k = SMALL_LAYER
    x = rng.standard_normal((1, k)).astype(np.float32)
    codes = rng.integers(-128, 128, (n, k // 2), dtype=np.int8)
    scale_list = rng.uniform(0, 0.02, n).astype(np.float32)
    out = np.empty((1, n), np.float32)
    ways = {"layer library alone": _alone(layer, x, codes, scale_list, out, 1),
            "qk.linear, numpy": lambda: library.linear(x, codes, scale_list, bits=4)}
    if torch is not None:
        from .torch import QuantizedLinear
        float_layer = torch.nn.Linear(k, n, bias=False)
        quantized = QuantizedLinear.from_float(float_layer, bits=4, threads=1)
        tensors = [torch.from_numpy(array) for array in (x, codes, scale_list)]
        x_tensor = tensors[0]
        ways["qk.linear, tensors"] = lambda: library.linear(*tensors, bits=4)
        ways["QuantizedLinear"] = lambda: quantized(x_tensor)
        ways["torch nn.Linear float32"] = lambda: float_layer(x_tensor)
        torch_threads = torch.get_num_threads()
        torch.set_num_threads(1)
        inference = torch.inference_mode()
        inference.__enter__()
    try:
        print(f"\n{n} x {k} int4, b = 1, one thread: microseconds per call")
        alone = None
        for name, call in ways.items():
            seconds = _median_call_seconds(call, SMALL_CALLS, repeat)
            alone = alone or seconds
            print(f"  {name:26} {seconds * 1e6:8.2f} us  {seconds / alone:6.2f}x")
        _run_token(library, layer, torch, rng, repeat)
    finally:
        if torch is not None:
            inference.__exit__(None, None, None)
            torch.set_num_threads(torch_threads)


def _run_token(library, layer, torch, rng, repeat):
    shapes = BLOCK * BLOCKS
    all_codes = [rng.integers(-128, 128, (n, k // 2), dtype=np.int8) for n, k in shapes]
    all_scales = [rng.uniform(0, 0.02, n).astype(np.float32) for n, _ in shapes]
    xs = {k: rng.standard_normal((1, k)).astype(np.float32) for _, k in shapes}
    outs = [np.empty((1, n), np.float32) for n, _ in shapes]
    cores = available_cores()
    print(f"\none token, {len(shapes)} int4 layers of 7B shape, b = 1: ms per token")
    for threads in (1, cores):
        alone_calls = [_alone(layer, xs[k], codes, scales, out, threads)
                       for (_, k), codes, scales, out in zip(shapes, all_codes, all_scales, outs)]
        ways = {"layer library alone": lambda: [call() for call in alone_calls],
                "qk.linear": lambda: [library.linear(xs[k], codes, scales, bits=4, out=out,
                                                     threads=threads)
                                      for (_, k), codes, scales, out
                                      in zip(shapes, all_codes, all_scales, outs)]}
        if torch is not None:
            from .torch import QuantizedLinear
            modules = []
            for (n, k), codes, scales in zip(shapes, all_codes, all_scales):
                module = QuantizedLinear(k, n, bias=False, bits=4, threads=threads)
                module.codes, module.scale_list = torch.from_numpy(codes), torch.from_numpy(scales)
                modules.append((module, torch.from_numpy(xs[k])))
            ways["QuantizedLinear"] = lambda: [module(x) for module, x in modules]
        times = {name: [] for name in ways}
        for _ in range(repeat):
            for name, token in ways.items():
                token()
                start = time.perf_counter()
                token()
                times[name].append(time.perf_counter() - start)
        alone = statistics.median(times["layer library alone"])
        print(f"  threads={threads}")
        for name, each in times.items():
            seconds = statistics.median(each)
            print(f"    {name:24} {seconds * 1e3:8.3f} ms  {seconds / alone:6.3f}x")
