// The operators that train bolt_full_fused's fused route, in a library of
// their own (tessarn_imaging_grad), so that torch.compile and export trace a
// training step through them: the forward that also returns each row's
// softmax statistic, and the backward that takes it. CUDA runs the fused
// kernels (ops_cuda.cu, bolt_backward.cu); CPU the same formulas in ATen operators, which form
// the T x T weights; meta gives the shapes. They are the autograd kernel's
// own parts, not differentiable themselves.
#include <ATen/TensorOperators.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/exp.h>
#include <ATen/ops/logsumexp.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/rsqrt.h>
#include <ATen/ops/tanh.h>
#include <ATen/ops/zeros.h>
#include <c10/core/SymInt.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#include <cmath>
#include <tuple>

#include "vision_csrc/ops.h"

namespace tessarn_vision {
namespace {

using Pair = std::tuple<Tensor, Tensor>;
using Triple = std::tuple<Tensor, Tensor, Tensor>;

void check_backward(const Tensor& grad_out, const Tensor& q, const Tensor& u, const Tensor& g,
                    const Tensor& out, const Tensor& stats, int64_t heads, int64_t latent_dim,
                    int64_t head_dim) {
  check_bolt_full(q, u, g, heads, latent_dim, head_dim);
  check_bolt_backward(grad_out, q, out, stats, heads);
}

// [B, T, heads * R] as [B, heads, T, R] in float32.
Tensor by_head(const Tensor& t, int64_t heads, int64_t latent_dim) {
  return t.view({t.size(0), t.size(1), heads, latent_dim}).transpose(1, 2).to(at::kFloat);
}

// [B, heads, T, R] back to [B, T, heads * R] in `dtype`.
Tensor from_heads(const Tensor& t, at::ScalarType dtype) {
  return t.transpose(1, 2).contiguous().view({t.size(0), t.size(2), -1}).to(dtype);
}

Pair bolt_fused_forward_cpu(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                            int64_t latent_dim, int64_t head_dim, double eps, bool causal) {
  check_bolt_full(q, u, g, heads, latent_dim, head_dim);
  Tensor out = bolt_full(q, u, g, heads, latent_dim, head_dim, eps, causal);
  // m + log z of each row is the log of the softmax's normaliser.
  const BoltScores s = bolt_scores(q, u, g, heads, latent_dim, head_dim, eps, causal);
  Tensor stats = at::logsumexp(s.scores, -1).transpose(1, 2).contiguous();
  return {std::move(out), std::move(stats)};
}

// The backward's formulas, as the kernels apply them (see bolt_backward.cu).
Triple bolt_fused_backward_cpu(const Tensor& grad_out, const Tensor& q, const Tensor& u,
                               const Tensor& g, const Tensor& out, const Tensor& stats,
                               int64_t heads, int64_t latent_dim, int64_t head_dim, double eps,
                               bool causal) {
  check_backward(grad_out, q, u, g, out, stats, heads, latent_dim, head_dim);
  const int64_t T = q.size(1);
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  const Tensor th = by_head(g, heads, latent_dim).tanh();
  const Tensor uf = by_head(u, heads, latent_dim);
  const Tensor v = uf * (th + 1);                        // the gated value, unrounded
  const Tensor c = v.to(q.scalar_type()).to(at::kFloat);  // as stored
  const Tensor rho = (v.square().mean(-1) + eps).rsqrt();  // [B, heads, T]
  const Tensor qh = by_head(q, heads, latent_dim);
  const Tensor doh = by_head(grad_out, heads, latent_dim);
  const Tensor key_scale = (rho * scale).unsqueeze(-2);  // scale rho_j, by column
  const Tensor dot = at::matmul(qh, c.transpose(-2, -1));
  Tensor p = (dot * key_scale - stats.transpose(1, 2).unsqueeze(-1)).exp();
  if (causal) {
    p = p.masked_fill(at::ones({T, T}, q.options().dtype(at::kBool)).triu(1), 0.0);
  }
  const Tensor delta = (doh * by_head(out, heads, latent_dim)).sum(-1, /*keepdim=*/true);
  const Tensor ds = p * (at::matmul(doh, c.transpose(-2, -1)) - delta);
  const Tensor dq = at::matmul(ds * key_scale, c);
  const Tensor drho = (ds * dot).sum(-2) * scale;  // [B, heads, T] by key
  const Tensor dc = at::matmul(p.transpose(-2, -1), doh) +
                    key_scale.transpose(-2, -1) * at::matmul(ds.transpose(-2, -1), qh) -
                    (drho * rho.pow(3) / static_cast<double>(latent_dim)).unsqueeze(-1) * v;
  const at::ScalarType dtype = q.scalar_type();
  return {from_heads(dq, dtype), from_heads(dc * (th + 1), dtype),
          from_heads(dc * uf * (1 - th.square()), dtype)};
}

Pair bolt_fused_forward_meta(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                             int64_t latent_dim, int64_t head_dim, double /*eps*/,
                             bool /*causal*/) {
  check_bolt_full(q, u, g, heads, latent_dim, head_dim);
  return {at::empty_symint(q.sym_sizes(), q.options()),
          at::empty_symint({q.sym_size(0), q.sym_size(1), c10::SymInt(heads)},
                           q.options().dtype(at::kFloat))};
}

Triple bolt_fused_backward_meta(const Tensor& grad_out, const Tensor& q, const Tensor& u,
                                const Tensor& g, const Tensor& out, const Tensor& stats,
                                int64_t heads, int64_t latent_dim, int64_t head_dim,
                                double /*eps*/, bool /*causal*/) {
  check_backward(grad_out, q, u, g, out, stats, heads, latent_dim, head_dim);
  return {at::empty_symint(q.sym_sizes(), q.options()),
          at::empty_symint(q.sym_sizes(), q.options()),
          at::empty_symint(q.sym_sizes(), q.options())};
}

}  // namespace
}  // namespace tessarn_vision

TORCH_LIBRARY(tessarn_imaging_grad, m) {
  m.def("bolt_fused_forward(Tensor q, Tensor u, Tensor g, int heads, int latent_dim, "
        "int head_dim, float eps, bool causal) -> (Tensor, Tensor)");
  m.def("bolt_fused_backward(Tensor grad_out, Tensor q, Tensor u, Tensor g, Tensor out, "
        "Tensor stats, int heads, int latent_dim, int head_dim, float eps, bool causal) "
        "-> (Tensor, Tensor, Tensor)");
}

TORCH_LIBRARY_IMPL(tessarn_imaging_grad, CPU, m) {
  m.impl("bolt_fused_forward", &tessarn_vision::bolt_fused_forward_cpu);
  m.impl("bolt_fused_backward", &tessarn_vision::bolt_fused_backward_cpu);
}

TORCH_LIBRARY_IMPL(tessarn_imaging_grad, CUDA, m) {
  m.impl("bolt_fused_forward", &tessarn_vision::bolt_fused_forward_cuda);
  m.impl("bolt_fused_backward", &tessarn_vision::bolt_fused_backward_cuda);
}

TORCH_LIBRARY_IMPL(tessarn_imaging_grad, Meta, m) {
  m.impl("bolt_fused_forward", &tessarn_vision::bolt_fused_forward_meta);
  m.impl("bolt_fused_backward", &tessarn_vision::bolt_fused_backward_meta);
}

// bolt_full_fused differentiates itself through these: a gradient asked of
// them directly raises instead of vanishing.
TORCH_LIBRARY_IMPL(tessarn_imaging_grad, Autograd, m) {
  m.impl("bolt_fused_forward", torch::autograd::autogradNotImplementedFallback());
  m.impl("bolt_fused_backward", torch::autograd::autogradNotImplementedFallback());
}
