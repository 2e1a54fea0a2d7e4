import ctypes

import numpy as np
import pytest

from quantization_kernels import _kernels
from references import C_LIBRARY


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def small_blocks(monkeypatch):
    """Splits even the smallest matrices across threads, one row per block
    at least, so that small tests go through the threaded paths."""
    monkeypatch.setattr(_kernels, "EXTRACTION_MIN_BLOCK_BYTES", 1)
    monkeypatch.setattr(_kernels.Library, "streaming_min_bytes", 1)
    monkeypatch.setattr(_kernels, "PACKING_MIN_BLOCK_BYTES", 1)


@pytest.fixture
def environment():
    """The calling thread's floating-point environment, put back afterwards."""
    saved = ctypes.create_string_buffer(256)
    assert C_LIBRARY.fegetenv(saved) == 0
    yield
    C_LIBRARY.fesetenv(saved)
