"""The torch layer: a quantized model against the same model on the converted
floats, dtypes, empty layers, code that reads a layer's weight, tracing,
state_dict round trips and refused inputs."""

import contextlib
import io

import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.nn import functional  # noqa: E402

import quantization_kernels as qk  # noqa: E402
from quantization_kernels import _threads  # noqa: E402
from quantization_kernels.torch import QuantizedLinear, quantize_linear_layers  # noqa: E402

FLOAT_DTYPES = [torch.float32, torch.float16, torch.bfloat16]
from references import layer_library  # noqa: E402


def small_model():
    torch.manual_seed(3)
    return nn.Sequential(nn.Linear(64, 48), nn.ReLU(),
                         nn.Sequential(nn.Linear(48, 30, bias=False), nn.Tanh()),
                         nn.Linear(30, 10))


def converted_floats(layer):
    """The float weight that `layer`'s codes and scales stand for."""
    extract = (qk.extract_int8_weight_to_float if layer.bits == 8
               else qk.extract_int4_weight_to_float)
    return torch.from_numpy(extract(layer.codes.numpy(), layer.scale_list.numpy()))


def with_converted_floats(reference, quantized):
    """`reference` with the weights of its nn.Linear layers replaced by the
    floats of the matching QuantizedLinear layers of `quantized`."""
    quantized_layers = [m for m in quantized.modules() if isinstance(m, QuantizedLinear)]
    float_layers = [m for m in reference.modules() if type(m) is nn.Linear]
    assert len(quantized_layers) == len(float_layers) > 0
    with torch.no_grad():
        for quantized_layer, float_layer in zip(quantized_layers, float_layers):
            float_layer.weight.copy_(converted_floats(quantized_layer))
    return reference


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("shape", [(64,), (5, 64), (2, 3, 64)])
def test_a_quantized_model_computes_as_the_model_on_the_converted_floats(bits, shape):
    quantized = quantize_linear_layers(small_model(), bits=bits, threads=3)
    reference = with_converted_floats(small_model(), quantized)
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


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("layer_dtype", FLOAT_DTYPES)
def test_float16_and_bfloat16_layers_quantize_from_their_exact_float32_values(bits, layer_dtype):
    torch.manual_seed(5)
    source = nn.Linear(16, 6).to(layer_dtype)
    exact = nn.Linear(16, 6)
    with torch.no_grad():
        exact.weight.copy_(source.weight.float())
        exact.bias.copy_(source.bias.float())
    layer = QuantizedLinear.from_float(source, bits=bits)
    expected = QuantizedLinear.from_float(exact, bits=bits)
    for name in ("codes", "scale_list", "bias_float32"):
        assert torch.equal(getattr(layer, name), getattr(expected, name)), name
    assert layer.scale_list.dtype == layer.bias_float32.dtype == torch.float32
    assert layer.weight.dtype == layer.bias.dtype == layer_dtype


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("input_dtype", FLOAT_DTYPES + [torch.float64])
def test_inputs_of_every_float_dtype_are_computed_in_float32_and_returned_in_theirs(
        bits, input_dtype):
    layer = QuantizedLinear.from_float(nn.Linear(16, 6), bits=bits)
    x = torch.randn(2, 3, 16).to(input_dtype)
    with torch.inference_mode():
        result = layer(x)
        expected = layer(x.float()).to(input_dtype)
        negated = layer(torch._neg_view(x))
        expected_negated = layer(-x)
    assert result.dtype == input_dtype
    assert torch.equal(result, expected)
    assert torch.equal(negated, expected_negated)


@pytest.mark.parametrize("convert, dtype", [
    (lambda m: m.half(), torch.float16),
    (lambda m: m.bfloat16(), torch.bfloat16),
    (lambda m: m.to(torch.float16), torch.float16),
    (lambda m: m.to("cpu", torch.bfloat16), torch.bfloat16),
    (lambda m: m.half().float(), torch.float32),
    (lambda m: m.double(), torch.float64),
])
def test_dtype_conversions_keep_the_float32_scales_and_bias_exact(convert, dtype):
    torch.manual_seed(1)
    model = quantize_linear_layers(nn.Sequential(nn.Linear(16, 8), nn.Linear(8, 4)), bits=8)
    layer = model[0]
    saved = {name: buffer.clone() for name, buffer in layer.named_buffers()}
    # Scales that float16 and bfloat16 would round.
    with torch.no_grad():
        layer.scale_list.mul_(1 + 2 ** -20)
        saved["scale_list"].mul_(1 + 2 ** -20)
    x = torch.randn(3, 16)
    with torch.inference_mode():
        before = model(x)
    assert convert(model) is model
    for name, buffer in layer.named_buffers():
        assert buffer.dtype == saved[name].dtype and torch.equal(buffer, saved[name]), name
    assert layer.weight.dtype == layer.bias.dtype == dtype
    with torch.inference_mode():
        assert torch.equal(model(x), before)
        assert model(x.to(dtype)).dtype == dtype


@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors")
@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("in_features, out_features, bias", [
    (0, 4, True), (0, 4, False), (6, 0, True), (0, 0, True)])
def test_empty_layers_give_what_nn_linear_gives(bits, in_features, out_features, bias):
    torch.manual_seed(2)
    float_layer = nn.Linear(in_features, out_features, bias=bias)
    layer = QuantizedLinear.from_float(float_layer, bits=bits)
    for shape in [(3, in_features), (2, 0, in_features), (in_features,)]:
        x = torch.randn(shape)
        with torch.inference_mode():
            assert torch.equal(layer(x), float_layer(x)), shape


class ReadsItsProjectionWeights(nn.Module):
    """Calls one layer and reads the other's weight and bias, as attention
    blocks do with their projections."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(4)
        self.called = nn.Linear(16, 16)
        self.read = nn.Linear(16, 8)

    def forward(self, x):
        return functional.linear(torch.relu(self.called(x)), self.read.weight, self.read.bias)


@pytest.mark.parametrize("bits", [8, 4])
def test_models_that_read_a_layers_weight_compute_with_its_converted_floats(bits):
    quantized = quantize_linear_layers(ReadsItsProjectionWeights(), bits=bits)
    reference = with_converted_floats(ReadsItsProjectionWeights(), quantized)
    x = torch.randn(5, 16)
    with torch.inference_mode():
        torch.testing.assert_close(quantized(x), reference(x), rtol=1e-5, atol=1e-6)
        assert torch.equal(quantized.read.weight, converted_floats(quantized.read))
        assert torch.equal(quantized.read.bias, reference.read.bias)
        half_result = quantized.bfloat16()(x.bfloat16())
    assert half_result.dtype == torch.bfloat16


@pytest.mark.parametrize("bits", [8, 4])
def test_a_traced_model_computes_what_the_module_does(bits):
    model = quantize_linear_layers(small_model(), bits=bits)
    with torch.no_grad():
        traced = torch.jit.trace(model, torch.randn(2, 64))
        saved = io.BytesIO()
        torch.jit.save(traced, saved)
        saved.seek(0)
        loaded = torch.jit.load(saved)
        for x in (torch.randn(2, 64) * 3, torch.randn(7, 64)):
            expected = model(x)
            assert torch.equal(traced(x), expected)
            assert torch.equal(loaded(x), expected)


@contextlib.contextmanager
def torch_threads(count):
    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


@pytest.mark.parametrize("traced", [False, True], ids=["module", "traced"])
@pytest.mark.parametrize("threads, used", [(None, 2), (0, _threads.available_cores()), (3, 3)])
def test_the_default_thread_count_is_torchs_at_each_call(monkeypatch, traced, threads, used):
    layer = QuantizedLinear.from_float(nn.Linear(8, 4), threads=threads)
    x = torch.randn(2, 8)
    if traced:
        with torch.no_grad(), torch_threads(3):
            layer = torch.jit.trace(layer, x)
    calls = []
    linear_library = layer_library()
    multiply = linear_library.multiply
    monkeypatch.setattr(linear_library, "multiply",
                        lambda *arguments: calls.append(arguments[-1]) or multiply(*arguments))
    with torch.inference_mode(), torch_threads(2):
        layer(x)
    assert calls == [min(used, _threads.available_cores())]


@pytest.mark.parametrize("bits, bias", [(8, True), (4, False)])
def test_state_dict_loads_back_into_a_fresh_layer(bits, bias):
    layer = QuantizedLinear.from_float(nn.Linear(32, 12, bias=bias), bits=bits)
    state = layer.state_dict()
    assert sorted(state) == sorted(["codes", "scale_list", "_extra_state"]
                                   + (["bias_float32"] if bias else []))
    assert state["codes"].dtype == torch.int8
    assert state["codes"].shape == ((12, 32) if bits == 8 else (12, 16))
    assert state["_extra_state"] == {"bits": bits}
    fresh = QuantizedLinear(32, 12, bias=bias, bits=bits)
    fresh.load_state_dict(state)
    x = torch.randn(4, 32)
    with torch.no_grad():
        assert torch.equal(fresh(x), layer(x))


class Residual(nn.Module):
    """A float layer, then a quantized one beside a path around it: dropped
    gradients would still let backward() run."""

    def __init__(self):
        super().__init__()
        self.first = nn.Linear(8, 8)
        self.quantized = QuantizedLinear.from_float(nn.Linear(8, 8))

    def forward(self, x):
        h = self.first(x)
        return self.quantized(h) + h


@pytest.mark.parametrize("traced", [False, True], ids=["module", "traced"])
def test_gradients_are_refused_rather_than_dropped(traced):
    model = Residual()
    x = torch.randn(2, 8)
    if traced:
        with torch.no_grad():
            model = torch.jit.trace(model, x)
    # The interpreter of a trace, of some torch versions, drops the message.
    with pytest.raises(RuntimeError, match="" if traced else "no gradients"):
        model(x).sum().backward()
    with torch.no_grad():
        assert model(x).shape == (2, 8)


@pytest.mark.parametrize("x, error, message", [
    (torch.ones(2, 8, dtype=torch.int64), TypeError, "int64"),
    (torch.randn(2, 8).numpy(), TypeError, "Tensor"),
    (torch.empty(2, 8, device="meta"), ValueError, "CPU"),
    (torch.randn(2, 7), ValueError, "7 features in its last dimension, the layer takes 8"),
    (torch.tensor(1.0), ValueError, "1 dimension"),
])
def test_forward_refuses_inputs_it_cannot_take(x, error, message):
    with pytest.raises(error, match=message):
        QuantizedLinear.from_float(nn.Linear(8, 4))(x)


@pytest.mark.parametrize("bits", [8, 4])
def test_int8_activation_layers_compute_what_linear_computes_in_that_mode(bits):
    float_layer = nn.Linear(96, 20)
    layer = QuantizedLinear.from_float(float_layer, bits=bits, threads=2, activations="int8")
    assert "activations='int8'" in repr(layer)
    x = torch.randn(3, 96)
    expected = qk.linear(x.numpy(), layer.codes.numpy(), layer.scale_list.numpy(),
                         layer.bias_float32.numpy(), bits=bits, activations="int8")
    with torch.inference_mode():
        assert torch.equal(layer(x), torch.from_numpy(expected))
        traced = torch.jit.trace(layer, x)
        assert torch.equal(traced(x), torch.from_numpy(expected))
    # The mode is the layer's way of computing, not saved: the checkpoint
    # loads into a layer of float activations, which computes as its own.
    state = layer.state_dict()
    assert sorted(state) == ["_extra_state", "bias_float32", "codes", "scale_list"]
    fresh = QuantizedLinear(96, 20, bits=bits)
    fresh.load_state_dict(state)
    assert fresh.activations == "float32"
    with torch.inference_mode():
        assert torch.equal(fresh(x), QuantizedLinear.from_float(float_layer, bits=bits)(x))


def test_quantize_linear_layers_sets_the_activation_mode_of_every_layer():
    model = quantize_linear_layers(small_model(), bits=8, activations="int8")
    modes = [m.activations for m in model.modules() if isinstance(m, QuantizedLinear)]
    assert modes == ["int8"] * 3
    for make in (lambda: QuantizedLinear(8, 4, activations="int16"),
                 lambda: QuantizedLinear.from_float(nn.Linear(8, 4), activations="float16"),
                 lambda: quantize_linear_layers(small_model(), activations=None)):
        with pytest.raises(ValueError, match="activations must be one of"):
            make()
