"""benchmarks/gpu_model/machine_code.py: cuobjdump's SASS listings read into
functions and instructions (guards, operands, sections), and the listings the
parser refuses."""

import pytest

import gpu_model
from device_code import FATBIN_HEADER

ParseError = gpu_model.ParseError


# ------------------------------------------------------------- the parser

# What cuobjdump prints, encoding words included.
REAL_LISTING = FATBIN_HEADER + """\
arch = sm_90
code version = [1,8]
host = linux
compile_size = 64bit

	code for sm_90
	.target	sm_90

		Function : _Z3dblPKdPdi
	.headerflags	@"EF_CUDA_SM90 EF_CUDA_VIRTUAL_SM(EF_CUDA_SM90)"
        /*0000*/                   LDC R1, c[0x0][0x28] ;                               /* 0x00000a00ff017b82 */
                                                                                        /* 0x000fe20000000800 */
        /*0010*/                   S2R R0, SR_TID.X ;                                   /* 0x0000000000007919 */
                                                                                        /* 0x000e2e0000002100 */
        /*0020*/                   ISETP.GE.AND P0, PT, R9, UR4, PT ;                   /* 0x0000000409007c0c */
                                                                                        /* 0x000fda000bf06270 */
        /*0030*/               @P0 EXIT ;                                               /* 0x000000000000094d */
                                                                                        /* 0x000fea0003800000 */
        /*0040*/                   LDG.E.64 R2, desc[UR4][R2.64] ;                      /* 0x0000000402027981 */
                                                                                        /* 0x000ea2000c1e1b00 */
        /*0050*/                   DFMA R4, R2, R4, 1 ;                                 /* 0x3ff000000204742b */
                                                                                        /* 0x004fce0000000004 */
        /*0060*/                   STG.E.64 desc[UR4][R6.64], R4 ;                      /* 0x0000000406007986 */
                                                                                        /* 0x000fe2000c101b04 */
        /*0070*/                   EXIT ;                                               /* 0x000000000000794d */
                                                                                        /* 0x000fea0003800000 */
        /*0080*/                   BRA 0x80;                                            /* 0xfffffffc00fc7947 */
                                                                                        /* 0x000fc0000383ffff */
		..........
"""


def test_parser_reads_instructions_guards_and_sections():
    (f,) = gpu_model.parse_sass(REAL_LISTING)
    assert (f.arch, f.mangled, len(f.instructions)) == ("sm_90", "_Z3dblPKdPdi", 9)
    exit_ = f.instructions[3]
    assert (exit_.address, exit_.guard, exit_.opcode, exit_.operands) == (0x30, "@P0", "EXIT", "")
    dfma = f.instructions[5]
    assert (dfma.opcode, dfma.operands, dfma.guard) == ("DFMA", "R4, R2, R4, 1", "")
    # LDC, S2R, ISETP, @P0 EXIT, LDG, DFMA, STG: 7 instructions, the FP64 pipe
    # busy 2; additive 8 (the DFMA 2 slots on sm_90).
    path = gpu_model.ControlFlow(f).in_bounds_path("sm_90")
    assert (path.cost, path.additive) == (7, 8)


@pytest.mark.parametrize("broken, message", [
    # an instruction before any function
    (REAL_LISTING.replace("\t\tFunction : _Z3dblPKdPdi\n", ""), "outside a function"),
    # a function in a section that holds no machine code
    (REAL_LISTING.replace("Fatbin elf code:", "Fatbin ptx code:"), "unexpected function"),
    # an instruction line without its terminating ';'
    (REAL_LISTING.replace("DFMA R4, R2, R4, 1 ;", "DFMA R4, R2, R4, 1  "), "unreadable"),
    # addresses that go backwards
    (REAL_LISTING.replace("/*0050*/", "/*0030*/"), "does not increase"),
])
def test_parser_refuses_listings_it_does_not_understand(broken, message):
    with pytest.raises(ParseError, match=message):
        gpu_model.parse_sass(broken)
