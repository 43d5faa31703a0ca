// The frame every CUDA host function of the project runs its kernels in, written
// once: after its own checks a host function makes a HostCall, which holds the
// device guard for the rest of the call (the outputs' allocation included),
// takes its inputs through input(), allocates its outputs and then launches
// through launch_elements (element-wise kernels: one thread an element, 32- or
// 64-bit indices) or launch_rows (row and tile kernels: 64-bit indices). Both
// dispatch on the floating dtypes under the host function's label, refuse any
// other dtype with the dispatch's error, launch nothing for an empty call, and
// check the launches once, after the last one:
//
//   HostCall call(x);
//   const Tensor xc = call.input(x);
//   Tensor out = at::empty_like(xc, at::MemoryFormat::Contiguous);
//   call.launch_elements<"vision_scan_reorder_cuda">(
//       xc.scalar_type(), n, {n}, [&]<typename scalar_t, typename I>(Stream stream) {
//         launch(scan_reorder_kernel<scalar_t, I>, blocks_for(n), kThreadsPerBlock, stream, ...);
//       });
//   return out;
#pragma once

#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/dense.h"
#include "common/device.h"
#include "common/fast_divmod.h"

namespace tessarn::device {

// A host function's dispatch label as a template argument: the dtype dispatch
// takes its label as a constant expression.
template <size_t N>
struct DispatchLabel {
  char text[N];
  constexpr DispatchLabel(const char (&label)[N]) {  // NOLINT: implicit from a literal
    for (size_t i = 0; i < N; ++i) text[i] = label[i];
  }
};

// Where an empty call returns. kAfterDtype (the fused paths): inside the
// dispatch, so that a dtype the kernels do not take is refused also for an
// empty input. kBeforeDtype (the token-layout operators): before the
// dispatch, as the operators' CPU dtype checks leave an empty result alone.
enum class EmptyCall { kAfterDtype, kBeforeDtype };

// Typed checks a host function runs inside the dispatch before an empty call
// returns: none.
struct NoTypedChecks {
  template <typename scalar_t>
  void operator()() const {}
};

class HostCall {
 public:
  // Makes `on`'s device current until the call returns, also on error.
  explicit HostCall(const at::Tensor& on) : guard_(on) {}

  // An input as the kernels read it: dense, any lazy negation applied.
  static at::Tensor input(const at::Tensor& t) { return tessarn::dense(t); }

  // Element-wise kernels over n elements, their index type chosen by every
  // element count the kernels index (with_index_type): `kernels` is called
  // as kernels.template operator()<scalar_t, I>(stream).
  template <DispatchLabel kLabel, EmptyCall kEmpty = EmptyCall::kAfterDtype, typename Kernels,
            typename TypedChecks = NoTypedChecks>
  void launch_elements(at::ScalarType dtype, int64_t n, std::initializer_list<int64_t> extents,
                       Kernels&& kernels, TypedChecks&& typed_checks = {}) const {
    run<kLabel, kEmpty>(dtype, n, typed_checks, [&]<typename scalar_t>(Stream stream) {
      with_index_type(extents, [&](auto zero) {
        kernels.template operator()<scalar_t, decltype(zero)>(stream);
      });
    });
  }

  // Row and tile kernels, indexed in 64 bits; `work` is what they cover (no
  // launch when it is 0): kernels.template operator()<scalar_t>(stream).
  template <DispatchLabel kLabel, EmptyCall kEmpty = EmptyCall::kAfterDtype, typename Kernels,
            typename TypedChecks = NoTypedChecks>
  void launch_rows(at::ScalarType dtype, int64_t work, Kernels&& kernels,
                   TypedChecks&& typed_checks = {}) const {
    run<kLabel, kEmpty>(dtype, work, typed_checks, [&]<typename scalar_t>(Stream stream) {
      kernels.template operator()<scalar_t>(stream);
    });
  }

 private:
  template <DispatchLabel kLabel, EmptyCall kEmpty, typename TypedChecks, typename Launch>
  static void run(at::ScalarType dtype, int64_t work, TypedChecks& typed_checks,
                  Launch&& launch) {
    if (kEmpty == EmptyCall::kBeforeDtype && work == 0) return;
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, kLabel.text, [&] {
      typed_checks.template operator()<scalar_t>();
      if (work == 0) return;  // an empty grid is not a valid launch
      launch.template operator()<scalar_t>(current_stream());
      check_launch();  // once, after the last launch
    });
  }

  DeviceGuard guard_;
};

}  // namespace tessarn::device
