"""The CPU layout loops are compiled for several instruction sets and run the
widest the CPU has. ATEN_CPU_CAPABILITY caps them as it caps PyTorch's own
kernels, so each instance runs here, in a child process (the cap is read
once), and must give the plain-PyTorch layouts bit for bit. A cap above what
the CPU has runs a narrower instance, so an instance the CPU lacks is
skipped, by name, instead of passing on another instance's loops.

    .venv/bin/python tests/platform/test_cpu_capability.py   # which instances run here
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# What each instance's loops need of the CPU (its /proc/cpuinfo flags).
INSTANCES = {"default": (), "avx2": ("avx2",), "avx512": ("avx512bw", "avx512vl")}


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.split(":")[0].strip() in ("flags", "Features"):
            return set(line.split(":", 1)[1].split())
    return set()


def lacking(capability):
    """The flags the `capability` instance needs and this CPU lacks."""
    flags = cpu_flags()
    return [flag for flag in INSTANCES[capability] if flag not in flags]


def run_instance(capability, code):
    """Runs `code` in a child with the loops capped at `capability`; skips if
    the CPU cannot run that instance (the cap would silently fall back)."""
    missing = lacking(capability)
    if missing:
        pytest.skip(f"instance {capability} not run: this CPU lacks {', '.join(missing)} "
                    f"(ATEN_CPU_CAPABILITY={capability} would run a narrower instance)")
    env = dict(os.environ, ATEN_CPU_CAPABILITY=capability)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=600, cwd=Path(__file__).resolve().parents[2])


CHILD = r"""
import torch, tessarn
ops = torch.ops.tessarn_imaging_core
g = torch.Generator().manual_seed(0)
checked = 0
for dtype in (torch.float64, torch.float32, torch.float16, torch.bfloat16):
    for B, C, H, W, P in [(2, 3, 32, 48, 16), (1, 3, 28, 42, 14), (2, 1, 12, 16, 4),
                          (1, 2, 9, 9, 3), (1, 4, 8, 8, 1), (3, 3, 224, 224, 16),
                          (1, 5, 28, 21, 7), (2, 3, 15, 20, 5), (1, 3, 9, 12, 3),
                          (2, 3, 16, 24, 8), (1, 3, 4, 6, 2), (1, 3, 17, 34, 17),
                          (1, 3, 33, 33, 11),
                          # Patch rows of more tokens than one pass through a
                          # row buffer holds (about 21 at P16 and 24 at P15 in
                          # 16 bits), and a run of a token's row longer than
                          # the buffer itself (many channels).
                          (1, 3, 16, 400, 16), (2, 3, 15, 390, 15), (1, 4100, 2, 4, 2),
                          # One-pixel patches: an image row's pixels interleaved
                          # a vector at a time, with a tail.
                          (2, 3, 3, 102, 1)]:
        # Random bit patterns: any value, NaN payloads included, must move unchanged.
        bits = torch.randint(-2**15, 2**15, (B, C, H, W), generator=g, dtype=torch.int16)
        image = bits.to(torch.int64 if dtype == torch.float64 else
                        torch.int32 if dtype == torch.float32 else torch.int16).view(dtype)
        gh, gw = H // P, W // P
        crop = image[:, :, :gh * P, :gw * P]
        expected = (crop.reshape(B, C, gh, P, gw, P).permute(0, 2, 4, 3, 5, 1)
                    .reshape(B, gh * gw, P * P * C))
        tokens = ops.patchify_layout(image, P)
        assert torch.equal(tokens.view(torch.uint8), expected.contiguous().view(torch.uint8)), \
            ("patchify", dtype, B, C, H, W, P)
        back = ops.unpatchify(tokens, gh, gw, P, C)
        assert torch.equal(back.view(torch.uint8), crop.contiguous().view(torch.uint8)), \
            ("unpatchify", dtype, B, C, H, W, P)
        checked += 2
        # The same images in channels_last memory, and views of them, read
        # where they lie.
        nhwc = crop.contiguous(memory_format=torch.channels_last)
        for view in (slice(None), slice(B // 2, None), slice(None, None, 2)):
            tokens = ops.patchify_layout(nhwc[view], P)
            assert torch.equal(tokens.view(torch.uint8),
                               expected[view].contiguous().view(torch.uint8)), \
                ("channels_last patchify", dtype, B, C, H, W, P, view)
            checked += 1
    for h, w, D in [(14, 14, 192), (5, 7, 3), (8, 8, 1)]:
        x = torch.randn(2, h * w, D, generator=g).to(dtype)
        identity = torch.arange(h * w, dtype=torch.float64).view(1, h * w, 1)
        for kind, phase in [(0, 2), (1, 1), (3, 0)]:
            order = ops.scan_reorder(identity, h, w, kind, phase).flatten().long()
            y = ops.scan_reorder(x, h, w, kind, phase)
            assert torch.equal(y, x.index_select(1, order)), ("scan", dtype, h, w, kind)
            assert torch.equal(ops.scan_reorder(y, h, w, kind, phase, True), x)
            checked += 1
print("checked", checked)
"""


@pytest.mark.parametrize("capability", INSTANCES)
def test_every_instruction_set_instance_moves_the_same_bits(capability):
    out = run_instance(capability, CHILD)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "checked 376" in out.stdout


# An image, and tokens, whose last element is the last one before an
# unreadable page: a loop that reads an element past the tensor (a row ahead,
# a lane too many) crashes the child instead of passing unnoticed. Odd patches
# leave a last row alone, patches narrower than a vector load rows with masks.
GUARDED = r'''
import ctypes, mmap, sys
import torch, tessarn
ops = torch.ops.tessarn_imaging_core
libc = ctypes.CDLL(None, use_errno=True)
PAGE = mmap.PAGESIZE

def at_guard_page(shape, dtype):
    """A tensor of `shape` whose last byte is the last before a PROT_NONE page."""
    n = dtype.itemsize
    for s in shape:
        n *= s
    pages = -(-n // PAGE) + 1
    buf = mmap.mmap(-1, pages * PAGE)
    base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    assert libc.mprotect(ctypes.c_void_p(base + (pages - 1) * PAGE), PAGE, 0) == 0, \
        ctypes.get_errno()
    start = (pages - 1) * PAGE - n
    return torch.frombuffer(buf, dtype=torch.uint8, count=n, offset=start).view(dtype).view(shape)

for dtype in (torch.float16, torch.bfloat16, torch.float32, torch.float64):
    for C, H, W, P in [(3, 15, 20, 5), (3, 9, 12, 3), (3, 16, 24, 8), (3, 32, 32, 16),
                       (3, 28, 28, 14), (1, 12, 16, 4), (3, 4, 6, 2), (3, 16, 20, 4)]:
        image = at_guard_page((1, C, H, W), dtype)
        image.copy_(torch.randn(1, C, H, W).to(dtype))
        expected = (image.reshape(1, C, H // P, P, W // P, P).permute(0, 2, 4, 3, 5, 1)
                    .reshape(1, -1, P * P * C))
        assert torch.equal(ops.patchify_layout(image, P), expected), ("patchify", dtype, C, H, W, P)
        tokens = at_guard_page(tuple(expected.shape), dtype)
        tokens.copy_(expected)
        assert torch.equal(ops.unpatchify(tokens, H // P, W // P, P, C), image), \
            ("unpatchify", dtype, C, H, W, P)
        # A channels_last image read where it lies: its last run ends at the page.
        nhwc = at_guard_page((1, H, W, C), dtype).permute(0, 3, 1, 2)
        nhwc.copy_(image)
        assert torch.equal(ops.patchify_layout(nhwc, P), expected), \
            ("channels_last patchify", dtype, C, H, W, P)
        print("ok", dtype, C, H, W, P, flush=True)
        del image, tokens, expected, nhwc
print("done")
'''


@pytest.mark.parametrize("capability", INSTANCES)
def test_layouts_read_nothing_past_their_input(capability):
    out = run_instance(capability, GUARDED)
    assert out.returncode == 0 and out.stdout.endswith("done\n"), (out.returncode,
                                                                    out.stdout[-500:],
                                                                    out.stderr[-2000:])


if __name__ == "__main__":
    ran = [c for c in INSTANCES if not lacking(c)]
    skipped = [f"{c} (this CPU lacks {', '.join(lacking(c))})" for c in INSTANCES if lacking(c)]
    print("CPU layout instances tested here: " + ", ".join(ran)
          + ("; skipped: " + ", ".join(skipped) if skipped else ""))
