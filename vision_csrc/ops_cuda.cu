// CUDA host functions and kernels of the vision operators. Host functions reach
// the runtime only through common/device.h, so this file also builds for the
// CPU stand-in used by the tests.
#include "vision_csrc/ops.h"

#include <ATen/Dispatch.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include "common/device.h"
#include "vision_csrc/sincos.h"

namespace tessarn_vision {
namespace {

namespace dev = tessarn::device;

__device__ __forceinline__ int64_t global_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace

// ---------------------------------------------------------------- sin-cos tables

template <typename scalar_t>
__global__ void sincos2d_kernel(scalar_t* out, int64_t height, int64_t width, int64_t D) {
  const int64_t i = global_thread_index();
  if (i >= height * width * D) return;
  const int64_t t = i / D;
  const int64_t d = i % D;
  out[i] = static_cast<scalar_t>(sincos2d_entry(t / width, t % width, height, width, d, D));
}

template <typename scalar_t>
__global__ void add_sincos2d_kernel(const scalar_t* __restrict__ x, scalar_t* __restrict__ out,
                                    int64_t B, int64_t height, int64_t width, int64_t D) {
  const int64_t i = global_thread_index();
  const int64_t tokens = height * width;
  if (i >= B * tokens * D) return;
  const int64_t d = i % D;
  const int64_t n = (i / D) % tokens;
  const float v = sincos2d_entry(n / width, n % width, height, width, d, D);
  out[i] = static_cast<scalar_t>(static_cast<float>(x[i]) + v);
}

Tensor sincos2d_cuda(const Tensor& reference, int64_t h, int64_t w) {
  dev::DeviceGuard guard(reference);
  const int64_t D = reference.size(-1);
  const int64_t n = h * w * D;
  Tensor out = at::empty({h * w, D}, reference.options());
  if (n == 0) return out;
  const dev::Stream stream = dev::current_stream();
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, reference.scalar_type(),
                                  "vision_sincos2d_cuda", [&] {
    dev::launch(sincos2d_kernel<scalar_t>, dev::blocks_for(n), dev::kThreadsPerBlock, stream,
                out.data_ptr<scalar_t>(), h, w, D);
  });
  dev::check_launch();
  return out;
}

Tensor add_sincos2d_cuda(const Tensor& x, int64_t h, int64_t w) {
  dev::DeviceGuard guard(x);
  const Tensor xc = x.contiguous();
  Tensor out = at::empty_like(xc, at::MemoryFormat::Contiguous);
  const int64_t n = xc.numel();
  if (n == 0) return out;
  const dev::Stream stream = dev::current_stream();
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, xc.scalar_type(),
                                  "vision_add_sincos2d_cuda", [&] {
    dev::launch(add_sincos2d_kernel<scalar_t>, dev::blocks_for(n), dev::kThreadsPerBlock,
                stream, xc.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(), xc.size(0), h,
                w, xc.size(2));
  });
  dev::check_launch();
  return out;
}

}  // namespace tessarn_vision
