// Packed forward passes of the Densora FFN blocks. Each fused stage runs a
// fused CUDA operation when the inputs allow it and an equivalent composition
// of ATen operators otherwise.
#include "densora/csrc/densora.h"

#include <ATen/ops/addmm.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/silu.h>

#include "common/device.h"

namespace densora {
namespace {

[[maybe_unused]] Tensor linear_bias(const Tensor& x, const Tensor& w, const Tensor& b) {
  return at::linear(x, w, b);
}

[[maybe_unused]] Tensor linear_nobias(const Tensor& x, const Tensor& w) {
  return at::linear(x, w);
}

// True when every defined, non-empty tensor of `ts` has the dtype of `x`.
bool all_same_dtype(const Tensor& x, at::ArrayRef<Tensor> ts) {
  for (const Tensor& t : ts) {
    if (t.defined() && t.numel() > 0 && t.scalar_type() != x.scalar_type()) return false;
  }
  return true;
}

// Whether a fused stage may run: asked for, on the GPU, and one dtype
// throughout (the fused operations check the rest themselves).
bool can_use_fused_cuda(const Tensor& x, bool fused_cuda, at::ArrayRef<Tensor> params) {
  return fused_cuda && tessarn::device::is_device_tensor(x) && all_same_dtype(x, params);
}

// silu(gate) * value of one block: [N, D] input, [2H, D] packed gate/up
// weight (gate rows first), [D, H] down weight; returns [N, H].
Tensor micro_hidden_packed_2d(const Tensor& x2d, const Tensor& gate_up_w, const Tensor& down_w,
                              bool fused_cuda) {
  const int64_t hidden = down_w.size(-1);
  TORCH_CHECK(hidden > 0, "hidden_dim must be positive");
  TORCH_CHECK(gate_up_w.dim() == 2, "packed gate/up weight must be rank-2");
  TORCH_CHECK(gate_up_w.size(0) == 2 * hidden, "packed gate/up shape mismatch");
  TORCH_CHECK(gate_up_w.size(1) == x2d.size(1), "packed gate/up input width mismatch");
  TORCH_CHECK(down_w.dim() == 2, "down weight must be rank-2");
  TORCH_CHECK(down_w.size(0) == x2d.size(1), "down projection output width mismatch");

  const Tensor gate_up = at::mm(x2d, gate_up_w.transpose(0, 1));
  if (can_use_fused_cuda(x2d, fused_cuda, {gate_up_w, down_w})) {
    return silu_mul_packed_cuda(gate_up.contiguous(), hidden);
  }
  return at::mul(at::silu(gate_up.narrow(-1, 0, hidden)), gate_up.narrow(-1, hidden, hidden));
}

void check_has_dimension(const Tensor& x) {
  TORCH_CHECK(x.dim() >= 1, "MicroVirtualFFN input must have at least one dimension");
}

Tensor micro_virtual_one_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                bool fused_cuda) {
  check_has_dimension(x);
  const Tensor x2d = x.reshape({-1, x.size(-1)});
  const Tensor hidden2d = micro_hidden_packed_2d(x2d, gate_up_w, down_w, fused_cuda);
  return at::mm(hidden2d, down_w.transpose(0, 1)).reshape(x.sizes());
}

}  // namespace

Tensor micro_virtual_forward_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                    bool fused_cuda) {
  return micro_virtual_one_packed(x, gate_up_w, down_w, fused_cuda);
}

Tensor micro_virtual_refine_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                   int64_t refinements, bool fused_cuda) {
  TORCH_CHECK(refinements > 0, "refinements must be positive");
  TORCH_CHECK(gate_up_w.dim() == 3, "gate_up_w must have [R,2H,D] shape");
  TORCH_CHECK(down_w.dim() == 3, "down_w must have [R,D,H] shape");
  TORCH_CHECK(gate_up_w.size(0) >= refinements && down_w.size(0) >= refinements,
              "packed MicroVirtualFFN refinement count mismatch");
  check_has_dimension(x);

  Tensor refined2d = x.reshape({-1, x.size(-1)});
  for (int64_t i = 0; i < refinements; ++i) {
    const Tensor gate_up_i = gate_up_w.select(0, i);
    const Tensor down_i = down_w.select(0, i);
    const Tensor hidden2d = micro_hidden_packed_2d(refined2d, gate_up_i, down_i, fused_cuda);
    refined2d = at::addmm(refined2d, hidden2d, down_i.transpose(0, 1));
  }
  return refined2d.reshape(x.sizes());
}

}  // namespace densora
