// bolt_full_fused with gradients: the router at the autograd level and the
// backward of its fused path, shared by the product's autograd kernel
// (autograd.cpp) and the stand-in module, which runs the fused kernels on CPU
// tensors. Each passes a `Fused` policy whose static `run` computes the fused
// forward below autograd (the product through the dispatcher, so that fake
// tensors of a trace reach the meta kernel; the stand-in by calling its
// kernels), and static `forward_with_stats` and `backward` for the fused
// route's training pair.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <torch/autograd.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "common/autograd.h"
#include "common/device.h"
#include "common/operator_handle.h"
#include "vision_csrc/bolt.h"

namespace tessarn_vision {

using tessarn::records_gradient;

// bolt_full through the dispatcher, where its composite is registered: called
// with autograd active, autograd records the composite's operations.
inline at::Tensor bolt_full_composite(const at::Tensor& q, const at::Tensor& u,
                                      const at::Tensor& g, int64_t heads, int64_t latent_dim,
                                      int64_t head_dim, double eps, bool causal) {
  static const auto op =
      tessarn::typed_op<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                   int64_t, int64_t, int64_t, double, bool)>(
          "tessarn_imaging_core::bolt_full");
  return op.call(q, u, g, heads, latent_dim, head_dim, eps, causal);
}

// The fused path as one autograd node. Its forward also keeps each row's
// softmax statistic; its backward runs the fused backward kernels, which
// recompute the attention weights tile by tile from it and form no T x T
// tensor. Under create_graph (a gradient to be differentiated again) the
// backward instead recomputes the output through bolt_full's composite and
// differentiates that, so the second derivative is bolt_full's.
template <typename Fused>
struct BoltFusedFunction : torch::autograd::Function<BoltFusedFunction<Fused>> {
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& q,
                            const at::Tensor& u, const at::Tensor& g, int64_t heads,
                            int64_t latent_dim, int64_t head_dim, double eps, bool causal) {
    at::Tensor out, stats;
    {
      at::AutoDispatchBelowADInplaceOrView below_autograd;
      std::tie(out, stats) =
          Fused::forward_with_stats(q, u, g, heads, latent_dim, head_dim, eps, causal);
    }
    ctx->save_for_backward({q, u, g, out, stats});
    ctx->saved_data["heads"] = heads;
    ctx->saved_data["latent_dim"] = latent_dim;
    ctx->saved_data["head_dim"] = head_dim;
    ctx->saved_data["eps"] = eps;
    ctx->saved_data["causal"] = causal;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_out) {
    const torch::autograd::variable_list saved = ctx->get_saved_variables();
    const int64_t heads = ctx->saved_data["heads"].toInt();
    const int64_t latent_dim = ctx->saved_data["latent_dim"].toInt();
    const int64_t head_dim = ctx->saved_data["head_dim"].toInt();
    const double eps = ctx->saved_data["eps"].toDouble();
    const bool causal = ctx->saved_data["causal"].toBool();
    torch::autograd::variable_list grads(8);
    if (!at::GradMode::is_enabled()) {
      at::Tensor dq, du, dg;
      std::tie(dq, du, dg) = Fused::backward(grad_out[0], saved[0], saved[1], saved[2], saved[3],
                                             saved[4], heads, latent_dim, head_dim, eps, causal);
      const at::Tensor all[3] = {dq, du, dg};
      for (size_t i = 0; i < 3; ++i) {
        if (ctx->needs_input_grad(i)) grads[i] = all[i];
      }
      return grads;
    }
    // create_graph: the recomputation hangs off the saved inputs, each slot
    // through an alias of its own. Differentiating with respect to the saved
    // tensors themselves would be wrong when one slot depends on another (the
    // same tensor twice, a view, a function of it): autograd would return
    // each one's total derivative through every slot, and the engine would
    // then add the slots up once more. A view per slot is a distinct graph
    // node, so its gradient is that slot's path alone, and the view's own
    // backward still leads to the input for the next derivative.
    at::Tensor slot[3];
    std::vector<at::Tensor> wanted;
    std::vector<size_t> wanted_index;
    for (size_t i = 0; i < 3; ++i) {
      slot[i] = saved[i].requires_grad() ? saved[i].view_as(saved[i]) : saved[i];
      if (ctx->needs_input_grad(i) && saved[i].requires_grad()) {
        wanted.push_back(slot[i]);
        wanted_index.push_back(i);
      }
    }
    if (wanted.empty()) return grads;
    const at::Tensor out = bolt_full_composite(slot[0], slot[1], slot[2], heads, latent_dim,
                                               head_dim, eps, causal);
    const torch::autograd::variable_list found =
        torch::autograd::grad({out}, wanted, {grad_out[0]}, /*retain_graph=*/true,
                              /*create_graph=*/true, /*allow_unused=*/true);
    for (size_t k = 0; k < wanted.size(); ++k) grads[wanted_index[k]] = found[k];
    return grads;
  }
};

// bolt_full_fused as autograd sees it. A call that needs no gradient goes
// down to the operator's kernels and records nothing (a trace keeps the
// operator). One that needs a gradient takes the operator's own router, so
// that it fails as the same call without a gradient does: off the device
// the operator is bolt_full, and so is its graph (the composite is called
// with autograd active); on the device it becomes a BoltFusedFunction node.
template <typename Fused>
at::Tensor bolt_full_fused_autograd(const at::Tensor& q, const at::Tensor& u, const at::Tensor& g,
                                    int64_t heads, int64_t latent_dim, int64_t head_dim,
                                    double eps, bool causal) {
  if (!records_gradient({&q, &u, &g})) {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    return Fused::run(q, u, g, heads, latent_dim, head_dim, eps, causal);
  }
  return route_bolt_full_fused(
      q, latent_dim,
      [&] {
        return BoltFusedFunction<Fused>::apply(q, u, g, heads, latent_dim, head_dim, eps, causal);
      },
      [&] { return bolt_full_composite(q, u, g, heads, latent_dim, head_dim, eps, causal); });
}

}  // namespace tessarn_vision
