// Packed forward passes of the Densora FFN blocks. Each fused stage runs a
// fused CUDA operation when the inputs allow it and an equivalent composition
// of ATen operators otherwise.
#include "densora/csrc/densora.h"

#include <ATen/ops/add.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mean.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/rsqrt.h>
#include <ATen/ops/rsub.h>
#include <ATen/ops/sigmoid.h>
#include <ATen/ops/silu.h>
#include <ATen/ops/sqrt.h>
#include <ATen/ops/square.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/tanh.h>

#include <c10/core/SymBool.h>
#include <c10/core/SymInt.h>

#include <initializer_list>
#include <vector>

#include "common/autograd.h"
#include "common/dense.h"
#include "common/device.h"

namespace densora {
namespace {

using c10::SymInt;
using tessarn::dense;

// Sizes are read as SymInts and checked with TORCH_SYM_CHECK throughout: on
// meta tensors with symbolic sizes (a dynamic-shape trace) the same code
// then checks the call and derives the result shapes.

Tensor linear_bias(const Tensor& x, const Tensor& w, const Tensor& b) {
  return at::linear(x, w, b);
}

Tensor linear_nobias(const Tensor& x, const Tensor& w) {
  return at::linear(x, w);
}

// True when every defined, non-empty tensor of `ts` has the dtype of `x`.
bool all_same_dtype(const Tensor& x, at::ArrayRef<Tensor> ts) {
  for (const Tensor& t : ts) {
    if (t.defined() && t.sym_numel() > 0 && t.scalar_type() != x.scalar_type()) return false;
  }
  return true;
}

// Whether a fused stage may run: asked for, on the GPU, and one dtype
// throughout (the fused operations check the rest themselves).
bool can_use_fused_cuda(const Tensor& x, bool fused_cuda, at::ArrayRef<Tensor> params) {
  return fused_cuda && tessarn::device::is_device_tensor(x) && all_same_dtype(x, params);
}

// The checks of one block: [N, D] input, [2H, D] packed gate/up weight, [D, H]
// down weight. Returns H.
SymInt check_micro_block(const Tensor& x2d, const Tensor& gate_up_w, const Tensor& down_w) {
  const SymInt hidden = down_w.sym_size(-1);
  TORCH_SYM_CHECK(hidden.sym_gt(0), "hidden_dim must be positive");
  TORCH_CHECK(gate_up_w.dim() == 2, "packed gate/up weight must be rank-2");
  TORCH_SYM_CHECK(gate_up_w.sym_size(0).sym_eq(2 * hidden), "packed gate/up shape mismatch");
  TORCH_SYM_CHECK(gate_up_w.sym_size(1).sym_eq(x2d.sym_size(1)),
                  "packed gate/up input width mismatch");
  TORCH_CHECK(down_w.dim() == 2, "down weight must be rank-2");
  TORCH_SYM_CHECK(down_w.sym_size(0).sym_eq(x2d.sym_size(1)),
                  "down projection output width mismatch");
  return hidden;
}

// silu(gate) * value of one block (gate rows of the packed weight first);
// returns [N, H].
Tensor micro_hidden_packed_2d(const Tensor& x2d, const Tensor& gate_up_w, const Tensor& down_w,
                              bool fused_cuda) {
  const SymInt hidden = check_micro_block(x2d, gate_up_w, down_w);
  const Tensor gate_up = at::mm(x2d, gate_up_w.transpose(0, 1));
  if (can_use_fused_cuda(x2d, fused_cuda, {gate_up_w, down_w})) {
    return silu_mul_packed_cuda(gate_up.contiguous(), hidden.guard_int(__FILE__, __LINE__));
  }
  return at::mul(at::silu(gate_up.narrow_symint(-1, 0, hidden)),
                 gate_up.narrow_symint(-1, hidden, hidden));
}

void check_has_dimension(const Tensor& x) {
  TORCH_CHECK(x.dim() >= 1, "MicroVirtualFFN input must have at least one dimension");
}

// x as [N, D].
Tensor rows_of(const Tensor& x) {
  return x.reshape_symint({SymInt(-1), x.sym_size(-1)});
}

Tensor micro_virtual_one_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                bool fused_cuda) {
  const Tensor x2d = rows_of(x);
  const Tensor hidden2d = micro_hidden_packed_2d(x2d, gate_up_w, down_w, fused_cuda);
  return at::mm(hidden2d, down_w.transpose(0, 1)).reshape_symint(x.sym_sizes());
}

// What the state update hands to the read-out (and to the refinement loop).
struct StateIntermediates {
  Tensor next_state;    // [..., S]
  Tensor scaled_delta;  // [..., 1]: delta_scale times the RMS of the ESA change
  Tensor value_pre;     // [..., S]: value block of the x projection plus depth_value
};

// The checks of the state pack, in their order; the pack size first, before
// previous_state is read.
void check_state_pack(const Tensor& previous_state, const std::vector<Tensor>& p) {
  TORCH_CHECK(p.size() == state_pack::size, "StateAware packed backend expected 17 tensors, got ",
              p.size());
  const SymInt state_dim = previous_state.sym_size(-1);
  TORCH_SYM_CHECK(state_dim.sym_gt(0), "state_dim must be positive");
  TORCH_SYM_CHECK(p[state_pack::x_weight].sym_size(0).sym_eq(3 * state_dim),
                  "packed x projection shape mismatch");
  TORCH_SYM_CHECK(p[state_pack::state_weight].sym_size(0).sym_eq(2 * state_dim),
                  "packed state projection shape mismatch");
}

// The new state from x, the previous state and the change of the ESA vector
// since the previous call. The caller has run check_state_pack.
StateIntermediates state_update_packed_impl(const Tensor& x, const Tensor& esa_update,
                                            const Tensor& previous_esa,
                                            const Tensor& previous_state,
                                            const std::vector<Tensor>& p, bool fused_cuda) {
  namespace sp = state_pack;
  const Tensor& x_weight = p[sp::x_weight];
  const Tensor& x_bias = p[sp::x_bias];
  const Tensor& state_weight = p[sp::state_weight];
  const Tensor& esa_candidate_w = p[sp::esa_candidate_w];
  const Tensor& esa_write_w = p[sp::esa_write_w];
  const Tensor& depth_candidate = p[sp::depth_candidate];
  const Tensor& depth_write = p[sp::depth_write];
  const Tensor& depth_value = p[sp::depth_value];
  const Tensor& retain_logit = p[sp::retain_logit];
  const Tensor& retain_delta_scale = p[sp::retain_delta_scale];
  const Tensor& candidate_transition = p[sp::candidate_transition];
  const Tensor& write_transition = p[sp::write_transition];
  const Tensor& delta_scale = p[sp::delta_scale];

  const SymInt S = previous_state.sym_size(-1);
  const Tensor x_proj = linear_bias(x, x_weight, x_bias);
  const Tensor x_candidate = x_proj.narrow_symint(-1, 0, S);
  const Tensor x_write = x_proj.narrow_symint(-1, S, S);
  Tensor value_pre = at::add(x_proj.narrow_symint(-1, 2 * S, S), depth_value);

  const Tensor state_proj = linear_nobias(previous_state, state_weight);
  const Tensor state_candidate = state_proj.narrow_symint(-1, 0, S);
  const Tensor state_write = state_proj.narrow_symint(-1, S, S);

  Tensor candidate_esa, write_esa, scaled_delta;
  if (can_use_fused_cuda(x, fused_cuda, p)) {
    std::vector<Tensor> td =
        transition_delta_cuda(dense(esa_update), dense(previous_esa), dense(candidate_transition),
                              dense(write_transition), dense(delta_scale));
    candidate_esa = std::move(td[0]);
    write_esa = std::move(td[1]);
    scaled_delta = std::move(td[2]);
  } else {
    const Tensor esa_delta = at::sub(esa_update, previous_esa);
    // The magnitude is taken in float32 whatever the dtype, as the fused
    // kernel does.
    const Tensor mean_square =
        at::mean(at::square(esa_delta.to(at::kFloat)), {-1}, /*keepdim=*/true);
    const Tensor delta_magnitude =
        at::sqrt(at::add(mean_square, kEsaMagnitudeEps)).to(esa_update.scalar_type());
    scaled_delta = at::mul(delta_scale, delta_magnitude);
    candidate_esa = at::add(esa_update, at::mul(candidate_transition, esa_delta));
    write_esa = at::add(esa_update, at::mul(write_transition, esa_delta));
  }

  const Tensor candidate_pre =
      at::add(at::add(at::add(x_candidate, linear_nobias(candidate_esa, esa_candidate_w)),
                      state_candidate),
              depth_candidate);
  const Tensor write_pre = at::add(
      at::add(at::add(x_write, linear_nobias(write_esa, esa_write_w)), state_write), depth_write);

  Tensor next_state;
  if (can_use_fused_cuda(x, fused_cuda, p)) {
    next_state = state_mix_cuda(dense(candidate_pre), dense(write_pre), dense(previous_state),
                                dense(scaled_delta), dense(retain_logit),
                                dense(retain_delta_scale));
  } else {
    const Tensor candidate = at::tanh(candidate_pre);
    const Tensor write_gate = at::sigmoid(write_pre);
    const Tensor retain_gate =
        at::sigmoid(at::sub(retain_logit, at::mul(scaled_delta, retain_delta_scale)));
    next_state = at::add(at::mul(at::rsub(write_gate, 1), at::mul(retain_gate, previous_state)),
                         at::mul(write_gate, candidate));
  }
  return {std::move(next_state), std::move(scaled_delta), std::move(value_pre)};
}

// The output read from the state: state times the SiLU value path times the
// read gate, projected to the output width.
Tensor read_packed_impl(const Tensor& x, const StateIntermediates& s, const std::vector<Tensor>& p,
                        bool fused_cuda) {
  const Tensor& output_w = p[state_pack::output_w];
  const Tensor& output_b = p[state_pack::output_b];
  const Tensor& read_logit = p[state_pack::read_logit];
  const Tensor& read_delta_scale = p[state_pack::read_delta_scale];
  Tensor mixed;
  if (can_use_fused_cuda(x, fused_cuda, p)) {
    mixed = read_mix_cuda(dense(s.value_pre), dense(s.next_state), dense(s.scaled_delta),
                          dense(read_logit), dense(read_delta_scale));
  } else {
    const Tensor value = at::silu(s.value_pre);
    const Tensor read_gate =
        at::sigmoid(at::add(read_logit, at::mul(s.scaled_delta, read_delta_scale)));
    mixed = at::mul(at::mul(s.next_state, value), read_gate);
  }
  return linear_bias(mixed, output_w, output_b);
}

// Every tensor of a call on the device of x, checked after the pass's own
// checks and before any computation: ATen's products do not all refuse a mix
// (a CPU tensor times a meta tensor returns uninitialised memory), so a mixed
// call must stop here.
void check_one_device(const char* op, const Tensor& x,
                      std::initializer_list<const std::vector<Tensor>*> groups) {
  for (const std::vector<Tensor>* group : groups) {
    for (const Tensor& t : *group) {
      TORCH_CHECK(!t.defined() || t.device() == x.device(), op,
                  " expects every tensor on the device of x, got x on ", x.device(),
                  " and a tensor on ", t.device());
    }
  }
}

// The fused kernels are invisible to autograd: a call that autograd records
// takes the composed path on every device, which ATen differentiates. Both
// doors to a pass (the _corelib function and the operator) decide here, so
// the same call gives the same bits and the same gradients through either.
bool fused_allowed(bool fused_cuda, std::initializer_list<const Tensor*> tensors,
                   std::initializer_list<const std::vector<Tensor>*> lists = {}) {
  return fused_cuda && !tessarn::records_gradient(tensors, lists);
}

}  // namespace

Tensor micro_virtual_forward_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                    bool fused_cuda) {
  check_has_dimension(x);
  check_micro_block(rows_of(x), gate_up_w, down_w);
  const std::vector<Tensor> weights{gate_up_w, down_w};
  check_one_device("micro_virtual_forward_packed", x, {&weights});
  return micro_virtual_one_packed(x, gate_up_w, down_w,
                                  fused_allowed(fused_cuda, {&x}, {&weights}));
}

Tensor micro_virtual_refine_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                   int64_t refinements, bool fused_cuda) {
  TORCH_CHECK(refinements > 0, "refinements must be positive");
  TORCH_CHECK(gate_up_w.dim() == 3, "gate_up_w must have [R,2H,D] shape");
  TORCH_CHECK(down_w.dim() == 3, "down_w must have [R,D,H] shape");
  TORCH_SYM_CHECK(gate_up_w.sym_size(0).sym_ge(refinements).sym_and(
                      down_w.sym_size(0).sym_ge(refinements)),
                  "packed MicroVirtualFFN refinement count mismatch");
  check_has_dimension(x);
  Tensor refined2d = rows_of(x);
  // The first step's block checks (every step runs its own again).
  check_micro_block(refined2d, gate_up_w.select(0, 0), down_w.select(0, 0));
  const std::vector<Tensor> weights{gate_up_w, down_w};
  check_one_device("micro_virtual_refine_packed", x, {&weights});
  fused_cuda = fused_allowed(fused_cuda, {&x}, {&weights});

  for (int64_t i = 0; i < refinements; ++i) {
    const Tensor gate_up_i = gate_up_w.select(0, i);
    const Tensor down_i = down_w.select(0, i);
    const Tensor hidden2d = micro_hidden_packed_2d(refined2d, gate_up_i, down_i, fused_cuda);
    refined2d = at::addmm(refined2d, hidden2d, down_i.transpose(0, 1));
  }
  return refined2d.reshape_symint(x.sym_sizes());
}

std::vector<Tensor> state_aware_forward_packed(const Tensor& x, const Tensor& esa_update,
                                               const Tensor& previous_esa,
                                               const Tensor& previous_state,
                                               const std::vector<Tensor>& p, bool fused_cuda) {
  check_state_pack(previous_state, p);
  const std::vector<Tensor> inputs{esa_update, previous_esa, previous_state};
  check_one_device("state_aware_forward_packed", x, {&inputs, &p});
  fused_cuda = fused_allowed(fused_cuda, {&x}, {&inputs, &p});
  StateIntermediates s =
      state_update_packed_impl(x, esa_update, previous_esa, previous_state, p, fused_cuda);
  Tensor update = read_packed_impl(x, s, p, fused_cuda);
  return {std::move(update), std::move(s.next_state)};
}

std::vector<Tensor> virtual_state_aware_forward_packed(
    const Tensor& x, const Tensor& esa_update, const Tensor& previous_esa,
    const Tensor& previous_state, const std::vector<Tensor>& p, const std::vector<Tensor>& vp,
    int64_t refinements, double rms_eps, bool fused_cuda) {
  TORCH_CHECK(vp.size() == virtual_pack::size, "Virtual packed backend expected 9 tensors, got ",
              vp.size());
  TORCH_CHECK(refinements > 0, "refinements must be positive");
  check_state_pack(previous_state, p);
  const std::vector<Tensor> inputs{esa_update, previous_esa, previous_state};
  check_one_device("virtual_state_aware_forward_packed", x, {&inputs, &p, &vp});
  fused_cuda = fused_allowed(fused_cuda, {&x}, {&inputs, &p, &vp});
  StateIntermediates s =
      state_update_packed_impl(x, esa_update, previous_esa, previous_state, p, fused_cuda);
  const Tensor& norm_w = vp[virtual_pack::norm_w];
  const Tensor& state_up_w = vp[virtual_pack::state_up_w];
  const Tensor& state_up_b = vp[virtual_pack::state_up_b];
  const Tensor& x_cond_w = vp[virtual_pack::x_cond_w];
  const Tensor& esa_cond_w = vp[virtual_pack::esa_cond_w];
  const Tensor& down_w = vp[virtual_pack::down_w];
  const Tensor& down_b = vp[virtual_pack::down_b];
  const Tensor& pass_embedding = vp[virtual_pack::pass_embedding];
  const Tensor& gate_logit = vp[virtual_pack::gate_logit];

  // The conditioning does not change from step to step.
  const Tensor x_condition = linear_nobias(x, x_cond_w);
  const Tensor esa_condition = linear_nobias(esa_update, esa_cond_w);
  Tensor state = s.next_state;
  std::vector<Tensor> all_params(p);
  all_params.insert(all_params.end(), vp.begin(), vp.end());

  for (int64_t i = 0; i < refinements; ++i) {
    const bool use_cuda_fusion = can_use_fused_cuda(x, fused_cuda, all_params);
    Tensor normed;
    if (use_cuda_fusion) {
      normed = rms_norm_cuda(dense(state), dense(norm_w), rms_eps);
    } else {
      const Tensor state_f = state.to(at::kFloat);
      const Tensor scale = at::rsqrt(
          at::add(at::mean(at::square(state_f), {-1}, /*keepdim=*/true), rms_eps));
      normed = at::mul(at::mul(state_f, scale).to(state.scalar_type()), norm_w);
    }
    const Tensor state_hidden = linear_bias(normed, state_up_w, state_up_b);
    Tensor hidden;
    if (use_cuda_fusion) {
      hidden = condition_silu_cuda(dense(state_hidden), dense(x_condition), dense(esa_condition),
                                   dense(pass_embedding.select(0, i)));
    } else {
      hidden = at::silu(at::add(at::add(at::add(state_hidden, x_condition), esa_condition),
                                pass_embedding.select(0, i)));
    }
    const Tensor delta = linear_bias(hidden, down_w, down_b);
    if (use_cuda_fusion) {
      state = residual_gate_cuda(dense(state), dense(delta), dense(gate_logit.select(0, i)));
    } else {
      state = at::add(state, at::mul(at::sigmoid(gate_logit.select(0, i)), delta));
    }
  }
  // The read-out sees the refined state with the update's ESA change and
  // value path.
  s.next_state = state;
  Tensor update = read_packed_impl(x, s, p, fused_cuda);
  return {std::move(update), std::move(state)};
}

}  // namespace densora
