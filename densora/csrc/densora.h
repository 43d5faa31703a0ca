// The Densora FFN inference backend: packed forward passes and the fused CUDA
// operations they run on their fast path.
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>
#include <vector>

namespace densora {

using at::Tensor;

// The positions of the tensors of the two parameter packs; tessarn/ffn.py
// holds the same names, with their shapes, in STATE_PACK and VIRTUAL_PACK
// (tests compare the two lists).
namespace state_pack {
enum : size_t {
  x_weight,              // [3S, D]: candidate, write and value blocks
  x_bias,                // [3S]
  state_weight,          // [2S, S]: candidate and write blocks
  esa_candidate_w,       // [S, E]
  esa_write_w,           // [S, E]
  output_w,              // [O, S]
  output_b,              // [O]
  depth_candidate,       // [S]
  depth_write,           // [S]
  depth_value,           // [S]
  retain_logit,          // [S]
  read_logit,            // [S]
  retain_delta_scale,    // [S]
  read_delta_scale,      // [S]
  candidate_transition,  // one element
  write_transition,      // one element
  delta_scale,           // one element
  size
};
}  // namespace state_pack

namespace virtual_pack {
enum : size_t {
  norm_w,          // [S]
  state_up_w,      // [H, S]
  state_up_b,      // [H]
  x_cond_w,        // [H, D]
  esa_cond_w,      // [H, E]
  down_w,          // [S, H]
  down_b,          // [S]
  pass_embedding,  // [R, H]
  gate_logit,      // [R, S]
  size
};
}  // namespace virtual_pack

// Packed forward passes (densora.cpp).
Tensor micro_virtual_forward_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                    bool fused_cuda);
Tensor micro_virtual_refine_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                   int64_t refinements, bool fused_cuda);
// Both return {output [..., O], next state [..., S]}. `p` is the 17-tensor
// parameter pack of the state-aware FFN, `vp` the 9-tensor pack of the
// refinement loop.
std::vector<Tensor> state_aware_forward_packed(const Tensor& x, const Tensor& esa_update,
                                               const Tensor& previous_esa,
                                               const Tensor& previous_state,
                                               const std::vector<Tensor>& p, bool fused_cuda);
std::vector<Tensor> virtual_state_aware_forward_packed(
    const Tensor& x, const Tensor& esa_update, const Tensor& previous_esa,
    const Tensor& previous_state, const std::vector<Tensor>& p, const std::vector<Tensor>& vp,
    int64_t refinements, double rms_eps, bool fused_cuda);

// Added to the mean square of a row's ESA change before its root, by the
// composed path and the fused kernel alike: it keeps the magnitude of an
// unchanged ESA vector away from 0. A float, the precision both add it in.
constexpr float kEsaMagnitudeEps = 1e-6f;

// Fused CUDA operations (cuda/fused_ops.cu).
Tensor silu_mul_cuda(const Tensor& gate, const Tensor& value);
Tensor silu_mul_packed_cuda(const Tensor& packed, int64_t hidden_dim);
Tensor condition_silu_cuda(const Tensor& state_hidden, const Tensor& x_condition,
                           const Tensor& esa_condition, const Tensor& pass_embedding);
Tensor rms_norm_cuda(const Tensor& state, const Tensor& norm_w, double rms_eps);
// {candidate_esa, write_esa, scaled_delta [..., 1]}.
std::vector<Tensor> transition_delta_cuda(const Tensor& esa_update, const Tensor& previous_esa,
                                          const Tensor& candidate_transition,
                                          const Tensor& write_transition,
                                          const Tensor& delta_scale);
Tensor state_mix_cuda(const Tensor& candidate_pre, const Tensor& write_pre,
                      const Tensor& previous_state, const Tensor& scaled_delta,
                      const Tensor& retain_logit, const Tensor& retain_delta_scale);
Tensor read_mix_cuda(const Tensor& value_pre, const Tensor& next_state,
                     const Tensor& scaled_delta, const Tensor& read_logit,
                     const Tensor& read_delta_scale);
Tensor residual_gate_cuda(const Tensor& state, const Tensor& update, const Tensor& gate_logit);

}  // namespace densora
