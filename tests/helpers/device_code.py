"""The device code inside the two extension modules: which kernels each must
hold, for which architectures, and cuobjdump to read it."""

import subprocess
import sysconfig
from pathlib import Path

from tessarn import _corelib, _imaging_core

SITE = Path(sysconfig.get_paths()["purelib"])

# Each extension module with the kernel templates its device code must hold.
LIBRARIES = {
    "_imaging_core": (_imaging_core, ["scan_reorder_kernel", "sincos2d_kernel",
                                      "add_sincos2d_kernel", "unpatchify_kernel",
                                      "patchify_layout_kernel", "patchify_layout_nhwc_kernel",
                                      "bolt_gate_rho_kernel", "bolt_attention_online_kernel",
                                      "bolt_training_forward_kernel", "bolt_backward_dq_kernel",
                                      "bolt_backward_dkv_kernel"]),
    "_corelib": (_corelib, ["silu_mul_kernel", "silu_mul_packed_kernel", "condition_silu_kernel",
                            "rms_norm_kernel", "transition_delta_kernel", "state_mix_kernel",
                            "read_mix_kernel", "residual_gate_kernel"]),
}
SASS_ARCHS = ["sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"]

# How cuobjdump's listings of a fat binary begin: the PTX entry, then the
# header of the machine code, whose architecture and body a test appends.
FATBIN_HEADER = """
Fatbin ptx code:
================
arch = sm_120
code version = [9,0]
compressed

Fatbin elf code:
================
"""


def cuobjdump(name, *args):
    """cuobjdump's output for the device code of module `name` ("_corelib", ...)."""
    tool = SITE / "nvidia" / "cu13" / "bin" / "cuobjdump"
    library = LIBRARIES[name][0].__file__
    return subprocess.run([str(tool), *args, library], capture_output=True, text=True,
                          check=True).stdout
