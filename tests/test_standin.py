"""The CPU stand-in for the GPU: barriers, shared memory, warp shuffles,
early exits, and the faults it must report rather than hide."""

import pytest
import torch


@pytest.mark.parametrize("threads", [64, 256])
@pytest.mark.parametrize("n", [1, 255, 256, 1000])
def test_block_reduction_through_shared_memory(standin, threads, n):
    x = torch.randn(n)
    sums = standin.selftest_block_sums(x, threads)
    blocks = (n + threads - 1) // threads
    expected = torch.nn.functional.pad(x, (0, blocks * threads - n)).view(blocks, threads).sum(1)
    torch.testing.assert_close(sums, expected)


@pytest.mark.parametrize("threads", [32, 96, 256])
def test_warp_shuffle_reductions(standin, threads):
    x = torch.randn(2 * threads)
    down, butterfly = standin.selftest_warp_sums(x, threads)
    per_warp = x.view(-1, 32).sum(1)
    torch.testing.assert_close(down, per_warp)
    torch.testing.assert_close(butterfly, per_warp.repeat_interleave(32))


@pytest.mark.parametrize("src,delta,width", [(0, 1, 32), (5, 3, 32), (3, 2, 8), (33, 16, 16)])
def test_shuffle_broadcast_and_out_of_range_lanes(standin, src, delta, width):
    x = torch.arange(64, dtype=torch.float32)
    broadcast, down = standin.selftest_shuffles(x, src, delta, width)
    lane = torch.arange(64)
    group = lane - lane % width
    assert torch.equal(broadcast, x[group + src % width])
    # A lane whose source lies past the end of its group keeps its own value.
    source = torch.where(lane % width + delta < width, lane + delta, lane)
    assert torch.equal(down, x[source])


def test_returned_warps_are_not_waited_for(standin):
    x = torch.randn(3 * 256)
    out = standin.selftest_early_return_sums(x)
    even_warps = x.view(3, 8, 32)[:, 0::2].sum((1, 2))
    torch.testing.assert_close(out, even_warps)


@pytest.mark.parametrize("fault,message", [
    ("zero_blocks", "CUDA error: invalid configuration argument"),
    ("zero_threads", "CUDA error: invalid configuration argument"),
    ("too_many_threads", "CUDA error: invalid configuration argument"),
    ("split_barrier", "threads wait at different barriers"),
    ("disagreeing_shuffle", "disagree at a shuffle"),
    ("exited_lane", "reads lane 20, which has exited"),
    ("throw", "kernel fault in thread (3,0,0) of block (0,0,0): boom"),
])
def test_faults_fail_the_launch_check(standin, fault, message):
    with pytest.raises(RuntimeError) as info:
        standin.selftest_faulty_launch(fault)
    assert message in str(info.value)
    # The check consumed the error: the next good launch succeeds.
    assert torch.equal(standin.selftest_fill(40, 32), torch.arange(40, dtype=torch.float32))


def test_many_blocks_and_partial_last_block(standin):
    n = 70_001
    assert torch.equal(standin.selftest_fill(n, 256), torch.arange(n, dtype=torch.float32))


def test_sanitizer_build_catches_out_of_bounds_reads():
    """The sanitizer pass is only worth running if it fails on a bad kernel."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    asan_dir = Path(__file__).resolve().parents[1] / "build" / "standin-asan"
    if not list(asan_dir.glob("tessarn_standin*.so")):
        pytest.skip("the AddressSanitizer build of the stand-in is not built")
    gcc = lambda name: subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True,
                                      text=True).stdout.strip()
    env = dict(os.environ, LD_PRELOAD=f"{gcc('libasan.so')} {gcc('libstdc++.so')}",
               ASAN_OPTIONS="detect_leaks=0", PYTHONPATH=str(asan_dir))
    script = "import torch, tessarn_standin as s; s.selftest_faulty_launch('out_of_bounds')"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode != 0
    assert "heap-buffer-overflow" in out.stderr and "out_of_bounds_kernel" in out.stderr
