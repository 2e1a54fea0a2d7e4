"""torch front end: linear layers with int8 or int4 weights, for inference on the CPU.

Converting a model, in place (every nn.Linear becomes a QuantizedLinear):

    import torch
    from quantization_kernels.torch import quantize_linear_layers
    model = quantize_linear_layers(model, bits=4)
    with torch.inference_mode():
        y = model(x)

Every layer is checked and quantized before any is replaced (so converting
needs the quantized model's memory beside the float one): a layer that
cannot be converted (a NaN in its weight, an odd in_features for int4, a
float64 weight) is an error naming it, and leaves the model as it was. A
layer that the model uses in several places becomes one QuantizedLinear used
in all of them. Subclasses of nn.Linear are left float, and a warning names
them: they may compute differently. The layers are quantized from their exact
float32 values, whether the model is float32, float16 or bfloat16.

Saving, then loading in a new process without ever holding the float
weights: build the model's skeleton on torch's meta device, which allocates
nothing, and convert it. Its QuantizedLinear layers hold zeros that cost no
memory until written, and take the loaded tensors themselves rather than
copies of them, so that building and loading take about the memory of the
quantized model.

    torch.save(quantize_linear_layers(model, bits=4).state_dict(), "model.pt")

    # In a new process:
    model = build_model(device="meta")    # torch 2: with torch.device("meta"): ...
    model = quantize_linear_layers(model, bits=4)
    model.to_empty(device="cpu")          # memory for the rest: norms, embeddings
    model.load_state_dict(torch.load("model.pt"))

A checkpoint records its layers' bit width: loading it into layers of
another width is an error that says which width to build with.

dtypes: `forward` takes float32, float16 or bfloat16 inputs, computes in
float32 and returns the input's dtype. The scales and the bias are float32
and stay so under `.half()`, `.bfloat16()` or `.to(dtype)`, which only set
the dtype that `.weight` and `.bias` read as.

Code that reads a layer's `.weight` or `.bias` instead of calling it (as
attention blocks often do) keeps working: they read as the floats that the
layer computes with, in the module's dtype, made on each read (a read costs
the extraction of the whole float weight, and its memory while it is held).

threads: `threads=k` runs each call on up to k threads of the layer's own
(0: one per core). The default, None, takes torch.get_num_threads() at each
call, so that torch.set_num_threads() governs the converted model as it does
the float one. torch's thread count does not slow the layers themselves (a
stack of them runs as fast under torch.set_num_threads(15) as under 1); it
slows torch's own operations between them (norms, softmax, attention
products) on a machine whose cores are busy with other work, by a hundred
times and more for one token, in the float model as in the converted one.
There, keep torch to one or a few threads and give the layers their own
count:

    torch.set_num_threads(1)
    quantize_linear_layers(model, bits=4, threads=0)

`linear()` keeps threads=1, numpy's way of doing nothing in parallel unless
asked; a torch model's threads are torch's setting.

`QuantizedLinear` computes no gradients: under autograd, an input that
requires grad is an error. `torch.jit.trace` records each layer as the
operator `quantization_kernels::linear`, so a traced model computes what the
module does; loading a saved trace needs `import quantization_kernels.torch`
first, which defines the operator.
"""

import math
import warnings

import numpy as np
import torch
from torch import nn

import quantization_kernels as _package
from ._calibration import SecondMoments
from ._checks import require_activations
from ._linear import require_bits
from ._quantize import scale_method
from ._threads import thread_count

__all__ = ["QuantizedLinear", "quantize_linear_layers"]

# The float dtypes that layers may hold and inputs may have.
FLOAT_DTYPES = (torch.float32, torch.float16, torch.bfloat16)

_operators = torch.library.Library("quantization_kernels", "DEF")
_operators.define("linear(Tensor x, Tensor codes, Tensor scale_list, Tensor? bias, "
                  "int bits, int threads, str activations=\"float32\") -> Tensor")


def _linear(x, codes, scale_list, bias, bits, threads, activations="float32"):
    """x @ W.T + bias in float32, returned in x's dtype: the operator that
    QuantizedLinear.forward calls, so that tracing records it whole."""
    in_features = codes.shape[1] * (2 if bits == 4 else 1)
    if x.shape[-1] != in_features:
        raise ValueError(f"x has {x.shape[-1]} features in its last dimension, "
                         f"the layer takes {in_features}")
    batch = math.prod(x.shape[:-1])
    out = torch.empty(x.shape[:-1] + (len(scale_list),), dtype=torch.float32)
    inputs = x.detach().to(torch.float32).reshape(batch, in_features)
    # numpy views: linear() takes them for less than it takes to look at a tensor.
    _package.linear(inputs.numpy(), codes.numpy(), scale_list.numpy(),
                    None if bias is None else bias.numpy(), bits=bits,
                    out=out.view(batch, len(scale_list)).numpy(), threads=threads,
                    activations=activations)
    return out.to(x.dtype)


_operators.impl("linear", _linear, "CPU")


class QuantizedLinear(nn.Module):
    """y = x @ W.T + bias, W held as int8 or packed int4 codes with one scale per row.

    Buffers, saved by state_dict(): `codes` int8 (out_features, in_features)
    for bits=8 or (out_features, in_features / 2) packed for bits=4,
    `scale_list` float32 (out_features,) and `bias_float32` float32
    (out_features,) or None; the bit width is saved beside them.

    `weight` and `bias` read as the floats the layer computes with, in
    `dtype` (the source layer's dtype, then whatever .half(), .bfloat16() or
    .to(dtype) set), made anew on each read. `threads`: see the module's
    documentation (None: torch.get_num_threads()). `activations`: "float32",
    or "int8" to round x to int8 per block of 32 columns (see
    quantization_kernels.linear); like `threads` a way of computing, not
    part of the weights, so state_dict() leaves it out and one checkpoint
    loads into layers of either mode.
    """

    # state_dict() format: 1 held the codes as `weight` and the bias as
    # `bias`, with no bit width; 2 is that of the buffers above.
    _version = 2

    def __init__(self, in_features, out_features, bias=True, *, bits=4, threads=None,
                 dtype=torch.float32, activations="float32"):
        super().__init__()
        _require_shape(in_features, bits)
        _require_threads(threads)
        require_activations(activations)
        if dtype not in FLOAT_DTYPES:
            raise TypeError(f"dtype must be torch.float32, torch.float16 or torch.bfloat16, "
                            f"not {dtype}")
        self.in_features = in_features
        self.out_features = out_features
        self.bits = bits
        self.threads = threads
        self.activations = activations
        self.dtype = dtype
        stored = in_features if bits == 8 else in_features // 2
        # A layer that nothing was loaded into yet takes the loaded tensors
        # themselves (see _load_from_state_dict), so its zeros are never
        # written and cost no memory.
        self._holds_nothing_loaded = True
        self.register_buffer("codes", _untouched_zeros((out_features, stored), np.int8))
        self.register_buffer("scale_list", _untouched_zeros((out_features,), np.float32))
        self.register_buffer(
            "bias_float32", _untouched_zeros((out_features,), np.float32) if bias else None)

    @classmethod
    def from_float(cls, linear_layer, bits=4, threads=None, scale=None, calibration=None,
                   activations="float32"):
        """A QuantizedLinear with the quantized weights of a float32, float16
        or bfloat16 CPU nn.Linear, each row quantized from its exact float32
        values with the quantizer's `scale` method ("absmax" or "mse"; by
        default "absmax", or "mse" with `calibration`).

        calibration: inputs of the layer, a tensor (..., in_features) or an
        iterable of them, from which the codes are chosen for the layer's
        outputs (see quantize_int8); None rounds each weight on its own.

        A layer on the meta device gives a layer of zeros, ready for
        load_state_dict().
        """
        _require_quantizable(linear_layer, bits)
        quantize = _quantizer(bits, scale, calibration is not None)
        layer = cls(linear_layer.in_features, linear_layer.out_features,
                    linear_layer.bias is not None, bits=bits, threads=threads,
                    dtype=linear_layer.weight.dtype, activations=activations)
        if calibration is not None and not isinstance(calibration, SecondMoments):
            calibration = _summed_inputs(linear_layer, _batches(calibration), linear_layer)
        if linear_layer.weight.device.type == "meta":
            return layer
        codes, scale_list = quantize(linear_layer.weight.detach().to(torch.float32),
                                     calibration=calibration)
        layer.codes = codes
        layer.scale_list = scale_list
        if linear_layer.bias is not None:
            layer.bias_float32 = linear_layer.bias.detach().to(torch.float32).clone()
        layer._holds_nothing_loaded = False
        return layer

    @property
    def weight(self):
        extract = (_package.extract_int8_weight_to_float if self.bits == 8
                   else _package.extract_int4_weight_to_float)
        return extract(self.codes, self.scale_list, threads=self._thread_count()).to(self.dtype)

    @property
    def bias(self):
        return None if self.bias_float32 is None else self.bias_float32.to(self.dtype)

    def forward(self, x):
        if not isinstance(x, torch.Tensor):
            raise TypeError(f"x must be a torch.Tensor, not {type(x).__name__}")
        if x.dtype not in FLOAT_DTYPES:
            raise TypeError(f"x must have dtype torch.float32, torch.float16 or "
                            f"torch.bfloat16, not {x.dtype}; the layer computes in "
                            f"float32 (convert it with x.float())")
        if x.device.type != "cpu":
            raise ValueError(f"x must be on the CPU, not on {x.device}")
        if x.requires_grad and torch.is_grad_enabled():
            raise RuntimeError(
                "QuantizedLinear computes no gradients: run it under torch.no_grad() "
                "or torch.inference_mode(), or pass x.detach()")
        if x.dim() == 0:
            raise ValueError("x must have at least 1 dimension")
        return torch.ops.quantization_kernels.linear(
            x, self.codes, self.scale_list, self.bias_float32, self.bits, self._thread_count(),
            self.activations)

    def _thread_count(self):
        return torch.get_num_threads() if self.threads is None else self.threads

    def _apply(self, fn, *arguments, **keywords):
        # A float conversion of the module sets the dtype that weight and
        # bias read as; the float32 buffers only follow device moves, since
        # the layer computes in float32 and a rounded scale changes every
        # result.
        probe = fn(torch.empty(0, dtype=self.dtype, device=self.scale_list.device))
        if probe.dtype in FLOAT_DTYPES:
            self.dtype = probe.dtype
        floats = {name: buffer for name, buffer in self._buffers.items()
                  if buffer is not None and buffer.dtype == torch.float32}
        result = super()._apply(fn, *arguments, **keywords)
        for name, buffer in floats.items():
            if self._buffers[name].dtype != torch.float32:
                self._buffers[name] = buffer.to(device=self._buffers[name].device)
        return result

    def get_extra_state(self):
        return {"bits": self.bits}

    def set_extra_state(self, state):
        # Checked before the buffers are loaded (_load_from_state_dict).
        pass

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys,
                              unexpected_keys, error_msgs):
        if (local_metadata.get("version") or 1) < 2:
            _upgrade_first_format(state_dict, prefix, self.in_features)
        state = state_dict.get(prefix + "_extra_state")
        if isinstance(state, dict) and state.get("bits") != self.bits:
            layer = f"layer {prefix[:-1]}" if prefix else "the layer"
            raise RuntimeError(
                f"this checkpoint holds int{state.get('bits')} layers; build the model with "
                f"bits={state.get('bits')} ({layer} has bits={self.bits})")
        if self._holds_nothing_loaded:
            # Taken rather than copied: loading then costs no memory beyond
            # the checkpoint's, and the zeros' pages are never touched.
            for name, buffer in self._buffers.items():
                loaded = state_dict.get(prefix + name)
                if (buffer is not None and isinstance(loaded, torch.Tensor)
                        and loaded.shape == buffer.shape and loaded.dtype == buffer.dtype
                        and loaded.device == buffer.device and loaded.is_contiguous()):
                    self._buffers[name] = loaded
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict,
                                      missing_keys, unexpected_keys, error_msgs)
        self._holds_nothing_loaded = False

    def extra_repr(self):
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias_float32 is not None}, bits={self.bits}, "
                f"activations={self.activations!r}")


def _upgrade_first_format(state_dict, prefix, in_features):
    """Renames the buffers of a layer saved in the first format, in place,
    and adds the bit width that its codes' width tells."""
    codes = state_dict.pop(prefix + "weight", None)
    if codes is None:
        return
    state_dict[prefix + "codes"] = codes
    if prefix + "bias" in state_dict:
        state_dict[prefix + "bias_float32"] = state_dict.pop(prefix + "bias")
    if codes.dim() == 2 and in_features:
        bits = 8 if codes.shape[1] == in_features else 4
        state_dict.setdefault(prefix + "_extra_state", {"bits": bits})


def quantize_linear_layers(module, bits=4, threads=None, scale=None, calibration=None,
                           activations="float32"):
    """Replaces every nn.Linear inside `module` by a QuantizedLinear, in place,
    and returns `module` (a bare nn.Linear comes back quantized).

    calibration: batches of the model's inputs (an iterable; each batch is
    passed as module(batch), module(*batch) for a tuple or list and
    module(**batch) for a dict; a tensor is one batch), or None. Given, the
    float model is run on every batch once per layer, under
    torch.no_grad(), and each layer's codes are chosen for its outputs on
    the inputs it receives (see quantize_int8); only one layer's input
    statistics are held at a time (in_features**2 float64 values). Put the
    model in eval() mode first if it has dropout. `scale` defaults to
    "absmax", or "mse" with calibration.

    Only layers of type nn.Linear itself are replaced: subclasses may compute
    differently or be read by their owners, and are named in a warning. Every
    layer is quantized before any is replaced, so an error leaves the model
    as it was. A layer used in several places becomes one QuantizedLinear
    used in all of them. Layers on the meta device become layers of zeros,
    ready for load_state_dict(). A model that already holds QuantizedLinear
    layers of another width is refused; one with nothing to convert gives a
    warning. `activations` is every new layer's (see QuantizedLinear).
    """
    require_bits(bits)
    _require_threads(threads)
    require_activations(activations)
    _quantizer(bits, scale, calibration is not None)
    if type(module) is nn.Linear:
        return QuantizedLinear.from_float(module, bits=bits, threads=threads, scale=scale,
                                          calibration=calibration, activations=activations)
    batches = None if calibration is None else _batches(calibration)
    places, left_alone = _linear_places(module, bits)
    replacements = {}
    for path, _, _, layer in places:
        if id(layer) not in replacements:
            try:
                inputs = None if batches is None else _summed_inputs(module, batches, layer)
                replacements[id(layer)] = QuantizedLinear.from_float(
                    layer, bits=bits, threads=threads, scale=scale, calibration=inputs,
                    activations=activations)
            except (TypeError, ValueError) as error:
                raise type(error)(f"layer {path}: {error}") from None
    for _, owner, name, layer in places:
        setattr(owner, name, replacements[id(layer)])
    if left_alone or not places:
        found = (f"converted {len(replacements)} nn.Linear layers to int{bits}" if places
                 else "found no nn.Linear layer to convert")
        warnings.warn("; ".join([found] + left_alone), UserWarning, stacklevel=2)
    return module


def _linear_places(module, bits):
    """Every place that holds an nn.Linear, as (path, owner, name, layer),
    one per reference, and what is left alone and why."""
    places, left_alone = [], []
    for owner_path, owner in module.named_modules():
        where = owner_path or "the model"
        if isinstance(owner, QuantizedLinear) and owner.bits != bits:
            raise ValueError(f"{where} is already quantized to int{owner.bits}; "
                             f"quantize the float model to get int{bits} layers")
        if isinstance(owner, QuantizedLinear):
            left_alone.append(f"left {where} alone: already int{bits}")
        elif isinstance(owner, nn.Linear) and type(owner) is not nn.Linear:
            left_alone.append(f"left {where} float: {type(owner).__name__} is a subclass "
                              f"of nn.Linear and may compute differently")
        # Every reference, not named_children(), which names a shared child once.
        for name, child in owner._modules.items():
            if type(child) is nn.Linear:
                places.append((f"{owner_path}.{name}" if owner_path else name,
                               owner, name, child))
    return places, left_alone


def _quantizer(bits, scale, calibrated):
    """quantize(weight, calibration) for `bits` with the `scale` method,
    which tells the quantizer only what differs from its defaults."""
    method = scale_method(scale, calibrated)
    keywords = {} if method == scale_method(None, calibrated) else {"scale": method}
    quantize = _package.quantize_int8 if bits == 8 else _package.quantize_int4

    def quantize_with(weight, calibration):
        if calibration is None:
            return quantize(weight, **keywords)
        return quantize(weight, calibration=calibration, **keywords)

    return quantize_with


def _batches(calibration):
    """The calibration batches as a list, which each layer's pass runs through."""
    batches = [calibration] if isinstance(calibration, torch.Tensor) else list(calibration)
    if not batches:
        raise ValueError("calibration holds no batches")
    return batches


def _summed_inputs(model, batches, layer):
    """The SecondMoments of the inputs that `layer` receives while the float
    `model` runs on each of `batches`."""
    if layer.weight.device.type == "meta":
        raise ValueError("a layer on the meta device has no weights to calibrate")
    moments = SecondMoments(layer.in_features)

    def add(_, arguments):
        x = arguments[0].detach()
        moments.add(x.reshape(-1, x.shape[-1]).to(torch.float64), name="its calibration input")

    hook = layer.register_forward_pre_hook(add)
    try:
        with torch.no_grad():
            for batch in batches:
                if isinstance(batch, dict):
                    model(**batch)
                elif isinstance(batch, (tuple, list)):
                    model(*batch)
                else:
                    model(batch)
    finally:
        hook.remove()
    if not moments.rows:
        raise ValueError("the calibration batches never reach it")
    return moments


def _untouched_zeros(shape, dtype):
    """Zeros whose pages are not written: numpy's zeros come from calloc,
    which takes large blocks zeroed from the system, where torch.zeros
    writes every byte."""
    return torch.from_numpy(np.zeros(shape, dtype))


def _require_threads(threads):
    if threads is not None:
        thread_count(threads)


def _require_shape(in_features, bits):
    require_bits(bits)
    if bits == 4 and in_features % 2:
        raise ValueError(f"int4 codes are packed in pairs: in_features is odd ({in_features})")


def _require_quantizable(layer, bits):
    if not isinstance(layer, nn.Linear):
        raise TypeError(f"expected a torch.nn.Linear, not {type(layer).__name__}")
    _require_shape(layer.in_features, bits)
    for name, parameter in layer.named_parameters(recurse=False):
        if parameter.dtype not in FLOAT_DTYPES:
            raise TypeError(f"the layer's {name} must be torch.float32, torch.float16 or "
                            f"torch.bfloat16, not {parameter.dtype}")
        if parameter.device.type not in ("cpu", "meta"):
            raise ValueError(f"the layer's {name} must be on the CPU (or the meta device), "
                             f"not on {parameter.device}")
