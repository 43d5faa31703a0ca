// Autocast kernels of the vision operators that compute (AutocastCPU and
// AutocastCUDA, one template for both), above the autograd kernels: the
// casts are recorded by autograd, so a float32 parameter gets a float32
// gradient, and each kernel calls its operator through the dispatcher, so a
// trace records the casts and the operator as they are.
//
// - bolt_full, bolt_full_fused: q, u and g in the autocast dtype, as matmul
//   and scaled_dot_product_attention take them (a query from an autocast
//   Linear is already there); the result in that dtype.
// - perspective_norm: the result in the dtype of x, as layer_norm and
//   group_norm give it on the CPU. weight and bias are cast to x's dtype
//   before the operator runs: the result is then the operator's on
//   explicitly cast inputs (its affine in x's dtype, which keeps the
//   tensors it saves for the backward pass in that dtype too), and their
//   float32 gradients come through the casts.
// - The layout moves, add_sincos2d and sincos2d only move or add elements:
//   they have no autocast kernel and run in the dtype given.
#include <torch/library.h>

#include "common/autocast.h"
#include "common/operator_handle.h"
#include "vision_csrc/ops.h"

namespace tessarn_vision {
namespace {

namespace ac = tessarn::autocast;

constexpr char kBoltFull[] = "tessarn_imaging_core::bolt_full";
constexpr char kBoltFullFused[] = "tessarn_imaging_core::bolt_full_fused";
using BoltSignature = Tensor(const Tensor&, const Tensor&, const Tensor&, int64_t, int64_t,
                             int64_t, double, bool);

template <c10::DeviceType D>
Tensor perspective_norm_autocast(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                 int64_t groups, double eps) {
  static const auto op =
      tessarn::typed_op<Tensor(const Tensor&, const Tensor&, const Tensor&, int64_t, double)>(
          "tessarn_imaging_core::perspective_norm");
  ac::AutocastOff<D> off;
  return op.call(x, ac::to_dtype_of<D>(x, weight), ac::to_dtype_of<D>(x, bias), groups, eps);
}

// The same kernels for both keys.
template <c10::DeviceType D>
void register_autocast_kernels(torch::Library& m) {
  m.impl("bolt_full", &ac::InAutocastDtype<D, kBoltFull, BoltSignature>::kernel);
  m.impl("bolt_full_fused", &ac::InAutocastDtype<D, kBoltFullFused, BoltSignature>::kernel);
  m.impl("perspective_norm", &perspective_norm_autocast<D>);
}

}  // namespace
}  // namespace tessarn_vision

TORCH_LIBRARY_IMPL(tessarn_imaging_core, AutocastCPU, m) {
  tessarn_vision::register_autocast_kernels<c10::DeviceType::CPU>(m);
}

TORCH_LIBRARY_IMPL(tessarn_imaging_core, AutocastCUDA, m) {
  tessarn_vision::register_autocast_kernels<c10::DeviceType::CUDA>(m);
}
