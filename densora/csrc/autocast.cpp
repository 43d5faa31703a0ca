// The autocast kernels of the operators tessarn_corelib::* (AutocastCPU and
// AutocastCUDA, one template for both): every tensor of the call cast to the
// autocast dtype (the policy autocast.h states for both doors), then the operator again through
// the dispatcher with autocast off, where its autograd kernel decides, as
// for any call, between the recorded composed path and the device kernels.
#include <torch/library.h>

#include <tuple>

#include "common/autocast.h"
#include "densora/csrc/densora.h"

namespace densora {
namespace {

using tessarn::autocast::InAutocastDtype;
using Pair = std::tuple<Tensor, Tensor>;

constexpr char kMicroForward[] = "tessarn_corelib::micro_virtual_forward_packed";
constexpr char kMicroRefine[] = "tessarn_corelib::micro_virtual_refine_packed";
constexpr char kStateAware[] = "tessarn_corelib::state_aware_forward_packed";
constexpr char kVirtualStateAware[] = "tessarn_corelib::virtual_state_aware_forward_packed";

template <c10::DeviceType D>
void register_autocast_kernels(torch::Library& m) {
  m.impl("micro_virtual_forward_packed",
         &InAutocastDtype<D, kMicroForward,
                          Tensor(const Tensor&, const Tensor&, const Tensor&, bool)>::kernel);
  m.impl("micro_virtual_refine_packed",
         &InAutocastDtype<D, kMicroRefine, Tensor(const Tensor&, const Tensor&, const Tensor&,
                                                  int64_t, bool)>::kernel);
  m.impl("state_aware_forward_packed",
         &InAutocastDtype<D, kStateAware, Pair(const Tensor&, const Tensor&, const Tensor&,
                                               const Tensor&, at::TensorList, bool)>::kernel);
  m.impl("virtual_state_aware_forward_packed",
         &InAutocastDtype<D, kVirtualStateAware,
                          Pair(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                               at::TensorList, at::TensorList, int64_t, double, bool)>::kernel);
}

}  // namespace
}  // namespace densora

TORCH_LIBRARY_IMPL(tessarn_corelib, AutocastCPU, m) {
  densora::register_autocast_kernels<c10::DeviceType::CPU>(m);
}

TORCH_LIBRARY_IMPL(tessarn_corelib, AutocastCUDA, m) {
  densora::register_autocast_kernels<c10::DeviceType::CUDA>(m);
}
