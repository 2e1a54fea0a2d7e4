"""`python3 -m quantization_kernels accuracy`: what int8 and int4 cost in
accuracy, with the absmax scale, the mse scale, and codes calibrated on the
layer's inputs.

It prints markdown tables of

- weight RMSE, relative: sqrt(sum((W' - W)**2) / sum(W**2)), W' the
  weights the kernels rebuild from the codes and scales, for weight matrices
  drawn like trained layers' and like nn.Linear's initial ones (uniform);
- output error: |y' - y| / |y| (Frobenius norms), y the float64 result of the
  float32 weights and y' that of linear() on the codes, for those weights on
  inputs of zero and of positive mean (after ReLU or SiLU) and on
  anisotropic ones (correlated columns, a few loud channels), and for a
  small decoder block on its update to its input (its output minus the
  residual, which would otherwise hide it). Calibrated codes are chosen on
  other inputs of the same kind than those measured;
- a small network trained here on scikit-learn's digits: the error of its
  logits on held-out digits, and how many it classifies right;

and then the time that quantizing an 11008 x 4096 layer takes. Everything is
seeded: the figures are the same on every run (the times aside).
"""

import copy
import os
import time
import warnings
from dataclasses import dataclass

import numpy as np

from ._calibration import SecondMoments
from ._quantize import SCALES, quantize_int8

WIDTHS = (8, 4)
SEED = 2024
# How each column of output errors quantizes: keywords of the quantizers.
METHODS = {"absmax": {"scale": "absmax"}, "mse": {"scale": "mse"}, "calibrated": {}}
# One column more: the calibrated codes with x rounded to int8 on each call
# (activations="int8").
INT8_X = "calibrated, int8 x"
COLUMNS = (*METHODS, INT8_X)


@dataclass(frozen=True)
class Sizes:
    rows: int               # of each weight matrix
    columns: int
    batch: int              # input rows measured per layer
    calibration_rows: int   # input rows that calibrate each layer
    model_width: int        # of the decoder block
    heads: int
    positions: int
    calibration_sequences: int  # of `positions`, for the decoder block
    digits_epochs: int      # of training the digits network
    timed_layer: tuple


FULL = Sizes(rows=1024, columns=4096, batch=256, calibration_rows=8192, model_width=512,
             heads=8, positions=64, calibration_sequences=48, digits_epochs=8,
             timed_layer=(11008, 4096))
QUICK = Sizes(rows=8, columns=64, batch=16, calibration_rows=256, model_width=32, heads=2,
              positions=4, calibration_sequences=64, digits_epochs=1, timed_layer=(16, 64))


def weight_distributions(rng, rows, columns):
    """name -> float32 (rows, columns) weights: distributions like trained
    layers', and the uniform one nn.Linear starts from (whose scale the
    relative errors do not depend on)."""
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


class InputDistributions:
    """Layer inputs of several kinds, each drawn as often as needed from one
    fixed distribution. The anisotropic one, like trained models' hidden
    states: channels of log-normal scales, correlated through a shared part
    of twice the variance of the rest (of rank 1 in 64 columns), and 1
    channel in 256 20 times louder; drawn once, so that calibration and
    measurement see the same distribution."""

    NAMES = ("Gaussian", "ReLU", "SiLU", "abs(Gaussian)", "anisotropic")

    def __init__(self, rng, columns):
        rank = max(1, columns // 64)
        self.mixing = np.sqrt(2 / rank) * rng.standard_normal((rank, columns))
        self.channel_scales = np.exp(0.5 * rng.standard_normal(columns))
        self.channel_scales[rng.choice(columns, max(1, columns // 256), replace=False)] *= 20

    def draw(self, name, rng, rows):
        gaussian = rng.standard_normal((rows, self.mixing.shape[1]))
        if name == "ReLU":
            return np.maximum(gaussian, 0)
        if name == "SiLU":
            return gaussian / (1 + np.exp(-gaussian))
        if name == "abs(Gaussian)":
            return np.abs(gaussian)
        if name == "anisotropic":
            shared = rng.standard_normal((rows, len(self.mixing))) @ self.mixing
            return (gaussian + shared) * self.channel_scales
        return gaussian


class QuantizedWeights:
    """Weight matrices quantized one way, with the sums behind their RMSE."""

    def __init__(self, library, bits, method):
        self.library, self.bits, self.keywords = library, bits, METHODS[method]
        self.codes = {}
        self.squared_error = self.squared_weight = 0.0

    def add(self, name, weight, calibration=None):
        quantize, extract = _functions(self.library, self.bits)
        codes, scale_list = quantize(weight, calibration=calibration, **self.keywords)
        error = extract(codes, scale_list).astype(np.float64) - weight
        self.squared_error += float(np.einsum("ij,ij->", error, error))
        self.squared_weight += float(np.einsum("ij,ij->", weight, weight, dtype=np.float64))
        self.codes[name] = (codes, scale_list)

    def project(self, name, x, activations="float32"):
        """x @ W.T through the quantized layer, as float64."""
        codes, scale_list = self.codes[name]
        return self.library.linear(x.astype(np.float32), codes, scale_list, bits=self.bits,
                                   activations=activations).astype(np.float64)

    def project_int8_x(self, name, x):
        """project() with x rounded to int8."""
        return self.project(name, x, "int8")

    def weight_rmse(self):
        return np.sqrt(self.squared_error / self.squared_weight)


def _functions(library, bits):
    """(quantize, extract) of codes of `bits` bits."""
    if bits == 8:
        return quantize_int8, library.extract_int8_weight_to_float
    return library.quantize_int4, library.extract_int4_weight_to_float


def _calibration_of(method, inputs):
    return inputs if method in ("calibrated", INT8_X) else None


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


def weight_rows(library, weights):
    """(weights, bits, {scale: weight RMSE}) for each distribution."""
    for name, weight in weights.items():
        for bits in WIDTHS:
            figures = {}
            for scale in SCALES:
                quantized = QuantizedWeights(library, bits, scale)
                quantized.add(name, weight)
                figures[scale] = quantized.weight_rmse()
            yield name, bits, figures


def output_rows(library, sizes, weights, rng):
    """(weights, inputs, {bits: {method: output error}}) for each pair, and
    for the decoder block."""
    inputs = InputDistributions(rng, sizes.columns)
    for input_name in InputDistributions.NAMES:
        moments = SecondMoments(sizes.columns)
        moments.add(inputs.draw(input_name, rng, sizes.calibration_rows))
        x = inputs.draw(input_name, rng, sizes.batch)
        for name, weight in weights.items():
            reference = x @ weight.T.astype(np.float64)
            figures = {}
            for bits in WIDTHS:
                figures[bits], quantized = {}, {}
                for method in METHODS:
                    quantized[method] = QuantizedWeights(library, bits, method)
                    quantized[method].add(name, weight, _calibration_of(method, moments))
                    figures[bits][method] = relative_error(quantized[method].project(name, x),
                                                           reference)
                figures[bits][INT8_X] = relative_error(
                    quantized["calibrated"].project_int8_x(name, x), reference)
            yield name, input_name, figures
    yield ("decoder block", "Gaussian") + (decoder_block_errors(library, sizes, rng),)


def decoder_block_errors(library, sizes, rng):
    """{bits: {method: error of the block's update}}, calibrated on other
    sequences than those measured."""
    weights = decoder_block_weights(rng, sizes)
    moments = {name: SecondMoments(weight.shape[1]) for name, weight in weights.items()}

    def float_projection(name, values):
        return values @ weights[name].T.astype(np.float64)

    def recorded_projection(name, values):
        moments[name].add(values)
        return float_projection(name, values)

    for _ in range(sizes.calibration_sequences):
        decoder_block_update(rng.standard_normal((sizes.positions, sizes.model_width)),
                             recorded_projection, sizes.heads)
    x = rng.standard_normal((sizes.positions, sizes.model_width))
    reference = decoder_block_update(x, float_projection, sizes.heads)
    figures = {}
    for bits in WIDTHS:
        figures[bits], quantized = {}, {}
        for method in METHODS:
            quantized[method] = QuantizedWeights(library, bits, method)
            for name, weight in weights.items():
                quantized[method].add(name, weight, _calibration_of(method, moments[name]))
            update = decoder_block_update(x, quantized[method].project, sizes.heads)
            figures[bits][method] = relative_error(update, reference)
        update = decoder_block_update(x, quantized["calibrated"].project_int8_x, sizes.heads)
        figures[bits][INT8_X] = relative_error(update, reference)
    return figures


def digits_network(epochs):
    """(model, calibration inputs, test inputs, test labels): an MLP 64-512-
    512-10 with SiLU, trained on 1437 of scikit-learn's 8 x 8 digits with
    fixed seeds on one thread (the same weights on every run), the other 360
    held out. ImportError without torch or scikit-learn."""
    import torch
    from sklearn.datasets import load_digits
    from torch import nn

    digits = load_digits()
    images = torch.from_numpy((digits.data / 16).astype(np.float32))
    labels = torch.from_numpy(digits.target)
    order = torch.from_numpy(np.random.default_rng(SEED).permutation(len(images)))
    test, train = order[:360], order[360:]
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        torch.manual_seed(SEED)
        model = nn.Sequential(nn.Linear(64, 512), nn.SiLU(), nn.Linear(512, 512), nn.SiLU(),
                              nn.Linear(512, 10))
        optimiser = torch.optim.Adam(model.parameters(), lr=2e-3)
        shuffles = torch.Generator().manual_seed(SEED)
        for _ in range(epochs):
            shuffled = train[torch.randperm(len(train), generator=shuffles)]
            for start in range(0, len(shuffled), 128):
                batch = shuffled[start:start + 128]
                optimiser.zero_grad()
                nn.functional.cross_entropy(model(images[batch]), labels[batch]).backward()
                optimiser.step()
    finally:
        torch.set_num_threads(threads)
    return model.eval(), images[train], images[test], labels[test]


# The trained network's columns, each a way of converting it: keywords of
# quantize_linear_layers ("calibrated" is also given the training digits).
NETWORK_METHODS = {**METHODS, INT8_X: {"activations": "int8"}}


def digits_rows(epochs):
    """(bits, {method: (logit error, accuracy)}) for each width, and the
    float network's accuracy, or None without torch or scikit-learn."""
    try:
        import torch
        from .torch import quantize_linear_layers
        model, calibration, x, labels = digits_network(epochs)
    except ImportError:
        return None
    with torch.no_grad():
        reference = model(x)

    def accuracy(logits):
        return float((logits.argmax(dim=1) == labels).double().mean())

    rows = []
    for bits in WIDTHS:
        figures = {}
        for method, keywords in NETWORK_METHODS.items():
            with warnings.catch_warnings():  # that every layer was converted
                warnings.simplefilter("ignore")
                quantized = quantize_linear_layers(
                    copy.deepcopy(model), bits=bits,
                    calibration=_calibration_of(method, [calibration]), **keywords)
            with torch.no_grad():
                logits = quantized(x)
            figures[method] = (relative_error(logits.double().numpy(), reference.double().numpy()),
                               accuracy(logits))
        rows.append((bits, figures))
    return rows, accuracy(reference)


def quantizing_seconds(library, shape, rng):
    """{(bits, method): seconds} to quantize one Gaussian float32 layer of
    `shape`, calibrated on 512 Gaussian input rows."""
    weight = rng.standard_normal(shape, np.float32)
    inputs = rng.standard_normal((512, shape[1]), np.float32)
    seconds = {}
    for bits in WIDTHS:
        quantize = _functions(library, bits)[0]
        for method, keywords in METHODS.items():
            start = time.perf_counter()
            quantize(weight, calibration=_calibration_of(method, inputs), **keywords)
            seconds[bits, method] = time.perf_counter() - start
    return seconds


def run_accuracy(library, sizes=FULL):
    """Prints the accuracy tables and the quantizing times."""
    rng = np.random.default_rng(SEED)
    weights = weight_distributions(rng, sizes.rows, sizes.columns)
    print(f"weights: {sizes.rows} x {sizes.columns} per distribution; seed {SEED}")
    print()
    print("| weights | width | weight RMSE, absmax | mse | mse / absmax |")
    print("|---|---|---:|---:|---:|")
    for name, bits, figures in weight_rows(library, weights):
        print(f"| {name} | int{bits} | {figures['absmax']:.2%} | {figures['mse']:.2%} "
              f"| {figures['mse'] / figures['absmax']:.2f} |", flush=True)
    print()
    print(f"output error |y' - y| / |y|: {sizes.batch} inputs per layer, calibrated on "
          f"{sizes.calibration_rows} others; decoder block: width {sizes.model_width}, "
          f"{sizes.heads} heads, {sizes.positions} positions, calibrated on "
          f"{sizes.calibration_sequences} other sequences, y its update to its input")
    print()
    methods = " | ".join(COLUMNS)
    print(f"| weights | inputs | int8: {methods} | int4: {methods} |")
    print("|---|---|" + "---:|" * (2 * len(COLUMNS)))
    for name, input_name, figures in output_rows(library, sizes, weights, rng):
        cells = " | ".join(f"{figures[bits][method]:.2%}" for bits in WIDTHS for method in COLUMNS)
        print(f"| {name} | {input_name} | {cells} |", flush=True)
    print()
    digits = digits_rows(sizes.digits_epochs)
    if digits is None:
        print("digits network: needs torch and scikit-learn (Debian: python3-torch, "
              "python3-sklearn)")
    else:
        rows, float_accuracy = digits
        print(f"digits network (64-512-512-10, SiLU, trained here; calibrated on its "
              f"training digits, measured on 360 others): logit error |y' - y| / |y|, "
              f"and accuracy (float32: {float_accuracy:.2%})")
        print()
        columns = " | ".join(NETWORK_METHODS)
        print(f"| width | logit error: {columns} | accuracy: {columns} |")
        print("|---|" + "---:|" * (2 * len(NETWORK_METHODS)))
        for bits, figures in rows:
            errors = " | ".join(f"{figures[method][0]:.2%}" for method in NETWORK_METHODS)
            accuracies = " | ".join(f"{figures[method][1]:.2%}" for method in NETWORK_METHODS)
            print(f"| int{bits} | {errors} | {accuracies} |", flush=True)
    print()
    rows, columns = sizes.timed_layer
    load = os.getloadavg()[0]
    seconds = quantizing_seconds(library, sizes.timed_layer, rng)
    print(f"quantizing a {rows} x {columns} float32 layer (load average {load:.1f}): "
          + "; ".join(f"int{bits} " + ", ".join(f"{method} {seconds[bits, method]:.2f} s"
                                                 for method in METHODS) for bits in WIDTHS))
