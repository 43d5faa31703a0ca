"""Tessarn native operators.

Importing the package loads PyTorch first (the extension modules link against
its libraries), then ``_imaging_core``, whose load registers the vision
operators under ``torch.ops.tessarn_imaging_core``.
"""

import torch  # noqa: F401  (must be loaded before the extension modules)

from . import _imaging_core

__all__ = ["_imaging_core"]
