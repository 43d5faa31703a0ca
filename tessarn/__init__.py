"""Tessarn native operators.

Importing the package loads PyTorch first (the extension modules link against
its libraries), then ``_imaging_core``, whose load registers the vision
operators under ``torch.ops.tessarn_imaging_core``, and ``_corelib``, the
Densora FFN backend.
"""

import torch  # noqa: F401  (must be loaded before the extension modules)

from . import _corelib, _imaging_core

__all__ = ["_corelib", "_imaging_core"]
