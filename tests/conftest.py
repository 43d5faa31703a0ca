import os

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


def runs_on_standin(item):
    callspec = getattr(item, "callspec", None)
    params = callspec.params.values() if callspec is not None else ()
    return ("standin" in getattr(item, "fixturenames", ())
            or any(isinstance(v, str) and v == "standin" for v in params))


def pytest_collection_modifyitems(config, items):
    # TESSARN_STANDIN_ONLY=1 keeps the tests that run kernels on the stand-in
    # (the sanitizer pass of scripts/test.sh).
    if os.environ.get("TESSARN_STANDIN_ONLY") == "1":
        keep = [item for item in items if runs_on_standin(item)]
        config.hook.pytest_deselected(items=[i for i in items if i not in keep])
        items[:] = keep
