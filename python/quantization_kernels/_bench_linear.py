"""`python3 -m quantization_kernels bench linear`: the quantized linear layer
against float32 layers on the same inputs.

For each layer size, batch and thread setting, in the same run: numpy's
`x @ W.T` on the already converted float32 W (its BLAS on as many threads),
converting all of W into a new array and then multiplying (as a host without
the layer would), torch's float32 nn.Linear where torch is installed, and
`linear()` with int8 and with int4 weights. The candidates take turns, round
after round, so that a change in the machine's load reaches all of them.

Each turn is a burst of calls after a pause, timed warm: a model runs its
layers one after another, all of them one way, and each way keeps threads
waiting for its next call (OpenBLAS's spin on every core for about 0.1 s
after each call). Right after another way those threads would still be
spinning, and taking the cores from the way being timed. Each figure is the
best call of --repeat turns. Speed-ups are the other way's time divided by
the layer's.
"""

import os
import time
import tracemalloc

import numpy as np

from ._threads import available_cores

LAYERS = ((4096, 4096), (11008, 4096))  # (n, k): output and input features
BATCHES = (1, 8, 32)
# Seconds before each turn, for the threads of the way before to stop
# spinning, and calls per turn, the first of which wakes the way's own.
SETTLE_SECONDS = 0.15
BURST = 3


def best_warm_times(actions, repeat):
    """The best time of each action over `repeat` turns of BURST calls each,
    the actions taking turns, each turn after SETTLE_SECONDS."""
    best = [float("inf")] * len(actions)
    for _ in range(repeat):
        for index, action in enumerate(actions):
            time.sleep(SETTLE_SECONDS)
            for _ in range(BURST):
                start = time.perf_counter()
                action()
                best[index] = min(best[index], time.perf_counter() - start)
    return best


def peak_extra_bytes(action):
    """The most memory that `action` holds at once beyond what it was given."""
    tracemalloc.start()
    try:
        action()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


class _BlasThreads:
    """Sets numpy's and torch's float32 references to the same number of threads."""

    def __init__(self, torch):
        from threadpoolctl import ThreadpoolController
        self._controller = ThreadpoolController()
        self._torch = torch

    def limit(self, threads):
        if self._torch is not None:
            self._torch.set_num_threads(threads)
        return self._controller.limit(limits=threads, user_api="blas")


def _torch_or_none():
    try:
        import torch
    except ImportError:
        return None
    return torch


def run_linear(library, repeat):
    """Prints the layer benchmark for `library`, each figure the best of `repeat`."""
    torch = _torch_or_none()
    blas = _BlasThreads(torch)
    cores = available_cores()
    rng = np.random.default_rng(0)
    print(f"library: {library.path} (variant: {library.variant or 'given by path'})")
    print(f"load average before: {os.getloadavg()[0]:.1f}; threads=0 is {cores} threads; "
          f"best of {repeat}; speed-up = the other way's time / the layer's time")
    print(f"{'n x k':>12} {'b':>3} {'threads':>7} {'numpy ms':>9} {'torch ms':>9} "
          f"{'bits':>4} {'layer ms':>9} {'vs numpy':>8} {'vs torch':>8} "
          f"{'vs convert-all':>14} {'peak extra MiB':>14}")
    for n, k in LAYERS:
        codes = {8: rng.integers(-127, 128, (n, k), dtype=np.int8),
                 4: rng.integers(-128, 128, (n, k // 2), dtype=np.int8)}
        scale_list = rng.uniform(0, 0.02, n).astype(np.float32)
        bias = rng.standard_normal(n).astype(np.float32)
        converted = {8: library.extract_int8_weight_to_float(codes[8], scale_list, threads=0),
                     4: library.extract_int4_weight_to_float(codes[4], scale_list, threads=0)}
        extract = {8: library.extract_int8_weight_to_float,
                   4: library.extract_int4_weight_to_float}
        reference = None
        if torch is not None:
            reference = torch.nn.Linear(k, n)
            with torch.no_grad():
                reference.weight.copy_(torch.from_numpy(converted[8]))
                reference.bias.copy_(torch.from_numpy(bias))
        for batch in BATCHES:
            x = rng.standard_normal((batch, k)).astype(np.float32)
            x_tensor = None if torch is None else torch.from_numpy(x)
            out = np.empty((batch, n), np.float32)
            for threads in (1, 0):
                count = threads or cores

                def numpy_layer():
                    np.add(np.matmul(x, converted[8].T, out=out), bias, out=out)

                def torch_layer():
                    with torch.inference_mode():
                        reference(x_tensor)

                def convert_all_layer(bits):
                    weight = extract[bits](codes[bits], scale_list, threads=threads)
                    np.add(np.matmul(x, weight.T, out=out), bias, out=out)

                def layer(bits):
                    library.linear(x, codes[bits], scale_list, bias, bits=bits, out=out,
                                   threads=threads)

                for bits in (8, 4):
                    actions = [numpy_layer, lambda: convert_all_layer(bits),
                               lambda: layer(bits)]
                    if torch is not None:
                        actions.append(torch_layer)
                    with blas.limit(count):
                        seconds = best_warm_times(actions, repeat)
                    layer(bits)
                    expected = x @ converted[bits].T + bias
                    if not np.allclose(out, expected, rtol=1e-4, atol=1e-3):
                        raise SystemExit(f"{n} x {k}, int{bits}: the layer and numpy disagree")
                    peak = peak_extra_bytes(lambda: layer(bits))
                    numpy_seconds, convert_all_seconds, layer_seconds = seconds[:3]
                    torch_columns = f"{'-':>9}"
                    versus_torch = f"{'-':>8}"
                    if torch is not None:
                        torch_columns = f"{seconds[3] * 1e3:9.2f}"
                        versus_torch = f"{seconds[3] / layer_seconds:7.2f}x"
                    print(f"{f'{n} x {k}':>12} {batch:3} {threads:7} "
                          f"{numpy_seconds * 1e3:9.2f} {torch_columns} {bits:4} "
                          f"{layer_seconds * 1e3:9.2f} {numpy_seconds / layer_seconds:7.2f}x "
                          f"{versus_torch} {convert_all_seconds / layer_seconds:13.2f}x "
                          f"{peak / 2**20:14.2f}", flush=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}")
