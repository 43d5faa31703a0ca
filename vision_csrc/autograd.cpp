// Autograd kernels of the six operators with explicit kernels: their
// derivatives, registered beside the kernels. The layout moves are each
// other's backward on the same kernels, so their gradients are exact and as
// fast as the forward (a channels_last image's gradient, in channels_last
// memory, is one strided ATen copy instead); add_sincos2d passes its
// gradient through; sincos2d's table does not depend on the values of its
// reference; bolt_full_fused is bolt_full's graph off the device and a node
// of its own on it (bolt_autograd.h).
//
// Every kernel here steps below autograd before it calls an operator's
// forward, and calls the backward's operators through the dispatcher, so that
// a traced training step (torch.compile, export) records them as operators.
#include <ATen/core/LegacyTypeDispatch.h>
#include <torch/autograd.h>
#include <torch/library.h>

#include <tuple>

#include "common/operator_handle.h"
#include "vision_csrc/bolt_autograd.h"
#include "vision_csrc/ops.h"

namespace tessarn_vision {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

using tessarn::typed_op;

Tensor patchify_layout_op(const Tensor& image, int64_t patch) {
  static const auto op =
      typed_op<Tensor(const Tensor&, int64_t)>("tessarn_imaging_core::patchify_layout");
  return op.call(image, patch);
}

Tensor unpatchify_op(const Tensor& patches, int64_t gh, int64_t gw, int64_t patch,
                     int64_t channels) {
  static const auto op = typed_op<Tensor(const Tensor&, int64_t, int64_t, int64_t, int64_t)>(
      "tessarn_imaging_core::unpatchify");
  return op.call(patches, gh, gw, patch, channels);
}

Tensor scan_reorder_op(const Tensor& x, int64_t height, int64_t width, int64_t scan_kind,
                       int64_t phase, bool inverse) {
  static const auto op =
      typed_op<Tensor(const Tensor&, int64_t, int64_t, int64_t, int64_t, bool)>(
          "tessarn_imaging_core::scan_reorder");
  return op.call(x, height, width, scan_kind, phase, inverse);
}

Tensor add_sincos2d_op(const Tensor& x, int64_t height, int64_t width) {
  static const auto op =
      typed_op<Tensor(const Tensor&, int64_t, int64_t)>("tessarn_imaging_core::add_sincos2d");
  return op.call(x, height, width);
}

Tensor sincos2d_op(const Tensor& reference, int64_t height, int64_t width) {
  static const auto op =
      typed_op<Tensor(const Tensor&, int64_t, int64_t)>("tessarn_imaging_core::sincos2d");
  return op.call(reference, height, width);
}

Tensor bolt_full_fused_op(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                          int64_t latent_dim, int64_t head_dim, double eps, bool causal) {
  static const auto op =
      typed_op<Tensor(const Tensor&, const Tensor&, const Tensor&, int64_t, int64_t, int64_t,
                     double, bool)>("tessarn_imaging_core::bolt_full_fused");
  return op.call(q, u, g, heads, latent_dim, head_dim, eps, causal);
}

// A size that the backward passes to an operator's int argument. Under a
// trace with dynamic shapes it is symbolic: the backward specialises on it,
// as the operator's schema takes a plain int.
int64_t concrete(const c10::SymInt& size) { return size.guard_int(__FILE__, __LINE__); }

// The gradient of a channels_last image's patchify, in channels_last memory
// as conv2d gives it: token (pr, pc)'s image row iy is one run of P*C
// elements of NHWC row pr*P + iy, so the move is one strided copy of those
// runs into a new NHWC tensor, viewed as [B, C, H, W]. unpatchify only
// returns contiguous images, and its result made channels_last would be a
// second pass over the whole image. ATen operators, which a second
// derivative differentiates through.
Tensor channels_last_image_of_tokens(const Tensor& tokens, int64_t gh, int64_t gw, int64_t patch,
                                     int64_t channels) {
  const int64_t B = tokens.size(0);
  // contiguous(), not reshape: a gradient that arrives expanded (stride 0)
  // must still leave in channels_last memory.
  return tokens.reshape({B, gh, gw, patch, patch, channels})
      .permute({0, 1, 3, 2, 4, 5})
      .contiguous()
      .view({B, gh * patch, gw * patch, channels})
      .permute({0, 3, 1, 2});
}

// [B, C, H, W] -> [B, N, P*P*C]; backward: the tokens' gradient put back into
// the image, in channels_last memory for a channels_last image.
struct PatchifyLayoutFunction : torch::autograd::Function<PatchifyLayoutFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& image, int64_t patch) {
    Tensor tokens;
    {
      at::AutoDispatchBelowADInplaceOrView below_autograd;
      tokens = patchify_layout_op(image, patch);
    }
    // The forward has checked the shape: four dimensions, sides divisible.
    ctx->saved_data["gh"] = concrete(image.sym_size(2)) / patch;
    ctx->saved_data["gw"] = concrete(image.sym_size(3)) / patch;
    ctx->saved_data["patch"] = patch;
    ctx->saved_data["channels"] = concrete(image.sym_size(1));
    // The memory format conv2d would give the gradient of this image.
    ctx->saved_data["channels_last"] =
        image.suggest_memory_format() == at::MemoryFormat::ChannelsLast;
    return tokens;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    const int64_t gh = ctx->saved_data["gh"].toInt(), gw = ctx->saved_data["gw"].toInt();
    const int64_t patch = ctx->saved_data["patch"].toInt();
    const int64_t channels = ctx->saved_data["channels"].toInt();
    if (gh == 0 || gw == 0 || channels == 0) {
      // An image without pixels or channels has tokens without elements, and
      // unpatchify takes only a whole grid of channels: its gradient is as
      // empty, shaped by a view of the tokens' (which keeps a second
      // derivative's graph).
      return {grad[0].reshape({grad[0].size(0), channels, gh * patch, gw * patch}), Tensor()};
    }
    if (ctx->saved_data["channels_last"].toBool()) {
      return {channels_last_image_of_tokens(grad[0], gh, gw, patch, channels), Tensor()};
    }
    return {unpatchify_op(grad[0], gh, gw, patch, channels), Tensor()};
  }
};

// [B, N, P*P*C] -> [B, C, gh*P, gw*P]; backward: the image's gradient cut
// into tokens.
struct UnpatchifyFunction : torch::autograd::Function<UnpatchifyFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& patches, int64_t gh, int64_t gw,
                        int64_t patch, int64_t channels) {
    ctx->saved_data["patch"] = patch;
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    return unpatchify_op(patches, gh, gw, patch, channels);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    return {patchify_layout_op(grad[0], ctx->saved_data["patch"].toInt()), Tensor(), Tensor(),
            Tensor(), Tensor()};
  }
};

// A permutation of the tokens; backward: the inverse permutation.
struct ScanReorderFunction : torch::autograd::Function<ScanReorderFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& x, int64_t height, int64_t width,
                        int64_t scan_kind, int64_t phase, bool inverse) {
    ctx->saved_data["height"] = height;
    ctx->saved_data["width"] = width;
    ctx->saved_data["scan_kind"] = scan_kind;
    ctx->saved_data["phase"] = phase;
    ctx->saved_data["inverse"] = inverse;
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    return scan_reorder_op(x, height, width, scan_kind, phase, inverse);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    const auto& s = ctx->saved_data;
    return {scan_reorder_op(grad[0], s.at("height").toInt(), s.at("width").toInt(),
                            s.at("scan_kind").toInt(), s.at("phase").toInt(),
                            !s.at("inverse").toBool()),
            Tensor(), Tensor(), Tensor(), Tensor(), Tensor()};
  }
};

// x plus a constant table: the gradient of x is the output's.
struct AddSincos2dFunction : torch::autograd::Function<AddSincos2dFunction> {
  static Tensor forward(AutogradContext*, const Tensor& x, int64_t height, int64_t width) {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    return add_sincos2d_op(x, height, width);
  }

  static variable_list backward(AutogradContext*, variable_list grad) {
    return {grad[0], Tensor(), Tensor()};
  }
};

// The kernels registered for the Autograd key. A call that autograd does not
// record goes straight down to the device kernels.
Tensor patchify_layout_autograd(const Tensor& image, int64_t patch) {
  if (records_gradient({&image})) return PatchifyLayoutFunction::apply(image, patch);
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  return patchify_layout_op(image, patch);
}

Tensor unpatchify_autograd(const Tensor& patches, int64_t gh, int64_t gw, int64_t patch,
                           int64_t channels) {
  if (records_gradient({&patches})) {
    return UnpatchifyFunction::apply(patches, gh, gw, patch, channels);
  }
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  return unpatchify_op(patches, gh, gw, patch, channels);
}

Tensor scan_reorder_autograd(const Tensor& x, int64_t height, int64_t width, int64_t scan_kind,
                             int64_t phase, bool inverse) {
  if (records_gradient({&x})) {
    return ScanReorderFunction::apply(x, height, width, scan_kind, phase, inverse);
  }
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  return scan_reorder_op(x, height, width, scan_kind, phase, inverse);
}

Tensor add_sincos2d_autograd(const Tensor& x, int64_t height, int64_t width) {
  if (records_gradient({&x})) return AddSincos2dFunction::apply(x, height, width);
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  return add_sincos2d_op(x, height, width);
}

// Only the shape, dtype and device of the reference are read: the table is
// a constant, recorded by nothing and requiring no gradient.
Tensor sincos2d_autograd(const Tensor& reference, int64_t height, int64_t width) {
  at::AutoDispatchBelowADInplaceOrView below_autograd;
  return sincos2d_op(reference, height, width);
}

// The fused forward below autograd, through the dispatcher: its explicit
// kernel on real tensors, its meta kernel on the fake tensors of a trace.
struct FusedThroughDispatcher {
  static Tensor run(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                    int64_t latent_dim, int64_t head_dim, double eps, bool causal) {
    return bolt_full_fused_op(q, u, g, heads, latent_dim, head_dim, eps, causal);
  }

  static std::tuple<Tensor, Tensor> forward_with_stats(const Tensor& q, const Tensor& u,
                                                       const Tensor& g, int64_t heads,
                                                       int64_t latent_dim, int64_t head_dim,
                                                       double eps, bool causal) {
    static const auto op =
        typed_op<std::tuple<Tensor, Tensor>(const Tensor&, const Tensor&, const Tensor&, int64_t,
                                           int64_t, int64_t, double, bool)>(
            "tessarn_imaging_grad::bolt_fused_forward");
    return op.call(q, u, g, heads, latent_dim, head_dim, eps, causal);
  }

  static std::tuple<Tensor, Tensor, Tensor> backward(const Tensor& grad_out, const Tensor& q,
                                                     const Tensor& u, const Tensor& g,
                                                     const Tensor& out, const Tensor& stats,
                                                     int64_t heads, int64_t latent_dim,
                                                     int64_t head_dim, double eps, bool causal) {
    static const auto op =
        typed_op<std::tuple<Tensor, Tensor, Tensor>(
            const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
            const Tensor&, int64_t, int64_t, int64_t, double, bool)>(
            "tessarn_imaging_grad::bolt_fused_backward");
    return op.call(grad_out, q, u, g, out, stats, heads, latent_dim, head_dim, eps, causal);
  }
};

}  // namespace
}  // namespace tessarn_vision

TORCH_LIBRARY_IMPL(tessarn_imaging_core, Autograd, m) {
  m.impl("scan_reorder", &tessarn_vision::scan_reorder_autograd);
  m.impl("add_sincos2d", &tessarn_vision::add_sincos2d_autograd);
  m.impl("sincos2d", &tessarn_vision::sincos2d_autograd);
  m.impl("unpatchify", &tessarn_vision::unpatchify_autograd);
  m.impl("patchify_layout", &tessarn_vision::patchify_layout_autograd);
  m.impl("bolt_full_fused",
         &tessarn_vision::bolt_full_fused_autograd<tessarn_vision::FusedThroughDispatcher>);
}
