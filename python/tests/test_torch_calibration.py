"""Converting with calibration batches: each layer gets the codes that its
own inputs in the float model choose, and a calibration that cannot be used
leaves the model as it was."""

import pytest

import quantization_kernels as qk

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from quantization_kernels.torch import QuantizedLinear, quantize_linear_layers  # noqa: E402


def mlp():
    torch.manual_seed(3)
    return nn.Sequential(nn.Linear(16, 32), nn.SiLU(), nn.Linear(32, 8))


def numpy_codes(weight, bits, inputs):
    quantize = qk.quantize_int8 if bits == 8 else qk.quantize_int4
    return quantize(weight.detach().numpy(), calibration=inputs.reshape(-1, inputs.shape[-1])
                    .double().numpy())


@pytest.mark.parametrize("bits", [8, 4])
def test_each_layer_is_calibrated_on_its_own_inputs_in_the_float_model(bits):
    torch.manual_seed(4)
    batches = [torch.randn(2, 20, 16) for _ in range(3)]
    model = mlp()
    first, second = model[0], model[2]
    x = torch.cat(batches)
    with torch.no_grad():
        expected = [numpy_codes(first.weight, bits, x),
                    numpy_codes(second.weight, bits, nn.functional.silu(first(x)))]
    # A list, a generator and one tensor of the same rows give the same codes.
    for calibration in (batches, (batch for batch in batches), x):
        quantized = quantize_linear_layers(mlp(), bits=bits, calibration=calibration)
        for layer, (codes, scales) in zip((quantized[0], quantized[2]), expected):
            assert torch.equal(layer.codes, torch.from_numpy(codes))
            assert torch.equal(layer.scale_list, torch.from_numpy(scales))


def test_a_layer_alone_takes_its_inputs_and_batches_of_any_form_reach_the_model():
    layer = nn.Linear(16, 8)
    x = torch.randn(40, 16)
    single = QuantizedLinear.from_float(layer, bits=4, calibration=x)
    codes, scales = numpy_codes(layer.weight, 4, x)
    assert torch.equal(single.codes, torch.from_numpy(codes))
    assert torch.equal(quantize_linear_layers(layer, calibration=[x[:15], x[15:]]).codes,
                       single.codes)

    class Keywords(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = layer

        def forward(self, left, right=0):
            return self.inner(left + right)

    for batch in ((x[:20], x[20:]), {"left": x[:20], "right": x[20:]}):
        model = Keywords()
        quantize_linear_layers(model, bits=4, calibration=[batch])
        expected, _ = numpy_codes(layer.weight, 4, x[:20] + x[20:])
        assert torch.equal(model.inner.codes, torch.from_numpy(expected))


class WithAnUnusedLayer(nn.Sequential):
    def __init__(self):
        super().__init__(nn.Linear(16, 32), nn.SiLU(), nn.Linear(32, 8), nn.Linear(4, 4))

    def forward(self, x):
        return self[2](self[1](self[0](x)))


@pytest.mark.parametrize("calibration, message", [
    ([], "calibration holds no batches"),
    ([torch.randn(4, 16), torch.full((2, 16), float("nan"))],
     "layer 0: its calibration input holds a NaN or infinite value"),
    ([torch.randn(4, 16)], "layer 3: the calibration batches never reach it"),
])
def test_a_calibration_that_cannot_be_used_changes_nothing(calibration, message):
    model = WithAnUnusedLayer()
    state = {name: value.clone() for name, value in model.state_dict().items()}
    layers = list(model.modules())
    with pytest.raises(ValueError, match=message):
        quantize_linear_layers(model, bits=4, calibration=calibration)
    assert list(model.modules()) == layers
    assert all(torch.equal(value, state[name]) for name, value in model.state_dict().items())
    assert not any(module._forward_pre_hooks for module in model.modules())


def test_a_batch_of_the_wrong_width_and_a_meta_layer_are_refused():
    with pytest.raises(ValueError, match="6 columns, the layer takes 16 inputs"):
        QuantizedLinear.from_float(nn.Linear(16, 8), calibration=torch.randn(3, 6))
    with pytest.raises(ValueError, match="meta device has no weights to calibrate"):
        QuantizedLinear.from_float(nn.Linear(16, 8, device="meta"), calibration=torch.ones(3, 16))
