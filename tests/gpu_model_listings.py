"""SASS listings as cuobjdump prints them, built for the cost model's tests,
and the control flow of one function of them."""

import gpu_model


def sass(*functions, arch="sm_90"):
    """cuobjdump -sass output for one architecture: functions are (mangled
    name, instruction lines "/*0000*/ OPCODE ... ;")."""
    out = ["", "Fatbin elf code:", "================", f"arch = {arch}", "code version = [1,8]",
           "host = linux", "compile_size = 64bit", "", f"\tcode for {arch}", f"\t.target\t{arch}",
           ""]
    for name, body in functions:
        out += [f"\t\tFunction : {name}", '\t.headerflags\t@"EF_CUDA_VIRTUAL_SM(EF_CUDA_SM90)"']
        out += ["        " + line.strip() for line in body.strip().splitlines()]
        out += ["\t\t..........", "", ""]
    return "\n".join(out)


def flow(body, arch="sm_90"):
    (function,) = gpu_model.parse_sass(sass(("_Z1kPf", body), arch=arch))
    return gpu_model.ControlFlow(function)


def in_bounds(body, arch="sm_90", cheapest=False):
    return flow(body, arch).in_bounds_path(arch, cheapest)
