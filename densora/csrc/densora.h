// The Densora FFN inference backend: packed forward passes and the fused CUDA
// operations they run on their fast path.
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>

namespace densora {

using at::Tensor;

// Packed forward passes (densora.cpp).
Tensor micro_virtual_forward_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                    bool fused_cuda);
Tensor micro_virtual_refine_packed(const Tensor& x, const Tensor& gate_up_w, const Tensor& down_w,
                                   int64_t refinements, bool fused_cuda);

// Fused CUDA operations (cuda/fused_ops.cu).
Tensor silu_mul_cuda(const Tensor& gate, const Tensor& value);
Tensor silu_mul_packed_cuda(const Tensor& packed, int64_t hidden_dim);
Tensor condition_silu_cuda(const Tensor& state_hidden, const Tensor& x_condition,
                           const Tensor& esa_condition, const Tensor& pass_embedding);

}  // namespace densora
