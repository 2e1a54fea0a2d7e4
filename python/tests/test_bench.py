"""The benchmark command, on sizes small enough for a test: it runs, says
what it measured and labels what it divides."""

import subprocess
import sys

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


def test_an_unknown_variant_is_a_usage_error():
    result = subprocess.run([sys.executable, "-m", "quantization_kernels", "bench",
                             "--variant", "v5"], capture_output=True, text=True)
    assert result.returncode == 2
    assert "unknown variant 'v5'" in result.stderr and "Traceback" not in result.stderr
