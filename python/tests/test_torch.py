"""The torch module: a quantized model against the same model on the converted
floats, state_dict round trips and refused inputs."""

import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

import quantization_kernels as qk  # noqa: E402
from quantization_kernels.torch import QuantizedLinear, quantize_linear_layers  # noqa: E402


def small_model():
    torch.manual_seed(3)
    return nn.Sequential(nn.Linear(64, 48), nn.ReLU(),
                         nn.Sequential(nn.Linear(48, 30, bias=False), nn.Tanh()),
                         nn.Linear(30, 10))


def converted_floats(layer):
    """The float weight that `layer`'s codes and scales stand for."""
    extract = (qk.extract_int8_weight_to_float if layer.bits == 8
               else qk.extract_int4_weight_to_float)
    return torch.from_numpy(extract(layer.weight.numpy(), layer.scale_list.numpy()))


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("shape", [(64,), (5, 64), (2, 3, 64)])
def test_a_quantized_model_computes_as_the_model_on_the_converted_floats(bits, shape):
    quantized = quantize_linear_layers(small_model(), bits=bits, threads=3)
    reference = small_model()
    quantized_layers = [m for m in quantized.modules() if isinstance(m, QuantizedLinear)]
    float_layers = [m for m in reference.modules() if isinstance(m, nn.Linear)]
    assert len(quantized_layers) == len(float_layers) == 3
    with torch.no_grad():
        for quantized_layer, float_layer in zip(quantized_layers, float_layers):
            float_layer.weight.copy_(converted_floats(quantized_layer))
    x = torch.randn(shape)
    with torch.inference_mode():
        result = quantized(x)
        expected = reference(x)
    assert result.shape == expected.shape == shape[:-1] + (10,)
    torch.testing.assert_close(result, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("bits", [8, 4])
def test_tensors_in_give_tensors_out_without_copies(bits):
    weight = torch.randn(20, 16)
    quantize = qk.quantize_int8 if bits == 8 else qk.quantize_int4
    codes, scale_list = quantize(weight)
    assert isinstance(codes, torch.Tensor) and isinstance(scale_list, torch.Tensor)
    numpy_codes, numpy_scales = quantize(weight.numpy())
    assert (codes.numpy() == numpy_codes).all() and (scale_list.numpy() == numpy_scales).all()
    x = torch.randn(3, 16)
    result = qk.linear(x, codes, scale_list, bits=bits, threads=2)
    assert isinstance(result, torch.Tensor)
    assert torch.equal(result, torch.from_numpy(
        qk.linear(x.numpy(), numpy_codes, numpy_scales, bits=bits)))
    out = torch.empty(3, 20)
    assert qk.linear(x, codes, scale_list, bits=bits, out=out) is out
    assert torch.equal(out, result)


@pytest.mark.parametrize("bits, bias", [(8, True), (4, False)])
def test_state_dict_loads_back_into_a_fresh_layer(bits, bias):
    layer = QuantizedLinear.from_float(nn.Linear(32, 12, bias=bias), bits=bits)
    state = layer.state_dict()
    assert sorted(state) == sorted(["weight", "scale_list"] + (["bias"] if bias else []))
    assert state["weight"].dtype == torch.int8
    assert state["weight"].shape == ((12, 32) if bits == 8 else (12, 16))
    fresh = QuantizedLinear(32, 12, bias=bias, bits=bits)
    fresh.load_state_dict(state)
    x = torch.randn(4, 32)
    with torch.no_grad():
        assert torch.equal(fresh(x), layer(x))


def test_gradients_are_refused_rather_than_dropped():
    layer = QuantizedLinear.from_float(nn.Linear(8, 4))
    x = torch.randn(2, 8, requires_grad=True)
    with pytest.raises(RuntimeError, match="no gradients"):
        layer(x)
    with torch.no_grad():
        assert layer(x).shape == (2, 4)
    assert layer(x.detach()).shape == (2, 4)


@pytest.mark.parametrize("x, error", [
    (torch.randn(2, 8, dtype=torch.float64), TypeError),
    (torch.randn(2, 8).numpy(), TypeError),
    (torch.empty(2, 8, device="meta"), ValueError),
    (torch.randn(2, 7), ValueError),
])
def test_forward_refuses_inputs_it_cannot_take(x, error):
    with pytest.raises(error):
        QuantizedLinear.from_float(nn.Linear(8, 4))(x)


@pytest.mark.parametrize("bad_layer, bits, error, message", [
    (nn.Linear(8, 4).double(), 4, TypeError, "float64"),
    (nn.Linear(7, 4), 4, ValueError, "odd"),
    (nn.Linear(8, 4, device="meta"), 8, ValueError, "CPU"),
    (nn.Linear(8, 4), 2, ValueError, "bits"),
])
def test_layers_that_cannot_be_quantized_leave_the_model_as_it_was(bad_layer, bits, error,
                                                                    message):
    model = nn.Sequential(nn.Linear(8, 8), bad_layer)
    with pytest.raises(error, match=message):
        quantize_linear_layers(model, bits=bits)
    assert [type(m) for m in model] == [nn.Linear, nn.Linear]
    with pytest.raises(error, match=message):
        QuantizedLinear.from_float(bad_layer, bits=bits)


def test_a_bare_linear_comes_back_quantized_and_subclasses_stay():
    layer = quantize_linear_layers(nn.Linear(8, 4), bits=8)
    assert isinstance(layer, QuantizedLinear) and layer.bits == 8
    attention = nn.MultiheadAttention(8, 2)
    assert quantize_linear_layers(attention) is attention
    assert type(attention.out_proj) is not QuantizedLinear

