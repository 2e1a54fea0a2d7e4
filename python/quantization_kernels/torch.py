"""torch front end: linear layers with int8 or int4 weights, for inference on the CPU.

    import torch
    from quantization_kernels.torch import quantize_linear_layers
    model = quantize_linear_layers(model, bits=4)   # every nn.Linear, in place
    with torch.inference_mode():
        y = model(x)

`QuantizedLinear` holds the codes, the scales and the bias as buffers, so
`state_dict()` saves them and `load_state_dict()` restores them into a
QuantizedLinear of the same shape. Its forward pass runs the package's
`linear()` on zero-copy numpy views of float32 CPU tensors. It computes no
gradients: under autograd, an input that requires grad is an error.
"""

import torch
from torch import nn

import quantization_kernels as _package
from ._linear import require_bits

__all__ = ["QuantizedLinear", "quantize_linear_layers"]


class QuantizedLinear(nn.Module):
    """y = x @ W.T + bias, W held as int8 or packed int4 codes with one scale per row.

    Buffers: `weight` int8 (out_features, in_features) for bits=8 or
    (out_features, in_features / 2) packed for bits=4, `scale_list` float32
    (out_features,), `bias` float32 (out_features,) or None. `threads` is
    that of linear(): 0 uses every core.
    """

    def __init__(self, in_features, out_features, bias=True, *, bits=4, threads=0):
        super().__init__()
        _require_shape(in_features, bits)
        self.in_features = in_features
        self.out_features = out_features
        self.bits = bits
        self.threads = threads
        stored = in_features if bits == 8 else in_features // 2
        self.register_buffer("weight", torch.zeros(out_features, stored, dtype=torch.int8))
        self.register_buffer("scale_list", torch.zeros(out_features, dtype=torch.float32))
        self.register_buffer(
            "bias", torch.zeros(out_features, dtype=torch.float32) if bias else None)

    @classmethod
    def from_float(cls, linear_layer, bits=4, threads=0):
        """A QuantizedLinear with the quantized weights of a float32 CPU nn.Linear."""
        _require_quantizable(linear_layer, bits)
        layer = cls(linear_layer.in_features, linear_layer.out_features,
                    linear_layer.bias is not None, bits=bits, threads=threads)
        weight = linear_layer.weight.detach().numpy()
        quantize = _package.quantize_int8 if bits == 8 else _package.quantize_int4
        codes, scale_list = quantize(weight)
        with torch.no_grad():
            layer.weight.copy_(torch.from_numpy(codes))
            layer.scale_list.copy_(torch.from_numpy(scale_list))
            if layer.bias is not None:
                layer.bias.copy_(linear_layer.bias.detach())
        return layer

    def forward(self, x):
        if not isinstance(x, torch.Tensor):
            raise TypeError(f"x must be a torch.Tensor, not {type(x).__name__}")
        if x.dtype != torch.float32:
            raise TypeError(f"x must have dtype torch.float32, not {x.dtype} "
                            f"(convert it with x.float())")
        if x.device.type != "cpu":
            raise ValueError(f"x must be on the CPU, not on {x.device}")
        if x.requires_grad and torch.is_grad_enabled():
            raise RuntimeError(
                "QuantizedLinear computes no gradients: run it under torch.no_grad() "
                "or torch.inference_mode(), or pass x.detach()")
        if x.dim() == 0:
            raise ValueError("x must have at least 1 dimension")
        out = torch.empty(x.shape[:-1] + (self.out_features,), dtype=torch.float32)
        inputs = x.detach().numpy().reshape(-1, x.shape[-1])
        bias = None if self.bias is None else self.bias.numpy()
        _package.linear(inputs, self.weight.numpy(), self.scale_list.numpy(), bias, bits=self.bits,
               out=out.numpy().reshape(-1, self.out_features), threads=self.threads)
        return out

    def extra_repr(self):
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}, bits={self.bits}")


def quantize_linear_layers(module, bits=4, threads=0):
    """Replaces every nn.Linear inside `module` by a QuantizedLinear, in place,
    and returns `module` (a bare nn.Linear comes back quantized).

    Only layers of type nn.Linear itself are replaced: subclasses may compute
    differently or be read by their owners (attention reads its projections'
    weights directly). Every layer is checked before any is replaced.
    """
    if type(module) is nn.Linear:
        return QuantizedLinear.from_float(module, bits=bits, threads=threads)
    places = [(owner, name, child) for owner in module.modules()
              for name, child in owner.named_children() if type(child) is nn.Linear]
    for _, _, child in places:
        _require_quantizable(child, bits)
    for owner, name, child in places:
        setattr(owner, name, QuantizedLinear.from_float(child, bits=bits, threads=threads))
    return module


def _require_shape(in_features, bits):
    require_bits(bits)
    if bits == 4 and in_features % 2:
        raise ValueError(f"int4 codes are packed in pairs: in_features is odd ({in_features})")


def _require_quantizable(layer, bits):
    if not isinstance(layer, nn.Linear):
        raise TypeError(f"expected a torch.nn.Linear, not {type(layer).__name__}")
    _require_shape(layer.in_features, bits)
    for name, parameter in layer.named_parameters(recurse=False):
        if parameter.dtype != torch.float32:
            raise TypeError(f"the layer's {name} must be torch.float32, not {parameter.dtype}")
        if parameter.device.type != "cpu":
            raise ValueError(f"the layer's {name} must be on the CPU, not on {parameter.device}")
