// The FFN passes under autocast. Their projections are matrix products, so
// every tensor of a call (x, the ESA vectors, the state and each tensor of
// the packs) takes the autocast dtype, as matmul's operands do; every
// fused stage then finds one dtype throughout and runs on the device, and
// the outputs (the update and the next state alike) come out in that
// dtype. Both doors apply this one policy: the operators' autocast kernels
// (autocast.cpp) and _corelib's functions (through pass_bindings.h), which
// then run the same pass on the same cast tensors with autocast off, so the
// two give the same bits.
#pragma once

#include <ATen/autocast_mode.h>

#include "common/autocast.h"
#include "densora/csrc/densora.h"

namespace densora::autocast {

// A pass as _corelib's function runs it: under the autocast of x's device
// when that is on (the device whose autocast key the operator's call
// reaches; a call with tensors on several devices is refused by the pass
// all the same), else as called.
template <auto Pass>
struct PassDoor;

template <typename R, typename... Rest, R (*Pass)(const Tensor&, Rest...)>
struct PassDoor<Pass> {
  static R call(const Tensor& x, Rest... rest) {
    namespace ac = tessarn::autocast;
    if (x.is_cuda() && at::autocast::is_autocast_enabled(c10::DeviceType::CUDA)) {
      return ac::call_in_autocast_dtype<c10::DeviceType::CUDA>(Pass, x, rest...);
    }
    if (x.is_cpu() && at::autocast::is_autocast_enabled(c10::DeviceType::CPU)) {
      return ac::call_in_autocast_dtype<c10::DeviceType::CPU>(Pass, x, rest...);
    }
    return Pass(x, rest...);
  }
};

}  // namespace densora::autocast
