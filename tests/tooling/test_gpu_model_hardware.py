"""benchmarks/gpu_model/hardware.py: the issue slots and pipe occupancy of each
instruction by architecture (the throughput table), and the reference GPUs'
budget and share."""

import pytest

import gpu_model


# ---------------------------------------------------------------- weights

@pytest.mark.parametrize("opcode, arch, slots, pipe", [
    ("FFMA", "sm_80", 1, None),
    ("IMAD.WIDE.U32", "sm_90", 1, None),
    ("LDG.E.64.CONSTANT", "sm_90", 1, None),
    ("MUFU.EX2", "sm_90", 8, ("xu", 8)),
    ("MUFU.RCP", "sm_75", 8, ("xu", 8)),
    ("F2F.F16.F32", "sm_75", 8, ("xu", 8)),
    ("F2FP.BF16.F32.PACK_AB", "sm_90", 8, ("xu", 8)),
    ("I2FP.F32.U32", "sm_89", 8, ("xu", 8)),
    ("UI2F.U32.RP", "sm_100", 8, ("xu", 8)),  # the uniform form of a conversion
    ("DFMA", "sm_90", 2, ("fp64", 2)),
    ("DADD", "sm_80", 4, ("fp64", 4)),
    ("DSETP.GEU.AND", "sm_89", 64, ("fp64", 64)),
    ("DMUL", "sm_120", 64, ("fp64", 64)),
    ("SHFL.DOWN", "sm_90", 4, ("lsu", 4)),
    ("SHFL.IDX", "sm_75", 8, ("lsu", 8)),
    # Shared memory: 32 words a clock, a clock a word of a lane.
    ("LDS", "sm_90", 4, ("lsu", 4)),
    ("LDS.U8", "sm_80", 4, ("lsu", 4)),
    ("LDS.64", "sm_89", 8, ("lsu", 8)),
    ("LDS.128", "sm_90", 16, ("lsu", 16)),
    ("LDS.U.128", "sm_75", 16, ("lsu", 16)),
    ("STS.128", "sm_120", 16, ("lsu", 16)),
    ("LDSM.16.M88.4", "sm_90", 1, None),  # no load of a lane's own words
])
def test_weights_and_pipes_follow_the_throughput_table(opcode, arch, slots, pipe):
    assert gpu_model.weight(opcode, arch) == slots
    assert gpu_model.occupancy(opcode, arch) == pipe


def test_weights_of_an_unknown_architecture_are_refused():
    assert gpu_model.weight("IADD3", "sm_121") == 1  # full rate everywhere
    with pytest.raises(KeyError, match="sm_121"):
        gpu_model.weight("MUFU.EX2", "sm_121")


def test_share_and_budget_follow_the_formula():
    h100 = gpu_model.H100
    # 132 SMs x 128 x 1.98 GHz = 33.454e12 thread-instructions/s; the 8 bytes
    # of an element take 8 / 3.35e12 s, time for 79.89 of them.
    assert h100.budget(8) == pytest.approx(79.89, abs=0.01)
    assert h100.share(h100.budget(8) * 2, 8) == pytest.approx(0.5)
    assert h100.share(10, 8) == 1.0
