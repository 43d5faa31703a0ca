"""The state-aware FFN passes of _corelib on the CPU (their composed path)
against the same formulas written in plain PyTorch at Python level, on one
thread.

One call of either is one recurrent step: the state update, for the virtual
pass the refinement loop, and the read-out, for a realistic block (D = 512,
S = 256, E = 64, O = 512; the virtual pass with H = 1024 and 4 refinements)
over 64 positions. For each case: the median time of one step of each, their
ratio (Python / native: at least 1.0 means the native path is never slower
than writing the pass in Python) and the largest difference between the two
results. Times are CPU time of the one thread that runs both.

    .venv/bin/python benchmarks/state_aware.py [--repeat 30] [--dtype float32]
"""

import argparse
import time

import torch
import torch.nn.functional as F

from tessarn import _corelib
from timing import median_seconds


def state_update_python(x, esa, previous_esa, previous_state, p):
    (x_weight, x_bias, state_weight, esa_candidate_w, esa_write_w, _, _, depth_candidate,
     depth_write, depth_value, retain_logit, _, retain_delta_scale, _, candidate_transition,
     write_transition, delta_scale) = p
    S = previous_state.shape[-1]
    x_proj = F.linear(x, x_weight, x_bias)
    state_proj = F.linear(previous_state, state_weight)
    delta = esa - previous_esa
    magnitude = torch.sqrt(delta.float().square().mean(-1, keepdim=True) + 1e-6).to(esa.dtype)
    scaled_delta = delta_scale * magnitude
    candidate_esa = esa + candidate_transition * delta
    write_esa = esa + write_transition * delta
    candidate_pre = (x_proj[..., :S] + F.linear(candidate_esa, esa_candidate_w)
                     + state_proj[..., :S] + depth_candidate)
    write_pre = (x_proj[..., S:2 * S] + F.linear(write_esa, esa_write_w)
                 + state_proj[..., S:] + depth_write)
    value_pre = x_proj[..., 2 * S:] + depth_value
    write_gate = torch.sigmoid(write_pre)
    retain_gate = torch.sigmoid(retain_logit - scaled_delta * retain_delta_scale)
    next_state = ((1 - write_gate) * (retain_gate * previous_state)
                  + write_gate * torch.tanh(candidate_pre))
    return next_state, scaled_delta, value_pre


def read_python(state, scaled_delta, value_pre, p):
    read_gate = torch.sigmoid(p[11] + scaled_delta * p[13])
    return F.linear((state * F.silu(value_pre)) * read_gate, p[5], p[6])


def state_aware_python(x, esa, previous_esa, previous_state, p):
    state, scaled_delta, value_pre = state_update_python(x, esa, previous_esa, previous_state, p)
    return [read_python(state, scaled_delta, value_pre, p), state]


def virtual_python(x, esa, previous_esa, previous_state, p, vp, refinements, rms_eps=1e-6):
    norm_w, up_w, up_b, x_cond_w, esa_cond_w, down_w, down_b, pass_embedding, gate_logit = vp
    state, scaled_delta, value_pre = state_update_python(x, esa, previous_esa, previous_state, p)
    x_condition = F.linear(x, x_cond_w)
    esa_condition = F.linear(esa, esa_cond_w)
    for i in range(refinements):
        state_f = state.float()
        scale = torch.rsqrt(state_f.square().mean(-1, keepdim=True) + rms_eps)
        normed = (state_f * scale).to(state.dtype) * norm_w
        hidden = F.silu(F.linear(normed, up_w, up_b) + x_condition + esa_condition
                        + pass_embedding[i])
        state = state + torch.sigmoid(gate_logit[i]) * F.linear(hidden, down_w, down_b)
    return [read_python(state, scaled_delta, value_pre, p), state]


def packs(D, S, E, O, H, R, dtype):
    g = torch.Generator().manual_seed(0)

    def r(*shape, scale=1.0):
        return (torch.randn(*shape, generator=g) * scale).to(dtype)

    p = [r(3 * S, D, scale=D ** -0.5), r(3 * S, scale=0.1), r(2 * S, S, scale=S ** -0.5),
         r(S, E, scale=E ** -0.5), r(S, E, scale=E ** -0.5), r(O, S, scale=S ** -0.5),
         r(O, scale=0.1), r(S, scale=0.1), r(S, scale=0.1), r(S, scale=0.1), r(S), r(S),
         r(S).abs(), r(S).abs(), r(1), r(1), r(1)]
    vp = [1 + r(S, scale=0.1), r(H, S, scale=S ** -0.5), r(H, scale=0.1),
          r(H, D, scale=D ** -0.5), r(H, E, scale=E ** -0.5), r(S, H, scale=H ** -0.5),
          r(S, scale=0.1), r(R, H, scale=0.5), r(R, S)]
    esa = r(64, E)
    args = [r(64, D), esa, esa + r(64, E, scale=0.3), torch.tanh(r(64, S))]
    return args, p, vp


SIZES = dict(D=512, S=256, E=64, O=512, H=1024, R=4)


def measure(repeat, dtype=torch.float32):
    """One row per pass: times of one recurrent step in ms, and the largest
    difference between the two."""
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    R = SIZES["R"]
    args, p, vp = packs(*SIZES.values(), dtype)
    cases = [
        ("state_aware_forward_packed",
         lambda: _corelib.state_aware_forward_packed(*args, p),
         lambda: state_aware_python(*args, p)),
        ("virtual_state_aware_forward_packed (H 1024, 4 refinements)",
         lambda: _corelib.virtual_state_aware_forward_packed(*args, p, vp, R),
         lambda: virtual_python(*args, p, vp, R)),
    ]
    rows = []
    try:
        for name, native, python in cases:
            got, expected = native(), python()
            difference = max((a.double() - b.double()).abs().max().item()
                             for a, b in zip(got, expected))
            native_s, python_s = median_seconds([native, python], repeat, clock=time.thread_time)
            rows.append({"case": name, "ours ms": native_s * 1e3, "peer ms": python_s * 1e3,
                         "vs peer": python_s / native_s, "max |diff|": difference})
    finally:
        torch.set_num_threads(previous)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--dtype", default="float32",
                        choices=["float64", "float32", "float16", "bfloat16"])
    args_ = parser.parse_args()
    dtype = getattr(torch, args_.dtype)
    print(f"torch {torch.__version__}, 1 thread, {dtype}; D 512, S 256, E 64, O 512, "
          f"64 positions; medians of {args_.repeat} steps\n")
    header = f"{'pass':58} {'native ms':>9} {'Python ms':>9} {'ratio':>6} {'max |diff|':>10}"
    print(header)
    print("-" * len(header))
    for r in measure(args_.repeat, dtype):
        print(f"{r['case']:58} {r['ours ms']:9.3f} {r['peer ms']:9.3f} "
              f"{r['vs peer']:6.2f} {r['max |diff|']:10.1e}")


if __name__ == "__main__":
    main()
