"""The accuracy command on tiny sizes: it runs, prints a full markdown table
and its figures hold what the mse scale promises."""

import subprocess
import sys

WEIGHTS = ("Gaussian", "Student-t(4)", "outlier columns", "uniform", "decoder block")


def test_the_accuracy_command_prints_every_case_and_mse_is_never_worse():
    result = subprocess.run([sys.executable, "-m", "quantization_kernels", "accuracy", "--quick"],
                            capture_output=True, text=True, check=True)
    rows = [line.strip("|").split("|") for line in result.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| weights")]
    assert [(cells[0].strip(), cells[1].strip()) for cells in rows] == [
        (weights, width) for weights in WEIGHTS for width in ("int8", "int4")]
    for cells in rows:
        absmax_rmse, mse_rmse = (float(cell.strip().rstrip("%")) for cell in cells[2:4])
        assert 0 < mse_rmse <= absmax_rmse, cells
        # Rounding x to int8 adds about 0.5% to the absmax output error.
        absmax_output, int8_activations_output = (float(cells[i].strip().rstrip("%"))
                                                  for i in (5, 7))
        assert abs(int8_activations_output - absmax_output) <= 0.1 * absmax_output + 2, cells
    assert "quantizing a 16 x 64 float32 layer" in result.stdout
