"""The CPU stand-in for the GPU: barriers, shared memory, warp shuffles,
early exits, thread orders, and the faults it must report rather than hide."""

import pytest
import torch

from helpers.references import block_sums_reference

# The orders of the cross-order check, fixed here whatever TESSARN_STANDIN_ORDERS says.
ORDERS = (("index", 0), ("reverse", 0), ("shuffle", 1), ("shuffle", 2))


def sums_match(sums, reference):
    exact, bound = reference
    return bool(((sums.double() - exact).abs() <= bound).all())


@pytest.mark.parametrize("threads", [64, 256, 1024])
@pytest.mark.parametrize("n", [1, 255, 256, 1000, 2500])
def test_block_reduction_through_shared_memory(standin, threads, n):
    x = torch.randn(n)
    sums = standin.selftest_block_sums(x, threads)
    assert sums.dtype == torch.float32
    assert sums_match(sums, block_sums_reference(x, threads))


def test_block_of_1024_threads_is_accepted(standin):
    n = 3 * 1024 + 5
    assert torch.equal(standin.selftest_fill(n, 1024), torch.arange(n, dtype=torch.float32))


@pytest.mark.parametrize("threads", [64, 1024])
def test_missing_barrier_depends_on_the_thread_order(standin, threads):
    """A halving tree without its barrier inside the loop is right in one order
    only; the cross-order check of the `standin` fixture fails it."""
    x = torch.randn(3 * threads)
    expected = block_sums_reference(x, threads)

    def sums(toward_top):
        results = {}
        for order in ORDERS:
            with standin.thread_order(*order) as raw:
                results[order] = raw.selftest_unsynced_block_sums(x, threads, toward_top)
        return results

    def right(result):
        return sums_match(result, expected)

    # Summing toward the last thread is right when lower threads run first: in
    # index order, the only order the stand-in used to have, which passed it.
    top = sums(toward_top=True)
    assert [order for order in ORDERS if right(top[order])] == [("index", 0)]
    # Summing toward thread 0 is right when higher threads run first.
    bottom = sums(toward_top=False)
    assert [order for order in ORDERS if right(bottom[order])] == [("reverse", 0)]
    # The wrong sums differ among themselves too.
    assert not torch.equal(top[("shuffle", 1)], top[("shuffle", 2)])

    check = type(standin)(standin.raw, ORDERS)
    for toward_top in (True, False):
        with pytest.raises(AssertionError, match="differs between thread orders"):
            check.selftest_unsynced_block_sums(x, threads, toward_top)
    assert standin.raw.thread_order() == ("index", 0)
    # With the barrier, every order gives the same, right sums.
    assert sums_match(check.selftest_block_sums(x, threads), expected)


def test_thread_orders_start_and_resume_threads_and_blocks(standin):
    blocks, threads = 4, 64
    t = torch.arange(threads)

    def schedule(order, seed=0):
        with standin.thread_order(order, seed) as raw:
            started, after_barrier, after_shuffle = raw.selftest_schedule(blocks, threads)
        view = lambda ticks: ticks.view(blocks, threads)
        return view(started), view(after_barrier), view(after_shuffle)

    # Index order: block after block; the threads of a block start and resume
    # after the barrier in ascending order.
    started, after_barrier, _ = schedule("index")
    for b in range(blocks):
        assert torch.equal(started[b], 3 * threads * b + t)
        assert bool((after_barrier[b].diff() > 0).all())
    # Reverse order: blocks, starts and every release in descending order.
    started, after_barrier, after_shuffle = schedule("reverse")
    for b in range(blocks):
        first = 3 * threads * (blocks - 1 - b)
        assert torch.equal(started[b], first + threads - 1 - t)
        assert torch.equal(after_barrier[b], first + 2 * threads - 1 - t)
        assert torch.equal(after_shuffle[b], first + 3 * threads - 1 - t)
    # Shuffled order: a permutation at each start and release, fixed by the seed.
    a, b, c = schedule("shuffle", 1)
    assert all(torch.equal(x, y) for x, y in zip((a, b, c), schedule("shuffle", 1)))
    assert not torch.equal(a, schedule("shuffle", 2)[0])
    block_order = a.min(1).values.argsort()
    assert not torch.equal(block_order, torch.arange(blocks))
    for blk in range(blocks):
        rank_started = a[blk] - a[blk].min()
        rank_barrier = b[blk] - b[blk].min()
        assert torch.equal(rank_started.sort().values, t)
        assert torch.equal(rank_barrier.sort().values, t)
        assert not torch.equal(rank_started, t) and not torch.equal(rank_started, threads - 1 - t)
        assert not torch.equal(rank_started, rank_barrier)  # a fresh permutation per release
    assert torch.equal(torch.cat([a, b, c], 1).flatten().sort().values,
                       torch.arange(3 * blocks * threads))


def test_shuffled_order_of_a_large_grid_runs_every_block(standin):
    n = (1 << 16) + 3  # blocks of one thread: past the table, the order is computed
    with standin.thread_order("shuffle", 1) as raw:
        assert torch.equal(raw.selftest_fill(n, 1), torch.arange(n, dtype=torch.float32))


def test_thread_order_setting(standin):
    raw = standin.raw
    assert raw.thread_order() == ("index", 0)
    with standin.thread_order("shuffle", 12345):
        assert raw.thread_order() == ("shuffle", 12345)
    assert raw.thread_order() == ("index", 0)
    with pytest.raises(RuntimeError, match="thread order must be 'index', 'reverse' or 'shuffle'"):
        raw.set_thread_order("sideways")
    assert raw.thread_order() == ("index", 0)


@pytest.mark.parametrize("threads", [32, 96, 256])
def test_warp_shuffle_reductions(standin, threads):
    x = torch.randn(2 * threads)
    down, butterfly = standin.selftest_warp_sums(x, threads)
    per_warp = x.view(-1, 32).sum(1)
    torch.testing.assert_close(down, per_warp)
    torch.testing.assert_close(butterfly, per_warp.repeat_interleave(32))


@pytest.mark.parametrize("width", [32, 16, 8])
@pytest.mark.parametrize("src,delta,lane_mask", [
    (0, 1, 1), (5, 3, 2), (3, 7, 8), (33, 16, 16), (-1, 31, 31), (2, 33, 33), (9, -1, -1),
])
def test_shuffle_broadcast_and_out_of_range_lanes(standin, src, delta, width, lane_mask):
    """CUDA's rules for the lanes of a group of `width` (programming guide, warp
    shuffle functions; PTX shfl.sync, of whose offset, mask and source lane only
    the low five bits count)."""
    x = torch.arange(64, dtype=torch.float32)
    broadcast, down, up, butterfly = standin.selftest_shuffles(x, src, delta, width, lane_mask)
    warp = torch.arange(64) - torch.arange(64) % 32
    lane = torch.arange(64) % 32
    first = lane - lane % width  # of the lane's group
    last = first + width - 1
    # idx: lane (src mod width) of the group.
    assert torch.equal(broadcast, x[warp + first + src % width])
    # down: a lane whose source lies past the end of its group keeps its own value.
    source = lane + delta % 32
    assert torch.equal(down, x[warp + torch.where(source <= last, source, lane)])
    # up: a lane whose source lies before the start of its group keeps its own value.
    source = lane - delta % 32
    assert torch.equal(up, x[warp + torch.where(source >= first, source, lane)])
    # xor: a lane may read from an earlier group; reading a later one returns its own value.
    source = lane ^ (lane_mask & 31)
    assert torch.equal(butterfly, x[warp + torch.where(source <= last, source, lane)])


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
    ("split_barrier_grid", "deadlock in block (0,0,0): threads wait at different barriers"),
    ("disagreeing_shuffle", "kernel fault in warp 0 of block (0,0,0): lanes disagree at a shuffle"),
    ("exited_lane", "lane 0 reads lane 20, which has exited"),
    ("bad_shuffle_width", "width 12 is not a power of two up to 32"),
    ("shuffle_mask_without_caller", "mask omits the calling lane 0"),
    ("throw", "kernel fault in thread (3,0,0) of block (0,0,0): boom"),
])
def test_faults_fail_the_launch_check(standin, fault, message):
    with pytest.raises(RuntimeError) as info:
        standin.selftest_faulty_launch(fault)
    assert message in str(info.value)
    # The check consumed the error: the next good launch succeeds.
    assert torch.equal(standin.selftest_fill(40, 32), torch.arange(40, dtype=torch.float32))


@pytest.mark.parametrize("call", [
    lambda s: s.scan_reorder_cuda(torch.zeros(1, 6, 4), 2, 3, 0, 0),
    lambda s: s.bolt_full_fused_cuda(*(torch.zeros(1, 3, 4),) * 3, 1, 4, 4, 1e-6, False),
    lambda s: s.bolt_fused_backward_cuda(*(torch.zeros(1, 3, 4),) * 5, torch.zeros(1, 3, 1), 1,
                                         4, 4, 1e-6, False),
    lambda s: s.silu_mul_cuda(torch.zeros(2, 3), torch.zeros(2, 3)),
    lambda s: s.rms_norm_cuda(torch.zeros(2, 3), torch.ones(3), 1e-6),
], ids=["scan_reorder_cuda", "bolt_full_fused_cuda", "bolt_fused_backward_cuda",
        "silu_mul_cuda", "rms_norm_cuda"])
def test_host_functions_raise_a_failed_launch(standin, call):
    # A launch error stays pending until a check fetches it, as on a GPU: a
    # host function that checks its launches raises it, and so consumes it.
    # One order only: the error is there for the first call alone.
    standin.raw.selftest_leave_launch_error()
    try:
        with pytest.raises(RuntimeError) as info:
            call(standin.raw)
    finally:
        left = standin.raw.selftest_take_launch_error()
    assert str(info.value) == "CUDA error: invalid configuration argument"
    assert left is None


def test_many_blocks_and_partial_last_block(standin):
    n = 70_001
    assert torch.equal(standin.selftest_fill(n, 256), torch.arange(n, dtype=torch.float32))


def test_elementwise_kernel_launched_with_another_block_size_faults(standin):
    """The element-wise kernels take their block size as a constant; a launch
    with another one would index the wrong elements, so it must fail. (Every
    thread faults, so which one is reported depends on the thread order.)"""
    with pytest.raises(RuntimeError, match="an element-wise kernel must be launched with 256 "
                                           "threads a block"):
        standin.raw.selftest_faulty_launch("elementwise_block_size")
    assert torch.equal(standin.selftest_fill(40, 32), torch.arange(40, dtype=torch.float32))


@pytest.mark.sanitize_only
def test_sanitizer_build_catches_out_of_bounds_reads():
    """The sanitizer pass is only worth running if it fails on a bad kernel."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    asan_dir = Path(__file__).resolve().parents[2] / "build" / "standin-asan"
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
