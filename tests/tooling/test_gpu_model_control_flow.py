"""benchmarks/gpu_model/control_flow.py: the path costs against small SASS
listings whose cost is worked out by hand under both bounds (sm_90 unless
said). The pipe-parallel bound is the larger of the instruction count and the
busiest pipe: MUFU and conversions hold the XU pipe 8 slots each, a warp
shuffle the LSU 4 and a shared-memory load or store 4 a word of a lane
(LDS.128 16), FP64 its own pipe 2 (64 on sm_89). The additive count charges
each instruction its full time, one after the other: 8, 4, 16, 2 (64) and 1 for
the rest. A tiled kernel's trip charges its inner loops every iteration; the
control flow the model cannot follow is refused.
"""

import pytest

import gpu_model
from gpu_model_listings import flow, in_bounds, sass

ParseError = gpu_model.ParseError


# ------------------------------------------------------ refused control flow

@pytest.mark.parametrize("body, message", [
    ("/*0000*/ BRA 0x200 ;\n/*0010*/ EXIT ;", "leaves the function"),
    ("/*0000*/ BRX R2 -0x10 ;\n/*0010*/ EXIT ;", "indirect branch"),
])
def test_control_flow_refuses_branches_it_cannot_follow(body, message):
    with pytest.raises(ParseError, match=message):
        flow(body)


def test_irreducible_control_flow_is_refused():
    # The entry enters the cycle A <-> B at both A and B, so neither dominates
    # the other: no back edge to remove, no order to price the blocks in.
    body = """
        /*0000*/ @P0 BRA 0x30 ;
        /*0010*/ IADD3 R0, R0, 0x1, RZ ;
        /*0020*/ @P1 BRA 0x60 ;
        /*0030*/ IADD3 R1, R1, 0x1, RZ ;
        /*0040*/ @P2 BRA 0x10 ;
        /*0050*/ STG.E desc[UR4][R2.64], R1 ;
        /*0060*/ EXIT ;
    """
    with pytest.raises(ParseError, match="irreducible"):
        in_bounds(body)


# ------------------------------------------------------------------ paths

STRAIGHT = """
    /*0000*/ S2R R0, SR_TID.X ;
    /*0010*/ LDG.E R3, desc[UR4][R4.64] ;
    /*0020*/ @!P0 MUFU.EX2 R3, R3 ;
    /*0030*/ F2FP.F16.F32.PACK_AB R3, RZ, R3 ;
    /*0040*/ DMUL R8, R6, R6 ;
    /*0050*/ STG.E.U16 desc[UR4][R6.64], R3 ;
    /*0060*/ EXIT ;
    /*0070*/ BRA 0x70;
"""


@pytest.mark.parametrize("arch, bound, additive", [
    # S2R, LDG, MUFU (predicated off it still issues), F2FP, DMUL, STG: 6
    # instructions; the EXIT after the last store is not counted. The XU holds
    # the MUFU and the F2FP 8 each, the FP64 pipe the DMUL 2 (sm_90) or 64 (sm_89).
    ("sm_90", 8 + 8, 1 + 1 + 8 + 8 + 2 + 1),
    ("sm_89", 64, 1 + 1 + 8 + 8 + 64 + 1),
])
def test_straight_line_costs_every_instruction_up_to_the_last_store(arch, bound, additive):
    path = in_bounds(STRAIGHT, arch)
    assert (path.cost, path.additive, path.score) == (bound, additive, 1)


def straight(*opcodes):
    """A straight-line body: the opcodes, then the store."""
    lines = [f"/*{16 * k:04x}*/ {op} R2, R3 ;" for k, op in enumerate(opcodes)]
    n = len(opcodes)
    lines += [f"/*{16 * n:04x}*/ STG.E desc[UR4][R6.64], R2 ;", f"/*{16 * n + 16:04x}*/ EXIT ;"]
    return "\n".join(lines)


# Paths where the busiest pipe sets the cost and where the instruction count
# does: (bound, what sets it, additive). Each case fails a model that adds the
# pipes to the issue, takes the issue count alone, puts the conversions on a
# pipe apart from MUFU, the FP64 or the shuffles on the XU, or misreads a rate.
@pytest.mark.parametrize("opcodes, arch, bound, limit, additive", [
    # 7 instructions, the XU busy 4 x 8.
    (("MUFU.EX2",) * 4 + ("IADD3",) * 2, "sm_90", 32, "xu", 4 * 8 + 3),
    # 14 instructions, the XU busy 8.
    (("MUFU.RCP",) + ("FFMA",) * 12, "sm_90", 14, "issue", 8 + 13),
    # MUFU and the conversions share the XU: 5 x 8 (each apart: 24).
    (("MUFU.EX2", "MUFU.RCP", "F2FP.F16.F32.PACK_AB", "I2F.U32", "UF2F.F32.F64"), "sm_90",
     40, "xu", 5 * 8 + 1),
    # FP64 has its own pipe: XU 4 x 8, FP64 12 x 2 (on one pipe: 56); 17 instructions.
    (("MUFU.EX2",) * 4 + ("DFMA",) * 12, "sm_90", 32, "xu", 4 * 8 + 12 * 2 + 1),
    # One DFMA among 5 instructions: its pipe's rate per architecture.
    (("DFMA", "IADD3", "IADD3", "IADD3"), "sm_89", 64, "fp64", 64 + 4),
    (("DFMA", "IADD3", "IADD3", "IADD3"), "sm_80", 5, "issue", 4 + 4),
    # Shuffles on the LSU: 3 x 8 on sm_75, 3 x 4 from sm_80; beside 2 MUFU
    # (XU 16) they are the busiest pipe only on sm_75.
    (("SHFL.BFLY",) * 3 + ("MUFU.EX2",) * 2, "sm_75", 24, "lsu", 3 * 8 + 2 * 8 + 1),
    (("SHFL.BFLY",) * 3 + ("MUFU.EX2",) * 2, "sm_90", 16, "xu", 3 * 4 + 2 * 8 + 1),
])
def test_the_cost_is_the_instructions_or_the_busiest_pipe(opcodes, arch, bound, limit, additive):
    path = in_bounds(straight(*opcodes), arch)
    assert (path.cost, path.price.limit, path.additive) == (bound, limit, additive)
    assert path.price.issue == len(opcodes) + 1


def test_the_bounds_check_is_passed():
    # The branch to the EXIT block is the cheaper side but never reaches a
    # store: ISETP, BRA, LDG, STG = 4 under both bounds.
    body = """
        /*0000*/ ISETP.GE.AND P0, PT, R0, c[0x0][0x220], PT ;
        /*0010*/ @P0 BRA 0x50 ;
        /*0020*/ LDG.E R3, desc[UR4][R4.64] ;
        /*0030*/ STG.E desc[UR4][R6.64], R3 ;
        /*0040*/ EXIT ;
        /*0050*/ EXIT ;
    """
    path = in_bounds(body)
    assert (path.cost, path.additive) == (4, 4)


def test_every_store_of_an_in_bounds_thread_is_on_the_path():
    # Bolt's two features: the first store is predicated, a guarded exit lets
    # the lanes without a second feature leave. Both stores: STG, EXIT, FMUL, STG = 4.
    body = """
        /*0000*/ @!P0 STG.E desc[UR4][R2.64], R5 ;
        /*0010*/ @P1 EXIT ;
        /*0020*/ FMUL R7, R4, R7 ;
        /*0030*/ STG.E desc[UR4][R2.64+0x80], R7 ;
        /*0040*/ EXIT ;
    """
    path = in_bounds(body)
    assert (path.cost, path.score) == (4, 2)


# The 32-bit side of a 64-bit division, as nvcc lays it out: the fast side
# computes the quotient inline, the slow side calls the 64-bit routine.
DIVISION = """
    /*0000*/ LOP3.LUT R0, R3, c[0x0][0x22c], RZ, 0xfc, !PT ;
    /*0010*/ ISETP.NE.U32.AND P0, PT, R0, RZ, PT ;
    /*0020*/ @!P0 BRA 0x60 ;
    /*0030*/ MOV R0, 0x50 ;
    /*0040*/ CALL.REL.NOINC 0xb0 ;
    /*0050*/ BRA 0x90 ;
    /*0060*/ I2F.U32.RP R0, c[0x0][0x228] ;
    /*0070*/ MUFU.RCP R0, R0 ;
    /*0080*/ F2I.FTZ.U32.TRUNC.NTZ R5, R0 ;
    /*0090*/ STG.E desc[UR4][R6.64], R5 ;
    /*00a0*/ EXIT ;
    /*00b0*/ I2F.U64.RP R8, c[0x0][0x228] ;
    /*00c0*/ MUFU.RCP R8, R8 ;
    /*00d0*/ F2I.U64.TRUNC R4, R8 ;
    /*00e0*/ MUFU.RCP R8, R8 ;
    /*00f0*/ RET.REL.NODEC R0 0x0 ;
    /*0100*/ BRA 0x100;
"""


def test_a_branch_guarding_a_subroutine_takes_its_short_side():
    # Fast side: LOP3, ISETP, BRA, I2F, MUFU, F2I, STG: 7 instructions, the XU
    # busy 3 x 8 = 24; additive 28. The slow side would cost LOP3, ISETP, BRA,
    # MOV, CALL (1 + callee 4 x 8 + RET 1), BRA, STG = 40 additive.
    path = in_bounds(DIVISION)
    assert (path.cost, path.additive) == (24, 28)
    assert [start for start, _ in path.steps] == [0x00, 0x60, 0x90]


@pytest.mark.parametrize("call", ["CALL.REL.NOINC 0x40", "CALL.ABS.NOINC 0x40"])
def test_a_call_costs_the_callees_cheapest_path_to_its_return(call):
    # MOV, CALL 1 + callee, STG. In the callee the branch to RET is taken:
    # ISETP, BRA, RET = 3. Total 1 + (1 + 3) + 1 = 6, no pipe busy.
    body = f"""
        /*0000*/ MOV R0, 0x20 ;
        /*0010*/ {call} ;
        /*0020*/ STG.E desc[UR4][R6.64], R5 ;
        /*0030*/ EXIT ;
        /*0040*/ ISETP.GT.U32.AND P0, PT, R5, 0x1, PT ;
        /*0050*/ @P0 BRA 0x80 ;
        /*0060*/ MUFU.RCP R5, R5 ;
        /*0070*/ MUFU.RSQ R5, R5 ;
        /*0080*/ RET.REL.NODEC R0 0x0 ;
    """
    assert in_bounds(body).cost == 6


def test_a_call_into_another_function_costs_its_path(monkeypatch):
    # A routine compiled as a function of its own, called by name.
    monkeypatch.setitem(gpu_model.KERNELS, "k", gpu_model.KernelModel("m", ("out",)))
    kernel = """
        /*0000*/ MOV R0, 0x20 ;
        /*0010*/ CALL.ABS.NOINC `(__internal_0_$__cuda_sm20_div_u64) ;
        /*0020*/ STG.E desc[UR4][R6.64], R5 ;
        /*0030*/ EXIT ;
    """
    routine = """
        /*0000*/ MUFU.RCP R5, R5 ;
        /*0010*/ RET.REL.NODEC R0 0x0 ;
    """
    text = sass(("_Z1kIdEvPT_", kernel), ("__internal_0_$__cuda_sm20_div_u64", routine))
    (inst,) = gpu_model.analyse("m", gpu_model.name_functions(gpu_model.parse_sass(text)))
    # MOV, CALL, the callee's MUFU and RET, STG: 5 instructions, the XU busy
    # 8 with the callee's MUFU; additive 1 + 1 + (8 + 1) + 1 = 12.
    assert (inst.template, inst.dtype, inst.cost, inst.additive) == ("k", "float64", 8, 12)


def test_a_guarded_call_is_not_taken():
    # LOP3, @P0 CALL (its own slot: not calling is the cheaper side), STG = 3.
    body = """
        /*0000*/ LOP3.LUT R0, R3, c[0x0][0x22c], RZ, 0xfc, !PT ;
        /*0010*/ @P0 CALL.REL.NOINC 0x40 ;
        /*0020*/ STG.E desc[UR4][R6.64], R5 ;
        /*0030*/ EXIT ;
        /*0040*/ MUFU.RCP R8, R8 ;
        /*0050*/ RET.REL.NODEC R0 0x0 ;
    """
    assert in_bounds(body).cost == 3


# A branch between kinds of elements: the zero channel of an odd sin-cos
# block, say, next to the channels that compute a sine.
KINDS = """
    /*0000*/ ISETP.GE.AND P0, PT, R0, c[0x0][0x224], PT ;
    /*0010*/ @P0 BRA 0x50 ;
    /*0020*/ MUFU.SIN R2, R1 ;
    /*0030*/ FMUL R2, R2, 2 ;
    /*0040*/ BRA 0x60 ;
    /*0050*/ MOV R2, RZ ;
    /*0060*/ STG.E desc[UR4][R6.64], R2 ;
    /*0070*/ EXIT ;
"""


@pytest.mark.parametrize("cheapest, bound, additive", [
    # ISETP, BRA, MUFU, FMUL, BRA, STG: 6 instructions, the XU busy 8; additive 13
    (False, 8, 13),
    # ISETP, BRA, MOV, STG = 4
    (True, 4, 4),
])
def test_a_branch_between_kinds_of_elements_takes_its_expensive_side(cheapest, bound, additive):
    path = in_bounds(KINDS, cheapest=cheapest)
    assert (path.cost, path.additive) == (bound, additive)


def test_divergence_fallback_is_no_loop_and_not_taken():
    # BRA.DIV goes to the warp-collective fallback, which jumps back to 0x20:
    # a backward jump whose target does not dominate its source, so no loop.
    # Converged side: BRA.DIV, SHFL, STG: 3 instructions, the LSU busy 4;
    # additive 6.
    body = """
        /*0000*/ BRA.DIV UR4, 0x40 ;
        /*0010*/ SHFL.DOWN PT, R1, R0, 0x10, 0x1f ;
        /*0020*/ STG.E desc[UR4][R6.64], R1 ;
        /*0030*/ EXIT ;
        /*0040*/ WARPSYNC.COLLECTIVE R2, 0x70 ;
        /*0050*/ SHFL.DOWN P0, R1, R0, R3, R4 ;
        /*0060*/ ENDCOLLECTIVE ;
        /*0070*/ BRA 0x20 ;
    """
    f = flow(body)
    assert f.back_edges(0) == set() and f.loops(0) == {}
    path = f.in_bounds_path("sm_90")
    assert (path.cost, path.additive) == (4, 6)


# ------------------------------------------------------------------ loops

# A row kernel: a strided loop over global memory, then a tree reduction over
# shared memory, whose loop is per-row work.
ROW = """
    /*0000*/ S2R R0, SR_TID.X ;
    /*0010*/ ISETP.GE.AND P0, PT, R0, c[0x0][0x220], PT ;
    /*0020*/ @P0 BRA 0x80 ;
    /*0030*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0040*/ FFMA R3, R2, R2, R3 ;
    /*0050*/ IADD3 R0, R0, c[0x0][0x0], RZ ;
    /*0060*/ ISETP.GE.AND P0, PT, R0, c[0x0][0x220], PT ;
    /*0070*/ @!P0 BRA 0x30 ;
    /*0080*/ STS [R1], R3 ;
    /*0090*/ BAR.SYNC.DEFER_BLOCKING 0x0 ;
    /*00a0*/ SHF.R.U32.HI R5, RZ, 0x1, R5 ;
    /*00b0*/ ISETP.NE.AND P1, PT, R5, RZ, PT ;
    /*00c0*/ @P1 BRA 0x80 ;
    /*00d0*/ EXIT ;
"""


def test_loops_are_the_natural_loops_of_back_edges():
    f = flow(ROW)
    assert f.back_edges(0) == {(0x30, 0x30), (0x80, 0x80)}
    (iteration,) = f.loop_iterations("sm_90")
    header, path, counts = iteration
    # LDG, FFMA, IADD3, ISETP, BRA back = 5 slots, one load; the reduction
    # loop touches no global memory and is left out.
    assert (header, path.cost, counts) == (0x30, 5, (1, 0))


# The same loop unrolled twice, then its remainder loop of one step.
UNROLLED = """
    /*0000*/ @P0 BRA 0x80 ;
    /*0010*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0020*/ LDG.E R6, desc[UR4][R4.64+0x400] ;
    /*0030*/ FFMA R3, R2, R2, R3 ;
    /*0040*/ FFMA R3, R6, R6, R3 ;
    /*0050*/ IADD3 R0, R0, 0x200, RZ ;
    /*0060*/ ISETP.GE.AND P0, PT, R0, c[0x0][0x220], PT ;
    /*0070*/ @!P0 BRA 0x10 ;
    /*0080*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0090*/ FFMA R3, R2, R2, R3 ;
    /*00a0*/ IADD3 R0, R0, 0x100, RZ ;
    /*00b0*/ ISETP.GE.AND P1, PT, R0, c[0x0][0x220], PT ;
    /*00c0*/ @!P1 BRA 0x80 ;
    /*00d0*/ EXIT ;
"""


def test_an_unrolled_loop_is_priced_per_step_by_its_most_unrolled_copy():
    model = gpu_model.KernelModel("m", ("x",), steps=((1, 0),), unit="row element")
    # Main loop: 2 loads in 7 slots, 3.5 a step; the remainder: 5 slots a step.
    ((k, step),) = gpu_model.price_loops(flow(UNROLLED), model, "sm_90")
    assert (k, step.bound, step.additive) == (2, 3.5, 3.5)


# A row kernel of two strided loops: the first busy on the XU, the second on
# the issue.
TWO_LOOPS = """
    /*0000*/ S2R R0, SR_TID.X ;
    /*0010*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0020*/ MUFU.EX2 R3, R2 ;
    /*0030*/ MUFU.EX2 R3, R3 ;
    /*0040*/ @!P0 BRA 0x10 ;
    /*0050*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0060*/ FMUL R2, R2, R3 ;
    /*0070*/ FMUL R2, R2, R3 ;
    /*0080*/ FMUL R2, R2, R3 ;
    /*0090*/ STG.E desc[UR4][R6.64], R2 ;
    /*00a0*/ ISETP.GE.AND P1, PT, R0, c[0x0][0x220], PT ;
    /*00b0*/ @!P1 BRA 0x50 ;
    /*00c0*/ EXIT ;
"""


def test_the_loops_of_a_row_kernel_add_their_bounds(monkeypatch):
    # The loops run one after the other: LDG, 2 MUFU, BRA = max(4, XU 16) = 16,
    # then LDG, 3 FMUL, STG, ISETP, BRA = 7: 23 (the bound of the summed
    # paths, max(11, 16), would be 16). Additive (1 + 2 x 8 + 1) + 7 = 25.
    monkeypatch.setitem(gpu_model.KERNELS, "k", gpu_model.KernelModel(
        "m", ("out",), steps=((1, 0), (1, 1)), unit="row element"))
    text = sass(("_Z1kIN3c104HalfEEvPT_", TWO_LOOPS))  # k<c10::Half>
    (inst,) = gpu_model.analyse("m", gpu_model.name_functions(gpu_model.parse_sass(text)))
    assert [(k, c.bound, c.additive) for k, c in inst.loop_costs] == [(1, 16, 18), (1, 7, 7)]
    assert (inst.cost, inst.additive) == (23, 25)
    # The table shows both, bound first, in the slots and the share cells: the
    # 2 bytes of a float16 element give H100 a budget of 19.97 slots.
    (row,) = gpu_model.markdown_table([inst]).splitlines()[2:]
    cells = [c.strip() for c in row.strip("|").split("|")]
    assert cells[5:11] == ["—", "—", "23 / 25", "2", "20",
                           f"{19.97 / 23:.2f} / {19.97 / 25:.2f}"]


@pytest.mark.parametrize("steps, message", [
    (((1, 1),), "matches none"),         # a loop the table does not describe
    (((1, 0), (2, 0)), "more than one"),  # an iteration that fits two loops
    (((1, 0), (1, 2)), r"no loop making \[\(1, 2\)\]"),  # a loop the SASS lacks
])
def test_loops_that_do_not_match_the_kernel_table_are_refused(steps, message):
    model = gpu_model.KernelModel("m", ("x",), steps=steps, unit="row element")
    with pytest.raises(ParseError, match=message):
        gpu_model.price_loops(flow(UNROLLED), model, "sm_90")


# ------------------------------------------------------------ tiled loops

# A tiled kernel: the trip loop at 0x10 loads its tile (LDG, STS between two
# barriers), then runs two inner loops: the products at 0x50 (unrolled twice:
# 2 x 16 shared bytes, 4 FFMAs an iteration) and, behind a branch that skips
# it, the accumulation at 0x100 (4 bytes, 1 FFMA); the latch at 0x140.
TILED = """
    /*0000*/ S2R R0, SR_TID.X ;
    /*0010*/ BAR.SYNC.DEFER_BLOCKING 0x0 ;
    /*0020*/ LDG.E R2, desc[UR4][R4.64] ;
    /*0030*/ STS [R1], R2 ;
    /*0040*/ BAR.SYNC.DEFER_BLOCKING 0x0 ;
    /*0050*/ LDS.128 R8, [R1] ;
    /*0060*/ LDS.128 R12, [R1+0x10] ;
    /*0070*/ FFMA R3, R8, R12, R3 ;
    /*0080*/ FFMA R3, R9, R13, R3 ;
    /*0090*/ FFMA R3, R10, R14, R3 ;
    /*00a0*/ FFMA R3, R11, R15, R3 ;
    /*00b0*/ ISETP.GE.AND P0, PT, R6, R7, PT ;
    /*00c0*/ @!P0 BRA 0x50 ;
    /*00d0*/ MUFU.EX2 R3, R3 ;
    /*00e0*/ ISETP.GE.AND P1, PT, R0, 0x20, PT ;
    /*00f0*/ @P1 BRA 0x140 ;
    /*0100*/ LDS R8, [R1] ;
    /*0110*/ FFMA R5, R8, R3, R5 ;
    /*0120*/ ISETP.GE.AND P2, PT, R6, R7, PT ;
    /*0130*/ @!P2 BRA 0x100 ;
    /*0140*/ IADD3 R6, R6, 0x20, RZ ;
    /*0150*/ ISETP.GE.AND P3, PT, R6, c[0x0][0x220], PT ;
    /*0160*/ @!P3 BRA 0x10 ;
    /*0170*/ STG.E desc[UR4][R6.64], R5 ;
    /*0180*/ EXIT ;
"""
PRODUCTS = gpu_model.InnerLoop("products", shared_bytes=16, ffma=2, steps=8)
ACCUMULATION = gpu_model.InnerLoop("accumulation", shared_bytes=4, ffma=1, steps=5)
TILING = gpu_model.Tiling(pairs=64, warps=4, inner=(PRODUCTS, ACCUMULATION))


def test_a_trip_charges_each_inner_loop_its_iterations():
    trip = flow(TILED).trip(TILING, "sm_90")
    assert trip.header == 0x10
    runs = {run.loop.name: (run.header, run.steps_per_iteration, run.iterations,
                            run.iteration.price.issue) for run in trip.inner}
    # products: 2 steps an iteration, 8 / 2 = 4 iterations of 8 instructions;
    # accumulation: 1 step, 5 iterations of 4.
    assert runs == {"products": (0x50, 2, 4, 8), "accumulation": (0x100, 1, 5, 4)}
    # One pass: BAR, LDG, STS, BAR; the products (8); MUFU, ISETP, BRA; the
    # accumulation, not skipped (4); IADD3, ISETP, BRA: 22 instructions, plus
    # 3 x 8 and 4 x 4 more iterations: 62 issue slots, the XU busy 8. The
    # shared memory sets the bound: the STS 4, the products 4 x 2 x 16, the
    # accumulation 5 x 4: 152 on the LSU. Additive 62 + 7 + (152 - 1 - 8 - 5).
    # The S2R before the loop and the store after it are not in the trip.
    assert (trip.price.issue, trip.price.bound, trip.price.limit) == (62, 152, "lsu")
    assert trip.price.additive == 62 + 7 + 152 - 14
    # 4 warps over 64 pairs.
    assert (trip.per_pair.bound, trip.per_pair.additive) == (4 * 152 / 64, 4 * 207 / 64)
    assert [trip.times(start) for start, _ in trip.path.steps] == [1, 4, 1, 5, 1]


def test_the_bolt_tiling_follows_the_launch_geometry():
    # Another geometry: a thread's 2 x 4 pairs and 2 x 8 outputs, 64-row
    # tiles, 256 threads, heads of up to 32 features.
    geometry = dict(kBoltPairRows=2, kBoltPairKeys=4, kBoltOutRows=2, kBoltOutFeatures=8,
                    kBoltMaxLatentDim=32, kBoltTile=64, kBoltBackwardThreads=256,
                    kBoltWarpSize=32)
    tilings = gpu_model.bolt_backward_tilings(geometry)
    dq, dkv = tilings["bolt_backward_dq_kernel"], tilings["bolt_backward_dkv_kernel"]
    assert (dq.pairs, dq.warps) == (dkv.pairs, dkv.warps) == (64 * 64, 8)
    # A feature step: 4 key + 2 q + 2 dO Float4s (128 bytes), 2 x 2 x 4 x 4
    # FFMAs, 32 / 4 steps. A key of dq: two Float4s of c and 2 weights, 16
    # FFMAs; a query of dkv: two Float4s each of q and dO and 2 x 2 weights,
    # 32 FFMAs; 64 steps each.
    assert [(x.shared_bytes, x.ffma, x.steps) for x in dq.inner] == [(128, 64, 8), (40, 16, 64)]
    assert [(x.shared_bytes, x.ffma, x.steps) for x in dkv.inner] == [(128, 64, 8), (80, 32, 64)]
    # The kernel table holds the tilings of bolt.h's geometry.
    built = {name: gpu_model.KERNELS[name].tiling for name in tilings}
    assert built == gpu_model.bolt_backward_tilings(gpu_model.header_constants())
    # Today's geometry (64 threads, 4 x 4 pairs and 4 x 8 outputs a thread): a
    # feature step loads 4 key, 4 q and 4 dO Float4s for 128 FFMAs; a query of
    # dkv loads 8 features each of q and dO and 4 + 4 weights for 64.
    assert [(x.shared_bytes, x.ffma, x.steps)
            for x in built["bolt_backward_dkv_kernel"].inner] == [(192, 128, 16), (96, 64, 32)]


@pytest.mark.parametrize("body, tiling, message", [
    # an inner loop that no entry describes (8 shared bytes a step)
    (TILED.replace("/*0100*/ LDS R8", "/*0100*/ LDS.64 R8"), TILING, "matches none"),
    # a declared inner loop the trip lacks
    (TILED, gpu_model.Tiling(64, 4, (PRODUCTS, ACCUMULATION, gpu_model.InnerLoop(
        "stores", 8, 8, 1))), "is the stores loop"),
    # a second copy of one inner loop (a remainder loop)
    (TILED, gpu_model.Tiling(64, 4, (PRODUCTS, ACCUMULATION, gpu_model.InnerLoop(
        "lookalike", 4, 1, 5))), "matches more than one"),
    (TILED.replace("/*0100*/ LDS R8, [R1]", "/*0100*/ LDS.128 R8, [R1]").replace(
        "/*0110*/ FFMA R5, R8, R3, R5 ;\n", "/*0110*/ FFMA R5, R8, R3, R5 ;\n/*0118*/ FFMA R5, "
        "R9, R3, R5 ;\n"), TILING, "both the products loop"),
    # an unroll factor that does not divide the steps of a trip
    (TILED, gpu_model.Tiling(64, 4, (gpu_model.InnerLoop("products", 16, 2, 7), ACCUMULATION)),
     "do not divide"),
    # a loop nested in an inner loop
    (TILED.replace("/*0080*/ FFMA R3, R9, R13, R3 ;", "/*0080*/ @P5 BRA 0x70 ;"), TILING,
     "holds another loop"),
    # an inner loop left from its header (a while loop): the trip's one pass
    # skips its body, which is no iteration to multiply
    (TILED.replace("""/*0110*/ FFMA R5, R8, R3, R5 ;
    /*0120*/ ISETP.GE.AND P2, PT, R6, R7, PT ;
    /*0130*/ @!P2 BRA 0x100 ;""", """/*0110*/ @P2 BRA 0x140 ;
    /*0120*/ FFMA R5, R8, R3, R5 ;
    /*0130*/ BRA 0x100 ;"""), TILING, "as one iteration"),
    # no barrier: no trip loop
    (TILED.replace("BAR.SYNC.DEFER_BLOCKING 0x0", "NOP"), TILING, "0 loops hold"),
])
def test_trips_the_tiling_does_not_describe_are_refused(body, tiling, message):
    with pytest.raises(ParseError, match=message):
        flow(body).trip(tiling, "sm_90")
