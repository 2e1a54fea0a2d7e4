"""The benchmark command, on sizes small enough for a test: it runs, says
what it measured and labels what it divides."""

import subprocess
import sys

import pytest

import quantization_kernels as qk
from quantization_kernels import _bench


def test_the_bench_names_its_library_and_labels_its_ratios(monkeypatch, capsys):
    monkeypatch.setattr(_bench, "SIZE", 256)
    monkeypatch.setattr(_bench, "SWEEP_MIB", (1, 2))
    monkeypatch.setattr(_bench, "STREAM_MIB", 1)
    library = qk.Library()
    _bench.run(library, repeat=1)
    shown = capsys.readouterr().out
    assert shown.startswith(f"library: {library.path} (variant: {library.variant or 'given by path'})")
    for label in ("numpy/t1", "numpy/t0", "t1/t0 is the threads=1 time divided by the threads=0",
                  "memset/t0", "memset/kernel"):
        assert label in shown
    assert shown.count(" MiB ") >= 3 * 2


@pytest.mark.parametrize("arguments, error", [
    (["--variant", "v5"], "unknown variant 'v5'"),
    (["kernels", "--quick"], "--quick is for bench decode"),
])
def test_wrong_arguments_are_a_usage_error(arguments, error):
    result = subprocess.run([sys.executable, "-m", "quantization_kernels", "bench"] + arguments,
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert error in result.stderr and "Traceback" not in result.stderr


class _FloatActivationsOnly(qk.Library):
    """A library whose layer takes no `activations`, as before it had int8 ones."""

    def linear(self, x, weight, scale_list, bias=None, *, bits, out=None, threads=1):
        return super().linear(x, weight, scale_list, bias, bits=bits, out=out, threads=threads)


class _TakesInt8Activations(qk.Library):
    """A library whose layer takes activations="int8" (for `bits_taking` only;
    others are a ValueError), computed here as float32 ones, noting the bits
    and activations of each call."""

    def __init__(self, bits_taking):
        super().__init__()
        self.bits_taking = bits_taking
        self.calls = set()

    def linear(self, x, weight, scale_list, bias=None, *, bits, out=None, threads=1,
               activations="float32"):
        if activations != "float32" and bits not in self.bits_taking:
            raise ValueError(f"int8 activations need bits=8, not {bits}")
        self.calls.add((bits, activations))
        return super().linear(x, weight, scale_list, bias, bits=bits, out=out, threads=threads)


@pytest.mark.parametrize("library, shown_activations", [
    (_FloatActivationsOnly, {4: ["float32"], 8: ["float32"]}),
    (lambda: _TakesInt8Activations((4, 8)), {4: ["float32", "int8"], 8: ["float32", "int8"]}),
    (lambda: _TakesInt8Activations((8,)), {4: ["float32"], 8: ["float32", "int8"]}),
], ids=("no activations argument", "int8 activations", "int8 activations for int8 only"))
def test_decode_shows_ms_per_token_for_each_activations_the_layer_takes(
        monkeypatch, capsys, library, shown_activations):
    from quantization_kernels import _bench_decode
    monkeypatch.setattr(_bench_decode, "BLOCK", ((48, 32), (16, 48)))
    monkeypatch.setattr(_bench_decode, "SETTLE_SECONDS", 0)

    def every_step_8_ms(actions, repeat, settle):
        for action in actions:
            action()
        return [0.008] * len(actions)

    monkeypatch.setattr(_bench_decode, "median_turns", every_step_8_ms)
    library = library()
    _bench_decode.run_decode(library, 1, blocks=1, batches=(1, 8))
    shown = capsys.readouterr().out
    rows = [line.split() for line in shown.splitlines() if line.startswith((" 1 ", " 8 "))]
    expected = [(batch, bits, activations) for batch in (1, 8) for _ in ("1 thread", "cores")
                for bits in (4, 8) for activations in shown_activations[bits]]
    assert [(int(row[0]), int(row[2][3:]), row[3]) for row in rows] == expected
    for row in rows:
        # A step of b tokens in 8 ms is 8 / b ms per token, the read limit's too.
        assert row[4:6] == [f"{8 / int(row[0]):.2f}"] * 2
        # Tiles and fused kernels are timed on float32 activations only.
        assert (row[7:9] == ["-", "-"]) == (row[3] == "int8")
    if isinstance(library, _TakesInt8Activations):
        assert {activations for _, activations in library.calls} == {"float32", "int8"}
        assert all(bits in library.bits_taking for bits, acts in library.calls if acts == "int8")
    if shown_activations[4] == ["float32"]:
        assert "int4 activations: float32; not int8: " in shown


def test_variant_all_runs_the_command_once_for_each_variant_this_processor_runs(monkeypatch):
    from quantization_kernels import __main__ as command
    from quantization_kernels._library_files import Variant
    monkeypatch.setattr(command, "variants", lambda: [
        Variant("x86-64-v4", "v4", False), Variant("x86-64-v3", "v3", True),
        Variant("baseline", "baseline", True)])
    for name in command._BLAS_CHOICES:
        monkeypatch.delenv(name, raising=False)
    started = []

    def run(arguments, check):
        started.append(arguments[1:])
        return subprocess.CompletedProcess(arguments, 3 if len(started) == 1 else 0)

    monkeypatch.setattr(subprocess, "run", run)
    monkeypatch.setattr(sys, "argv", ["quantization_kernels", "bench", "decode", "--variant",
                                      "all", "--quick", "--plot", "plots/decode.png"])
    with pytest.raises(SystemExit) as exited:
        command.main()
    # Every variant runs, though the first failed, whose status is the command's.
    assert exited.value.code == 3
    assert started == [
        ["-m", "quantization_kernels", "bench", "decode", "--quick", "--variant", variant,
         "--plot", f"plots/decode-{variant}.png"] for variant in ("x86-64-v3", "baseline")]
