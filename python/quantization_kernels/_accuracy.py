"""`python3 -m quantization_kernels accuracy`: what int8 and int4 cost in
accuracy, with the absmax and with the mse scale.

For weight matrices drawn like trained layers' and for a small decoder block
built here, it prints a markdown table of

- weight RMSE, relative: sqrt(sum((W' - W)**2) / sum(W**2)), W' the
  weights the kernels rebuild from the codes and scales;
- output error: |y' - y| / |y| (Frobenius norms), y the float64 result of the
  float32 weights and y' that of linear() on the codes, on Gaussian inputs.
  For the decoder block, y is the block's update to its input (its output
  minus the residual), which the residual would otherwise hide. The last
  column: with the absmax scale and x rounded to int8 (activations="int8").

and then the time that quantizing an 11008 x 4096 layer takes. Everything is
seeded: the figures are the same on every run (the times aside).
"""

import os
import time
from dataclasses import dataclass

import numpy as np

from ._quantize import SCALES, quantize_int8

WIDTHS = (8, 4)
SEED = 2024


@dataclass(frozen=True)
class Sizes:
    rows: int          # of each weight matrix
    columns: int
    batch: int         # input rows per layer
    model_width: int   # of the decoder block
    heads: int
    positions: int
    timed_layer: tuple


FULL = Sizes(rows=1024, columns=4096, batch=64, model_width=512, heads=8, positions=64,
             timed_layer=(11008, 4096))
QUICK = Sizes(rows=8, columns=64, batch=4, model_width=32, heads=2, positions=4,
              timed_layer=(16, 64))


def weight_distributions(rng, rows, columns):
    """name -> float32 (rows, columns) weights: distributions like trained layers'."""
    outliers = rng.standard_normal((rows, columns))
    # A few input features far larger than the rest, as in large language
    # models' projections: 1 column in 512, 20 times the others.
    outliers[:, rng.choice(columns, max(1, columns // 512), replace=False)] *= 20
    return {
        "Gaussian": rng.standard_normal((rows, columns)).astype(np.float32),
        "Student-t(4)": rng.standard_t(4, (rows, columns)).astype(np.float32),
        "outlier columns": outliers.astype(np.float32),
        "uniform": rng.uniform(-1, 1, (rows, columns)).astype(np.float32),
    }


class QuantizedWeights:
    """Weight matrices quantized one way, with the sums behind their RMSE."""

    def __init__(self, library, bits, scale):
        self.library, self.bits, self.scale = library, bits, scale
        self.codes = {}
        self.squared_error = self.squared_weight = 0.0

    def add(self, name, weight):
        quantize, extract = _functions(self.library, self.bits)
        codes, scale_list = quantize(weight, scale=self.scale)
        error = extract(codes, scale_list).astype(np.float64) - weight
        self.squared_error += float(np.einsum("ij,ij->", error, error))
        self.squared_weight += float(np.einsum("ij,ij->", weight, weight, dtype=np.float64))
        self.codes[name] = (codes, scale_list)

    def project(self, name, x, activations="float32"):
        """x @ W.T through the quantized layer, as float64."""
        codes, scale_list = self.codes[name]
        return self.library.linear(x.astype(np.float32), codes, scale_list, bits=self.bits,
                                   activations=activations).astype(np.float64)

    def project_int8(self, name, x):
        """project() with x rounded to int8."""
        return self.project(name, x, "int8")

    def weight_rmse(self):
        return np.sqrt(self.squared_error / self.squared_weight)


def _functions(library, bits):
    """(quantize, extract) of codes of `bits` bits."""
    if bits == 8:
        return quantize_int8, library.extract_int8_weight_to_float
    return library.quantize_int4, library.extract_int4_weight_to_float


def relative_error(result, reference):
    return float(np.linalg.norm(result - reference) / np.linalg.norm(reference))


def decoder_block_weights(rng, sizes):
    """name -> float32 weights of a decoder block, heavy-tailed as trained
    weights are: Student-t(4) entries of variance 1 / fan-in."""
    width = sizes.model_width
    hidden = 2 * (4 * width // 3)  # even, for int4
    shapes = {"query": (width, width), "key": (width, width), "value": (width, width),
              "attention out": (width, width), "gate": (hidden, width), "up": (hidden, width),
              "down": (width, hidden)}
    # Student-t(4) has variance 2.
    return {name: (rng.standard_t(4, shape) / np.sqrt(2 * shape[1])).astype(np.float32)
            for name, shape in shapes.items()}


def decoder_block_update(x, project, heads):
    """What a pre-norm decoder block adds to its input x (positions, width):
    causal multi-head attention, then a SwiGLU MLP, each behind an RMS norm
    and a residual. project(name, x) gives x @ W[name].T."""
    def rms_normalised(values):
        return values / np.sqrt(np.mean(values ** 2, axis=-1, keepdims=True) + 1e-6)

    positions, width = x.shape
    normalised = rms_normalised(x)
    per_head = width // heads
    query, key, value = (
        project(name, normalised).reshape(positions, heads, per_head).transpose(1, 0, 2)
        for name in ("query", "key", "value"))
    logits = query @ key.transpose(0, 2, 1) / np.sqrt(per_head)
    logits[:, np.triu(np.ones((positions, positions), bool), 1)] = -np.inf  # causal
    weights = np.exp(logits - logits.max(axis=-1, keepdims=True))
    weights /= weights.sum(axis=-1, keepdims=True)
    attended = (weights @ value).transpose(1, 0, 2).reshape(positions, width)
    middle = x + project("attention out", attended)
    normalised = rms_normalised(middle)
    gate = project("gate", normalised)
    mlp = project("down", gate / (1 + np.exp(-gate)) * project("up", normalised))
    return middle + mlp - x


def accuracy_rows(library, sizes, rng):
    """(weights, bits, {scale: (weight RMSE, output error)}, output error
    with the absmax scale and int8 activations) for each case."""
    for name, weight in weight_distributions(rng, sizes.rows, sizes.columns).items():
        x = rng.standard_normal((sizes.batch, sizes.columns))
        reference = x @ weight.T.astype(np.float64)
        for bits in WIDTHS:
            figures, quantized = {}, {}
            for scale in SCALES:
                quantized[scale] = QuantizedWeights(library, bits, scale)
                quantized[scale].add(name, weight)
                figures[scale] = (quantized[scale].weight_rmse(),
                                  relative_error(quantized[scale].project(name, x), reference))
            int8_x = quantized["absmax"].project_int8(name, x)
            yield name, bits, figures, relative_error(int8_x, reference)

    weights = decoder_block_weights(rng, sizes)

    def float_projection(name, values):
        return values @ weights[name].T.astype(np.float64)

    x = rng.standard_normal((sizes.positions, sizes.model_width))
    reference = decoder_block_update(x, float_projection, sizes.heads)
    for bits in WIDTHS:
        figures, quantized = {}, {}
        for scale in SCALES:
            quantized[scale] = QuantizedWeights(library, bits, scale)
            for name, weight in weights.items():
                quantized[scale].add(name, weight)
            update = decoder_block_update(x, quantized[scale].project, sizes.heads)
            figures[scale] = (quantized[scale].weight_rmse(), relative_error(update, reference))
        int8_x = decoder_block_update(x, quantized["absmax"].project_int8, sizes.heads)
        yield "decoder block", bits, figures, relative_error(int8_x, reference)


def quantizing_seconds(library, shape, rng):
    """{(bits, scale): seconds} to quantize one Gaussian float32 layer of `shape`."""
    weight = rng.standard_normal(shape, np.float32)
    seconds = {}
    for bits in WIDTHS:
        quantize = _functions(library, bits)[0]
        for scale in SCALES:
            start = time.perf_counter()
            quantize(weight, scale=scale)
            seconds[bits, scale] = time.perf_counter() - start
    return seconds


def run_accuracy(library, sizes=FULL):
    """Prints the accuracy table and the quantizing times."""
    rng = np.random.default_rng(SEED)
    print(f"weights: {sizes.rows} x {sizes.columns} per distribution, {sizes.batch} Gaussian "
          f"inputs; decoder block: width {sizes.model_width}, {sizes.heads} heads, "
          f"{sizes.positions} positions; seed {SEED}")
    print()
    print("| weights | width | weight RMSE, absmax | mse | mse / absmax "
          "| output error, absmax | mse | absmax, int8 activations |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name, bits, figures, int8_output in accuracy_rows(library, sizes, rng):
        (absmax_rmse, absmax_output), (mse_rmse, mse_output) = figures["absmax"], figures["mse"]
        print(f"| {name} | int{bits} | {absmax_rmse:.2%} | {mse_rmse:.2%} "
              f"| {mse_rmse / absmax_rmse:.2f} | {absmax_output:.2%} | {mse_output:.2%} "
              f"| {int8_output:.2%} |", flush=True)
    print()
    print("weight RMSE: of the weights the kernels rebuild, relative to the weights' RMS; "
          "output error: |y' - y| / |y| for y = x @ W.T on Gaussian x, and for the decoder "
          "block y = its update to its input (output minus residual)")
    print()
    rows, columns = sizes.timed_layer
    load = os.getloadavg()[0]
    seconds = quantizing_seconds(library, sizes.timed_layer, rng)
    print(f"quantizing a {rows} x {columns} float32 layer (load average {load:.1f}): "
          + "; ".join(f"int{bits} " + ", ".join(f"{scale} {seconds[bits, scale]:.2f} s"
                                                 for scale in SCALES) for bits in WIDTHS))
