"""The benchmarks' one timing loop: per-function medians in rotation, the
thread count each asks for, and the pool restored afterwards."""

import time

import torch

import timing


def test_medians_come_back_in_order_and_the_warm_up_round_is_dropped():
    calls = []

    def slow():
        calls.append("slow")
        time.sleep(0.004 if len(calls) > 2 else 0.05)  # a slow first round

    def fast():
        calls.append("fast")

    slow_s, fast_s = timing.median_seconds([slow, fast], repeat=3)
    assert calls == ["slow", "fast"] * 4  # rotation, one warm-up round
    assert 0.003 < slow_s < 0.04 and fast_s < slow_s


def test_each_function_runs_with_its_threads_and_the_pool_is_restored():
    previous = torch.get_num_threads()
    seen = []
    timing.median_seconds([(1, lambda: seen.append(torch.get_num_threads())),
                           lambda: seen.append("any")], repeat=1)
    assert seen == [1, "any", 1, "any"]
    assert torch.get_num_threads() == previous
