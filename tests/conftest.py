import pytest
import torch

torch.manual_seed(0)


@pytest.fixture(scope="session")
def standin():
    """The project's CUDA host functions and kernels running on the CPU stand-in."""
    import tessarn_standin

    yield tessarn_standin
    # Every launch must have been checked: a pending error means a host
    # function forgot its launch check.
    tessarn_standin.selftest_fill(1, 32)
