// The only door from the project's CUDA host code to the CUDA runtime and the
// device: device guard, current stream, kernel launch, launch check, and the
// "is this a device tensor" test. Host functions and kernels use nothing else,
// so the same source builds either for a real GPU (nvcc) or for the CPU
// stand-in (g++ with TESSARN_STANDIN defined), where CPU tensors play the part
// of device tensors and kernels run on cooperative fibers.
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>
#include <initializer_list>
#include <utility>

#if defined(TESSARN_STANDIN)
#include "standin/standin.h"
#else
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <cuda_runtime.h>
#endif

namespace tessarn::device {

// Threads per block of every element-wise kernel.
constexpr int kThreadsPerBlock = 256;

// Largest grid x dimension a launch accepts (2^31 - 1 blocks).
constexpr int64_t kMaxGridX = 2147483647;

// The grid of a kernel with one block per row: rows past the grid's x
// dimension cannot be launched, and a part of them must not be computed
// silently either, so more are refused, with "<what> supports at most
// 2147483647 rows<rows_are>, got <rows>".
inline unsigned int blocks_for_rows(int64_t rows, const char* what, const char* rows_are = "") {
  TORCH_CHECK(rows <= kMaxGridX, what, " supports at most ", kMaxGridX, " rows", rows_are,
              ", got ", rows);
  return static_cast<unsigned int>(rows);
}

// Blocks that cover n elements with `threads` threads each: computed in 64 bits
// and handed to the launch as the 32-bit grid x dimension, as the launch takes it.
inline unsigned int blocks_for(int64_t n, int64_t threads = kThreadsPerBlock) {
  return static_cast<unsigned int>((n + threads - 1) / threads);
}

#if defined(TESSARN_STANDIN)

using Stream = standin::Stream;

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }

// The stand-in has a single device: nothing to switch.
class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Tensor&) {}
};

inline Stream current_stream() { return Stream{}; }

template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Stream stream,
                   Args&&... args) {
  standin::launch(grid, block, stream,
                  [&] { kernel(static_cast<Params>(args)...); });
}

// Raises the stand-in's record of a failed launch as the CUDA check would.
inline void check_launch() {
  if (auto error = standin::take_last_error()) TORCH_CHECK(false, "CUDA error: ", *error);
}

#else

using Stream = cudaStream_t;

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

// Makes the tensor's device current until the end of the scope, also on error.
class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Tensor& t) : guard_(t.device()) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

// The current stream of the current device.
inline Stream current_stream() { return c10::cuda::getCurrentCUDAStream().stream(); }

#if defined(__CUDACC__)
template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Stream stream,
                   Args&&... args) {
  kernel<<<grid, block, 0, stream>>>(std::forward<Args>(args)...);
}
#endif

// Raises the last CUDA error, if any, as a CUDA error.
inline void check_launch() { C10_CUDA_KERNEL_LAUNCH_CHECK(); }

#endif

// Refuses, with the caller's message, a call whose tensors are not all device
// tensors: a kernel can read no other memory. The tensors are tested in the
// order given, every CUDA host function's inputs with this one check.
template <typename... Message>
inline void check_device_tensors(std::initializer_list<const at::Tensor*> tensors,
                                 const Message&... message) {
  for (const at::Tensor* t : tensors) TORCH_CHECK(is_device_tensor(*t), message...);
}

}  // namespace tessarn::device
