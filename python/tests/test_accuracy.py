"""The accuracy command on tiny sizes: it runs, prints full markdown tables
and its figures hold what the mse scale promises; and the trained network's
figures hold what calibration promises."""

import os
import subprocess
import sys

import pytest

from quantization_kernels import _accuracy

WEIGHTS = ("Gaussian", "Student-t(4)", "outlier columns", "uniform")


def table(stdout, header):
    """The cells of the rows of the markdown table under `header`."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header)) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("| "):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def percent(cell):
    return float(cell.rstrip("%"))


def test_the_accuracy_command_prints_every_case_and_mse_is_never_worse():
    result = subprocess.run([sys.executable, "-m", "quantization_kernels", "accuracy", "--quick"],
                            capture_output=True, text=True, check=True)
    weights = table(result.stdout, "| weights | width |")
    assert [(cells[0], cells[1]) for cells in weights] == [
        (name, width) for name in WEIGHTS for width in ("int8", "int4")]
    for cells in weights:
        assert 0 < percent(cells[3]) <= percent(cells[2]), cells
    outputs = table(result.stdout, "| weights | inputs |")
    assert [(cells[0], cells[1]) for cells in outputs] == [
        (name, inputs) for inputs in _accuracy.InputDistributions.NAMES for name in WEIGHTS] + [
        ("decoder block", "Gaussian")]
    assert all(len(cells) == 2 + 2 * len(_accuracy.COLUMNS) for cells in outputs)
    calibrated, int8_x = (_accuracy.COLUMNS.index(column)
                          for column in ("calibrated", _accuracy.INT8_X))
    for cells in outputs:
        for first in (2, 2 + len(_accuracy.COLUMNS)):  # int8, then int4
            # Rounding x to int8 adds about 0.5% to the calibrated output error.
            with_float_x, with_int8_x = (percent(cells[first + column])
                                         for column in (calibrated, int8_x))
            assert abs(with_int8_x - with_float_x) <= 0.1 * with_float_x + 2, cells
    assert "quantizing a 16 x 64 float32 layer" in result.stdout


def require_sklearn():
    """Skips without scikit-learn, but where CI installs every test package."""
    try:
        import sklearn  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        pytest.skip("scikit-learn is not installed (Debian: python3-sklearn)")


def test_calibration_cuts_the_trained_networks_int4_logit_error_and_keeps_its_accuracy():
    pytest.importorskip("torch")
    require_sklearn()
    rows, float_accuracy = _accuracy.digits_rows(_accuracy.FULL.digits_epochs)
    assert float_accuracy > 0.95
    figures = dict(rows)
    (absmax, absmax_accuracy), (mse, _), (calibrated, calibrated_accuracy) = (
        figures[4][method] for method in ("absmax", "mse", "calibrated"))
    assert calibrated <= 0.6 * absmax and calibrated <= 0.8 * mse
    assert calibrated_accuracy >= absmax_accuracy
    assert figures[8]["calibrated"][0] <= figures[8]["absmax"][0]
