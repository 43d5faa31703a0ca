// The casts of both modules' autocast kernels, and the state they run in.
//
// An autocast kernel of device type D (CPU or CUDA; one template serves
// both keys) casts its operator's tensors and calls the same operator again
// with D's autocast switched off, so that what runs is exactly the operator
// on explicitly cast inputs as it runs outside autocast: the call does not
// come back to the autocast kernel, no ATen operator inside it applies an
// autocast rule of its own (CUDA's sends rsqrt, pow and softmax to
// float32, for one), and the result has the bits of that explicit call.
// The casts are ATen's own
// (at::autocast::cached_cast): differentiable, so a float32 parameter gets a
// float32 gradient; a tensor on another device, an integer or a float64
// tensor is left as it is, as autocast leaves it for ATen's operators; and a
// parameter's cast is made once per autocast region, as nn.Linear's is.
#pragma once

#include <ATen/autocast_mode.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DeviceType.h>
#include <c10/core/impl/LocalDispatchKeySet.h>

#include "common/operator_handle.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace tessarn::autocast {

template <c10::DeviceType D>
inline constexpr bool kAutocastDevice = D == c10::DeviceType::CPU || D == c10::DeviceType::CUDA;

// D's autocast key excluded for the guard's lifetime: what is_autocast_enabled(D)
// reads, and what keeps the dispatcher from returning to the autocast kernel.
template <c10::DeviceType D>
class AutocastOff {
  static_assert(kAutocastDevice<D>);

 public:
  AutocastOff() : guard_(at::autocast::get_autocast_dispatch_key_from_device_type(D)) {}

 private:
  c10::impl::ExcludeDispatchKeyGuard guard_;
};

// The matmul rule: to D's autocast dtype. A list (a parameter pack) casts
// each of its tensors; any other argument passes unchanged.
template <c10::DeviceType D, typename T>
auto to_autocast_dtype(const T& arg) {
  if constexpr (std::is_same_v<T, at::Tensor>) {
    return at::autocast::cached_cast(at::autocast::get_autocast_dtype(D), arg, D);
  } else if constexpr (std::is_same_v<T, std::vector<at::Tensor>> ||
                       std::is_same_v<T, at::TensorList>) {
    return at::autocast::cached_cast(at::autocast::get_autocast_dtype(D), at::TensorList(arg),
                                     D);
  } else {
    static_assert(!std::is_convertible_v<T, at::TensorList>, "a list of tensors is cast");
    return arg;
  }
}

// The normalisation rule: `t` in the dtype of `x`, where autocast would cast
// x itself (floating, not float64, on D); otherwise as it is. A float64 x
// promotes the product with `t` to float64 exactly, cast or not.
template <c10::DeviceType D>
at::Tensor to_dtype_of(const at::Tensor& x, const at::Tensor& t) {
  return at::autocast::is_eligible(x, D) ? at::autocast::cached_cast(x.scalar_type(), t, D) : t;
}

// `fn` of every argument cast to D's autocast dtype, run with D's autocast off.
template <c10::DeviceType D, typename Fn, typename... Args>
decltype(auto) call_in_autocast_dtype(Fn&& fn, const Args&... args) {
  AutocastOff<D> off;
  return std::forward<Fn>(fn)(to_autocast_dtype<D>(args)...);
}

// The autocast kernel of an operator all of whose tensors take the
// autocast dtype: the operator `Name` (its qualified name), whose kernels
// have the signature R(Args...), called again through the dispatcher on the
// cast tensors.
template <c10::DeviceType D, const char* Name, typename Signature>
struct InAutocastDtype;

template <c10::DeviceType D, const char* Name, typename R, typename... Args>
struct InAutocastDtype<D, Name, R(Args...)> {
  static R kernel(Args... args) {
    static const auto op = typed_op<R(Args...)>(Name);
    return call_in_autocast_dtype<D>([](const auto&... cast) { return op.call(cast...); },
                                     args...);
  }
};

}  // namespace tessarn::autocast
