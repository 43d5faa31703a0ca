"""Tessarn native operators.

Importing the package loads PyTorch first (the extension modules link against
its libraries), then ``_imaging_core``, whose load registers the vision
operators under ``torch.ops.tessarn_imaging_core``, and ``_corelib``, the
Densora FFN backend, whose passes ``tessarn.ffn`` registers as operators under
``torch.ops.tessarn_corelib`` for torch.compile and export.

``tessarn.ops`` and ``tessarn.ffn`` are the typed, documented faces of both;
``tessarn.flops`` registers the operators' FLOP counts for PyTorch's
``FlopCounterMode``. ``tessarn.onnx`` (imported on its own: it needs
``onnxscript``) translates the operators for ``torch.onnx.export``.
"""

import torch  # noqa: F401  (must be loaded before the extension modules)

from . import _corelib, _imaging_core
from . import ffn, flops, ops
from ._version import __version__

__all__ = ["__version__", "_corelib", "_imaging_core", "ffn", "flops", "ops"]
