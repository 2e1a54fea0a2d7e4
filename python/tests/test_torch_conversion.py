"""Converting whole torch models: shared layers, all or nothing, what is
refused or left alone, the scale method, checkpoints of a bit width, and
loading a checkpoint into a skeleton built without float weights."""

import collections
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

import quantization_kernels as qk  # noqa: E402
from quantization_kernels.torch import QuantizedLinear, quantize_linear_layers  # noqa: E402


class SharedByTwoParents(nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.first = nn.Sequential(layer, nn.ReLU())
        self.second = nn.Sequential(layer, nn.Tanh())

    def forward(self, x):
        return self.second(self.first(x))


class UsedUnderTwoNames(nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.a = layer
        self.b = self.a

    def forward(self, x):
        return self.b(torch.relu(self.a(x)))


class InTurn(nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.layers = nn.ModuleList([layer, layer])

    def forward(self, x):
        for layer in self.layers:
            x = torch.relu(layer(x))
        return x


def layer_places(model):
    """Every (owner, name) that holds a module, shared ones included."""
    return [(owner, name) for owner in model.modules() for name in owner._modules]


@pytest.mark.parametrize("build, places", [
    (lambda layer: nn.Sequential(layer, nn.ReLU(), layer), ["0", "2"]),
    (InTurn, ["layers.0", "layers.1"]),
    (UsedUnderTwoNames, ["a", "b"]),
    (SharedByTwoParents, ["first.0", "second.0"]),
])
def test_a_shared_layer_becomes_one_quantized_layer_used_everywhere(build, places):
    torch.manual_seed(6)
    model = build(nn.Linear(8, 8))
    reference = build(nn.Linear(8, 8))
    reference.load_state_dict(model.state_dict())
    quantize_linear_layers(model, bits=8)
    assert not any(type(owner._modules[name]) is nn.Linear for owner, name in layer_places(model))
    held = {path: model.get_submodule(path) for path in places}
    assert len({id(layer) for layer in held.values()}) == 1
    layer = next(iter(held.values()))
    assert isinstance(layer, QuantizedLinear)
    # One copy of the codes: the tie kept, the memory not doubled.
    assert sum(buffer.numel() for buffer in model.buffers()) == (
        sum(buffer.numel() for buffer in layer.buffers()))
    with torch.no_grad():
        for float_layer in reference.modules():
            if type(float_layer) is nn.Linear:
                float_layer.weight.copy_(layer.weight)
        x = torch.randn(3, 8)
        torch.testing.assert_close(model(x), reference(x), rtol=1e-5, atol=1e-6)


def nan_in_second_layer():
    model = nn.Sequential(nn.Linear(8, 8), nn.Sequential(nn.Linear(8, 4)))
    with torch.no_grad():
        model[1][0].weight[2, 3] = float("nan")
    return model


@pytest.mark.parametrize("build, bits, error, message", [
    (nan_in_second_layer, 8, ValueError, r"layer 1\.0: weight row 2 holds a NaN"),
    (lambda: nn.Sequential(nn.Linear(8, 8), nn.Linear(8, 4).double()), 4, TypeError,
     "layer 1: .*float64"),
    (lambda: nn.Sequential(nn.Linear(8, 8), nn.Linear(7, 4)), 4, ValueError, "layer 1: .*odd"),
])
def test_a_layer_that_cannot_be_quantized_leaves_the_model_as_it_was(build, bits, error,
                                                                     message):
    model = build()
    layers = list(model.modules())
    with pytest.raises(error, match=message):
        quantize_linear_layers(model, bits=bits)
    assert list(model.modules()) == layers


@pytest.mark.parametrize("build, arguments, error, message", [
    (lambda: quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=8), {"bits": 4},
     ValueError, "already quantized to int8"),
    (lambda: QuantizedLinear(8, 4, bits=4), {"bits": 8}, ValueError,
     "already quantized to int4"),
    (lambda: nn.Sequential(nn.ReLU()), {"bits": 3}, ValueError, "bits must be 4 or 8"),
    (lambda: nn.Sequential(nn.Linear(8, 4)), {"threads": -1}, ValueError, "threads"),
    (lambda: nn.Sequential(nn.Linear(8, 4)), {"threads": 1.5}, TypeError, "threads"),
    (lambda: nn.Sequential(nn.Linear(8, 4)), {"threads": 2**63}, ValueError, "threads"),
    (lambda: nn.Sequential(nn.Linear(8, 4)), {"scale": "max"}, ValueError,
     "scale must be one of 'absmax', 'mse'"),
])
def test_conversions_that_cannot_be_right_are_refused_before_anything_changes(
        build, arguments, error, message):
    model = build()
    layers = list(model.modules())
    with pytest.raises(error, match=message):
        quantize_linear_layers(model, **arguments)
    assert list(model.modules()) == layers


@pytest.mark.parametrize("build, bits, said", [
    (lambda: nn.Sequential(nn.ReLU()), 4, ["found no nn.Linear"]),
    (lambda: quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=4), 4,
     ["found no nn.Linear", "left 0 alone: already int4"]),
    (lambda: nn.Sequential(nn.Linear(8, 8), nn.MultiheadAttention(8, 2)), 8,
     ["converted 1 nn.Linear layers to int8",
      "left 1.out_proj float: NonDynamicallyQuantizableLinear is a subclass of nn.Linear"]),
])
def test_what_was_left_alone_is_said(build, bits, said):
    model = build()
    with pytest.warns(UserWarning) as caught:
        assert quantize_linear_layers(model, bits=bits) is model
    message = str(caught[0].message)
    for part in said:
        assert part in message


def test_a_complete_conversion_says_nothing_and_a_bare_linear_comes_back_quantized():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quantize_linear_layers(nn.Sequential(nn.Linear(8, 4), nn.Linear(4, 2)))
        layer = quantize_linear_layers(nn.Linear(8, 4), bits=8)
    assert isinstance(layer, QuantizedLinear) and layer.bits == 8


def test_a_conversion_keeps_the_mode_forward_hooks_and_attributes_and_names_what_it_cannot():
    model = nn.Sequential(nn.Linear(8, 4), nn.Linear(4, 2)).eval()
    seen = []
    model[0].register_forward_pre_hook(lambda layer, inputs: seen.append("before"))
    model[0].register_forward_hook(lambda layer, inputs, output: seen.append(output.shape))
    model[0].role = "projection"
    model[1].register_full_backward_hook(lambda layer, grad_in, grad_out: None)
    with pytest.warns(UserWarning, match="does not keep the nn.Linear's backward hooks"):
        quantize_linear_layers(model, bits=8)
    assert not any(layer.training for layer in model.modules())
    assert model[0].role == "projection"
    with torch.inference_mode():
        model(torch.randn(3, 8))
    assert seen == ["before", (3, 4)]


@pytest.mark.parametrize("scale, passed", [("absmax", {}), ("mse", {"scale": "mse"})])
@pytest.mark.parametrize("bits", [8, 4])
def test_the_scale_method_reaches_the_quantizer_only_when_it_is_not_the_default(
        monkeypatch, scale, passed, bits):
    calls = []
    name = f"quantize_int{bits}"
    quantize = getattr(qk, name)

    def recording(weight, **keywords):
        calls.append(keywords)
        return quantize(weight)

    monkeypatch.setattr(qk, name, recording)
    QuantizedLinear.from_float(nn.Linear(8, 4), bits=bits, scale=scale)
    quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=bits, scale=scale)
    assert calls == [passed, passed]


@pytest.mark.parametrize("saved_bits, built_bits", [(4, 8), (8, 4)])
def test_a_checkpoint_of_another_width_says_which_width_to_build(saved_bits, built_bits):
    def model(bits):
        return quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=bits)

    state = model(saved_bits).state_dict()
    with pytest.raises(RuntimeError, match=f"this checkpoint holds int{saved_bits} layers; "
                                           f"build the model with bits={saved_bits}"):
        model(built_bits).load_state_dict(state)


def model_state(model):
    return {name: tensor.clone() for name, tensor in model.state_dict().items()
            if isinstance(tensor, torch.Tensor)}


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("bits", [8, 4])
def test_a_float_checkpoint_is_refused_and_leaves_the_model_as_it_was(bits, strict):
    torch.manual_seed(5)
    float_model = nn.Sequential(nn.Linear(8, 8), nn.ReLU(), nn.Linear(8, 4))
    model = quantize_linear_layers(nn.Sequential(nn.Linear(8, 8), nn.ReLU(), nn.Linear(8, 4)),
                                   bits=bits)
    before = model_state(model)
    with pytest.raises(RuntimeError, match=r"this checkpoint holds float weights \(layer 0's "
                                           r"weight is torch.float32\): load it into the float "
                                           rf"model, then .*quantize_linear_layers\(model, "
                                           rf"bits={bits}\)"):
        model.load_state_dict(float_model.state_dict(), strict=strict)
    after = model_state(model)
    assert before.keys() == after.keys()
    assert all(torch.equal(before[name], after[name]) for name in before)


@pytest.mark.parametrize("bits", [8, 4])
def test_a_checkpoint_of_the_first_format_loads(bits):
    current = quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=bits)
    renamed = {"codes": "weight", "bias_float32": "bias"}
    first_format = collections.OrderedDict(
        (f"0.{renamed.get(key[2:], key[2:])}", value)
        for key, value in current.state_dict().items() if not key.endswith("_extra_state"))
    first_format._metadata = {"": {"version": 1}, "0": {"version": 1}}
    loaded = quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=bits)
    loaded.load_state_dict(first_format)
    x = torch.randn(2, 8)
    with torch.inference_mode():
        assert torch.equal(loaded(x), current(x))
    other = 12 - bits
    with pytest.raises(RuntimeError, match=f"holds int{bits} layers; build the model with "
                                           f"bits={bits}"):
        quantize_linear_layers(nn.Sequential(nn.Linear(8, 4)), bits=other).load_state_dict(
            first_format)


def skeleton(device="meta"):
    return nn.Sequential(nn.Linear(16, 12, device=device), nn.ReLU(),
                         nn.Linear(12, 6, bias=False, device=device),
                         nn.LayerNorm(6, device=device))


@pytest.mark.parametrize("bits", [8, 4])
def test_a_skeleton_on_the_meta_device_converts_to_zeros_that_load_a_checkpoint(bits):
    torch.manual_seed(8)
    saved = quantize_linear_layers(skeleton("cpu"), bits=bits)
    loaded = quantize_linear_layers(skeleton(), bits=bits)
    x = torch.randn(3, 16)
    for layer in (loaded[0], loaded[2]):
        assert isinstance(layer, QuantizedLinear)
        assert all(buffer.device.type == "cpu" and not buffer.any()
                   for buffer in layer.buffers())
    with torch.inference_mode():
        assert not loaded[:3](x).any()
    with pytest.raises(RuntimeError, match=r"model's 3.weight is on the meta device.*"
                                           r'model.to_empty\(device="cpu"\) before'):
        loaded.load_state_dict(saved.state_dict())
    loaded.to_empty(device="cpu")
    state = saved.state_dict()
    loaded.load_state_dict(state)
    with torch.inference_mode():
        expected = saved(x)
        assert torch.equal(loaded(x), expected)
        # Copied, not shared: the checkpoint and its model change alone.
        for tensor in state.values():
            if isinstance(tensor, torch.Tensor):
                tensor.zero_()
        assert not saved[:3](x).any()
        assert torch.equal(loaded(x), expected)


# Layers whose float32 weights would take FLOAT_BYTES; their int4 codes take
# an eighth of that.
LAYERS, FEATURES = 8, 4096
FLOAT_BYTES = LAYERS * FEATURES * FEATURES * 4
QUANTIZED_BYTES = FLOAT_BYTES // 8

SKELETON = textwrap.dedent(f"""
    import sys, torch
    from torch import nn
    from quantization_kernels.torch import quantize_linear_layers

    def peak_bytes():
        # This process's own peak, from a reset on: a count from its start
        # would begin at the peak of the process it was started from.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status
                        if line.startswith("VmHWM:"))

    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = peak_bytes()
    model = quantize_linear_layers(nn.Sequential(*(
        nn.Linear({FEATURES}, {FEATURES}, device="meta") for _ in range({LAYERS}))), bits=4)
""")


def run_python(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=240)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.skipif("QK_TEST_EMULATOR" in os.environ
                    or not os.path.exists("/proc/self/clear_refs"),
                    reason="an emulator's memory is not the process's; no peak to reset")
def test_loading_into_a_meta_skeleton_takes_about_the_quantized_size(tmp_path):
    checkpoint = tmp_path / "model.pt"
    saved_result = run_python(SKELETON + textwrap.dedent(f"""
        for layer in model:
            layer.codes.random_(-128, 128)
            layer.scale_list.uniform_(0.01, 0.02)
        torch.save(model.state_dict(), {str(checkpoint)!r})
        print(float(model(torch.ones(1, {FEATURES}))[0, :4].sum()))
    """))
    output = run_python(SKELETON + textwrap.dedent(f"""
        model.load_state_dict(torch.load({str(checkpoint)!r}))
        with torch.inference_mode():
            result = float(model(torch.ones(1, {FEATURES}))[0, :4].sum())
        print(peak_bytes() - before, result)
    """))
    growth, result = output.split()
    # The loaded checkpoint and the model's copy of it, where a float
    # skeleton would take eight times the codes' size.
    assert 0.9 * QUANTIZED_BYTES < int(growth) < 2.5 * QUANTIZED_BYTES, (int(growth),
                                                                          QUANTIZED_BYTES)
    assert float(result) == float(saved_result) != 0
