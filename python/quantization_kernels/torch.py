"""torch front end: linear layers with int8 or int4 weights, for inference on
the CPU. `quantize_linear_layers(model, bits=4)` converts a model in place;
docs/python.md describes conversion, checkpoints, dtypes, threads and
tracing."""

import math
import warnings

import numpy as np
import torch
from torch import nn

import quantization_kernels as _package
from ._calibration import SecondMoments
from ._checks import require_activations
from ._linear import linear_library, require_bits
from ._quantize import scale_method
from ._threads import thread_count

__all__ = ["QuantizedLinear", "quantize_linear_layers"]

# The float dtypes that layers may hold.
FLOAT_DTYPES = (torch.float32, torch.float16, torch.bfloat16)
# Inputs may be float64 too; every dtype is computed in float32.
INPUT_DTYPES = FLOAT_DTYPES + (torch.float64,)
# The operator's `threads` for "torch.get_num_threads() at each call".
TORCH_THREADS = -1

_operators = torch.library.Library("quantization_kernels", "DEF")
_operators.define("linear(Tensor x, Tensor codes, Tensor scale_list, Tensor? bias, "
                  "int bits, int threads, str activations=\"float32\") -> Tensor")


def _linear(x, codes, scale_list, bias, bits, threads, activations="float32"):
    """x @ W.T + bias in float32, returned in x's dtype, for checked
    arguments; threads=TORCH_THREADS reads torch's count now."""
    in_features = codes.shape[1] * (2 if bits == 4 else 1)
    if x.shape[-1] != in_features:
        raise ValueError(f"x has {x.shape[-1]} features in its last dimension, "
                         f"the layer takes {in_features}")
    n = len(scale_list)
    batch = math.prod(x.shape[:-1])
    out = torch.empty(x.shape[:-1] + (n,), dtype=torch.float32)
    dtype = x.dtype
    if dtype != torch.float32 or x.is_neg() or not x.is_contiguous():
        x = x.resolve_neg().to(torch.float32).contiguous()
    count = thread_count(torch.get_num_threads() if threads == TORCH_THREADS else threads)
    if out.numel():
        layer = linear_library(_package._default().path)
        multiply = layer.multiply if activations == "float32" else layer.multiply_int8_activations
        multiply(
            x.data_ptr(), codes.data_ptr(), scale_list.data_ptr(),
            None if bias is None else bias.data_ptr(), out.data_ptr(), batch, n, in_features,
            bits, count)
    return out if dtype == torch.float32 else out.to(dtype)


def _refuse_gradients(x):
    if x.requires_grad and torch.is_grad_enabled():
        raise RuntimeError(
            "QuantizedLinear computes no gradients: run it under torch.no_grad() "
            "or torch.inference_mode(), or pass x.detach()")


def _linear_without_gradients(x, *arguments):
    _refuse_gradients(x)
    return _linear(x, *arguments)


_operators.impl("linear", _linear, "CPU")
# A traced model refuses gradients as the module does, rather than dropping them.
_operators.impl("linear", _linear_without_gradients, "Autograd")


class QuantizedLinear(nn.Module):
    """y = x @ W.T + bias, W held as int8 or packed int4 codes with one scale per row.

    Buffers, saved by state_dict(): `codes` int8 (out_features, in_features)
    for bits=8 or (out_features, in_features / 2) packed for bits=4,
    `scale_list` float32 (out_features,) and `bias_float32` float32
    (out_features,) or None; the bit width is saved beside them.

    `weight` and `bias` read as the floats the layer computes with, in
    `dtype` (the source layer's dtype, then whatever .half(), .bfloat16() or
    .to(dtype) set), made anew on each read. `threads=k` runs each call on
    up to k threads of the layer's own (0: one per core); None takes
    torch.get_num_threads() at each call, in a trace too. `activations`:
    "float32", or "int8" to round x to int8 per block of 32 columns (see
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
        if dtype not in INPUT_DTYPES:
            raise TypeError(f"dtype must be torch.float32, torch.float16, torch.bfloat16 or "
                            f"torch.float64, not {dtype}")
        self.in_features = in_features
        self.out_features = out_features
        self.bits = bits
        self.threads = threads
        self.activations = activations
        self.dtype = dtype
        stored = in_features if bits == 8 else in_features // 2
        # The buffers that forward() last found usable, held so that it
        # checks them again only when they are replaced.
        self._checked_buffers = None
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
        load_state_dict(). The new layer has the source's training mode and
        forward hooks, and its attributes of its own; anything else it
        cannot keep is named in a warning.
        """
        _require_quantizable(linear_layer, bits)
        quantize = _quantizer(bits, scale, calibration is not None)
        layer = cls(linear_layer.in_features, linear_layer.out_features,
                    linear_layer.bias is not None, bits=bits, threads=threads,
                    dtype=linear_layer.weight.dtype, activations=activations)
        _carry_over(linear_layer, layer)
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
        if x.dtype not in INPUT_DTYPES:
            raise TypeError(f"x must have dtype torch.float32, torch.float16, torch.bfloat16 "
                            f"or torch.float64, not {x.dtype}; the layer computes in "
                            f"float32 (convert it with x.float())")
        if x.device.type != "cpu":
            raise ValueError(f"x must be on the CPU, not on {x.device}")
        _refuse_gradients(x)
        if x.dim() == 0:
            raise ValueError("x must have at least 1 dimension")
        buffers = self._buffers
        codes, scale_list, bias = buffers["codes"], buffers["scale_list"], buffers["bias_float32"]
        checked = self._checked_buffers
        tracing = torch.jit.is_tracing()
        if (checked is None or checked[0] is not codes or checked[1] is not scale_list
                or checked[2] is not bias) and not tracing:
            self._check_buffers(codes, scale_list, bias)
        threads = TORCH_THREADS if self.threads is None else self.threads
        if tracing:
            # Recorded whole, the thread count read at each call as here.
            return torch.ops.quantization_kernels.linear(x, codes, scale_list, bias, self.bits,
                                                         threads, self.activations)
        return _linear(x, codes, scale_list, bias, self.bits, threads, self.activations)

    def _check_buffers(self, codes, scale_list, bias):
        """The buffers are those the layer computes from, on the CPU."""
        stored = self.in_features if self.bits == 8 else self.in_features // 2
        expected = (("codes", codes, torch.int8, (self.out_features, stored)),
                    ("scale_list", scale_list, torch.float32, (self.out_features,)),
                    ("bias_float32", bias, torch.float32, (self.out_features,)))
        for name, buffer, dtype, shape in expected:
            if buffer is None:
                continue
            if buffer.device.type == "meta":
                raise RuntimeError(f"the layer's {name} is on the meta device, which holds no "
                                   f"values: call model.to_empty(device=\"cpu\") and load a "
                                   f"checkpoint first")
            if (buffer.device.type != "cpu" or buffer.dtype != dtype
                    or tuple(buffer.shape) != shape or not buffer.is_contiguous()
                    or buffer.is_neg()):
                raise RuntimeError(f"the layer's {name} must be a contiguous {dtype} CPU tensor "
                                   f"of shape {shape}, not {buffer.dtype} {tuple(buffer.shape)} "
                                   f"on {buffer.device}")
        self._checked_buffers = (codes, scale_list, bias)

    def _thread_count(self):
        return torch.get_num_threads() if self.threads is None else self.threads

    def _apply(self, fn, *arguments, **keywords):
        # A float conversion of the module sets the dtype that weight and
        # bias read as; the float32 buffers only follow device moves, since
        # the layer computes in float32 and a rounded scale changes every
        # result.
        probe = fn(torch.empty(0, dtype=self.dtype, device=self.scale_list.device))
        if probe.dtype in INPUT_DTYPES:
            self.dtype = probe.dtype
        self._checked_buffers = None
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
        refusal = self._load_refusal(state_dict, prefix, local_metadata)
        if refusal:
            raise RuntimeError(refusal)
        if _first_format(local_metadata):
            _upgrade_first_format(state_dict, prefix, self.in_features)
        # Copied into the buffers, as torch does: the checkpoint's tensors
        # stay the caller's. Into a skeleton's untouched zeros, the copy is
        # the first write of their pages.
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict,
                                      missing_keys, unexpected_keys, error_msgs)

    def _load_refusal(self, state_dict, prefix, local_metadata):
        """Why the layer cannot load `state_dict`, or None: float weights, or
        another bit width, or buffers on the meta device."""
        layer = f"layer {prefix[:-1]}" if prefix else "the layer"
        weight = state_dict.get(prefix + "weight") if _first_format(local_metadata) else None
        if isinstance(weight, torch.Tensor) and weight.is_floating_point():
            return (f"this checkpoint holds float weights ({layer}'s weight is {weight.dtype}): "
                    f"load it into the float model, then convert that with "
                    f"quantize_linear_layers(model, bits={self.bits})")
        state = state_dict.get(prefix + "_extra_state")
        bits = state.get("bits") if isinstance(state, dict) else _first_format_bits(
            weight, self.in_features)
        if bits is not None and bits != self.bits:
            return (f"this checkpoint holds int{bits} layers; build the model with "
                    f"bits={bits} ({layer} has bits={self.bits})")
        if any(buffer is not None and buffer.device.type == "meta"
               for buffer in self._buffers.values()):
            return (f"{layer} is on the meta device, which loads nothing: call "
                    f"model.to_empty(device=\"cpu\") before load_state_dict()")
        return None

    def extra_repr(self):
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias_float32 is not None}, bits={self.bits}, "
                f"activations={self.activations!r}")


def _first_format(local_metadata):
    return (local_metadata.get("version") or 1) < 2


def _first_format_bits(codes, in_features):
    """The bit width that the codes of a first-format layer tell, or None."""
    if isinstance(codes, torch.Tensor) and codes.dim() == 2 and in_features:
        return 8 if codes.shape[1] == in_features else 4
    return None


def _upgrade_first_format(state_dict, prefix, in_features):
    """Renames the buffers of a layer saved in the first format, in place,
    and adds the bit width that its codes' width tells."""
    codes = state_dict.pop(prefix + "weight", None)
    if codes is None:
        return
    state_dict[prefix + "codes"] = codes
    if prefix + "bias" in state_dict:
        state_dict[prefix + "bias_float32"] = state_dict.pop(prefix + "bias")
    bits = _first_format_bits(codes, in_features)
    if bits is not None:
        state_dict.setdefault(prefix + "_extra_state", {"bits": bits})


def _check_before_loading(module, state_dict, prefix, *_):
    """A converted model's load_state_dict() pre-hook: refuses a checkpoint
    that any of its layers cannot load, or a model with tensors on the meta
    device, before anything is loaded, so that the model is left as it was."""
    metadata = getattr(state_dict, "_metadata", {})
    for path, layer in module.named_modules(prefix=prefix[:-1]):
        if isinstance(layer, QuantizedLinear):
            layer_prefix = f"{path}." if path else ""
            refusal = layer._load_refusal(state_dict, layer_prefix,
                                          metadata.get(path, {}))
            if refusal:
                raise RuntimeError(refusal)
    for name, tensor in list(module.named_parameters()) + list(module.named_buffers()):
        if tensor.device.type == "meta":
            raise RuntimeError(f"the model's {name} is on the meta device, which loads "
                               f"nothing: call model.to_empty(device=\"cpu\") before "
                               f"load_state_dict()")


def _check_loading_of(module):
    """Has `module` run _check_before_loading before it loads (once)."""
    hooks = module._load_state_dict_pre_hooks.values()
    if not any(getattr(hook, "hook", hook) is _check_before_loading for hook in hooks):
        module._register_load_state_dict_pre_hook(_check_before_loading, with_module=True)


# What a conversion carries from an nn.Linear to its QuantizedLinear: the
# forward hooks, by the names different torch versions keep them under.
_FORWARD_HOOKS = ("_forward_pre_hooks", "_forward_hooks", "_forward_pre_hooks_with_kwargs",
                  "_forward_hooks_with_kwargs", "_forward_hooks_always_called")
_OTHER_HOOKS = ("_backward_hooks", "_backward_pre_hooks", "_state_dict_hooks",
                "_state_dict_pre_hooks", "_load_state_dict_pre_hooks",
                "_load_state_dict_post_hooks")


def _carry_over(source, layer):
    """Gives `layer` the training mode, forward hooks and attributes of its
    own of the nn.Linear `source`, and warns of whatever it cannot keep."""
    layer.train(source.training)
    for hooks in _FORWARD_HOOKS:
        if hasattr(source, hooks):
            getattr(layer, hooks).update(getattr(source, hooks))
    standard = vars(nn.Linear(1, 1, device="meta"))
    lost = [hooks.strip("_").replace("_", " ") for hooks in _OTHER_HOOKS
            if getattr(source, hooks, None)]
    for name, value in vars(source).items():
        if name in standard:
            continue
        if name.startswith("_") or hasattr(layer, name):
            lost.append(f"attribute {name}")
        else:
            setattr(layer, name, value)
    if lost:
        warnings.warn(f"the quantized layer does not keep the nn.Linear's {', '.join(lost)}",
                      UserWarning, stacklevel=3)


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
    _check_loading_of(module)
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
