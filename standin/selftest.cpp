// Kernels that exercise the stand-in itself: block reductions through shared
// memory and barriers, warp shuffles, early-returning warps, and the faults
// the stand-in must report. Written as CUDA kernels, launched through the
// project's device header like every other kernel.
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <torch/extension.h>

#include <stdexcept>

#include "common/device.h"
#include "common/kernel_index.h"

namespace {

namespace dev = tessarn::device;
using at::Tensor;

constexpr unsigned kFullMask = 0xffffffffu;

// Halving-tree sum of one block's elements in static shared memory.
template <int kThreads>
__global__ void block_sum_kernel(const float* in, float* out, int64_t n) {
  __shared__ float partial[kThreads];
  const int64_t i = dev::global_thread_index();
  partial[threadIdx.x] = i < n ? in[i] : 0.0f;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

// Per-warp sums: a shfl_down tree (lane 0 holds the sum) and an xor butterfly
// (every lane holds it).
__global__ void warp_sums_kernel(const float* in, float* down_out, float* xor_out) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  float down = in[t], butterfly = in[t];
  for (int offset = warpSize / 2; offset > 0; offset /= 2) {
    down += __shfl_down_sync(kFullMask, down, offset);
    butterfly += __shfl_xor_sync(kFullMask, butterfly, offset);
  }
  if (threadIdx.x % warpSize == 0) down_out[t / warpSize] = down;
  xor_out[t] = butterfly;
}

// Every lane gets the value of lane `src` of its group of `width` lanes, and
// the value `delta` lanes down (its own past the end of its group).
__global__ void shuffle_kernel(const float* in, float* broadcast_out, float* down_out, int src,
                               int delta, int width) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  broadcast_out[t] = __shfl_sync(kFullMask, in[t], src, width);
  down_out[t] = __shfl_down_sync(kFullMask, in[t], delta, width);
}

// Odd warps return at once; the rest still meet at the barriers.
__global__ void early_return_kernel(const float* in, float* out) {
  __shared__ float partial[256];
  const unsigned warp = threadIdx.x / warpSize;
  if (warp % 2 == 1) return;
  partial[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) {
    float sum = 0.0f;
    for (unsigned w = 0; w < blockDim.x / warpSize; w += 2)
      for (int l = 0; l < warpSize; ++l) sum += partial[w * warpSize + l];
    out[blockIdx.x] = sum;
  }
}

__global__ void split_barrier_kernel(float* out) {
  if (threadIdx.x < 32) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[threadIdx.x] = 1.0f;
}

__global__ void disagreeing_shuffle_kernel(float* out) {
  out[threadIdx.x] = __shfl_down_sync(kFullMask, 1.0f, threadIdx.x % 2 == 0 ? 1 : 2);
}

__global__ void shuffle_from_exited_lane_kernel(float* out) {
  if (threadIdx.x >= 16) return;
  out[threadIdx.x] = __shfl_sync(kFullMask, 1.0f, 20);
}

__global__ void throwing_kernel(float* out) {
  if (threadIdx.x == 3) throw std::runtime_error("boom");
  out[threadIdx.x] = 1.0f;
}

// Reads one element past the end of its input, as an off-by-one bound would.
__global__ void out_of_bounds_kernel(const float* in, float* out, int64_t n) {
  const int64_t i = dev::global_thread_index();
  if (i <= n) out[0] = in[i];
}

__global__ void fill_kernel(float* out, int64_t n) {
  const int64_t i = dev::global_thread_index();
  if (i < n) out[i] = static_cast<float>(i);
}

Tensor block_sums(const Tensor& in, int64_t threads) {
  TORCH_CHECK(in.is_contiguous() && in.scalar_type() == at::kFloat, "float32 contiguous input");
  const int64_t n = in.numel();
  const unsigned blocks = dev::blocks_for(n, threads);
  Tensor out = at::empty({static_cast<int64_t>(blocks)}, in.options());
  if (threads == 64) {
    dev::launch(block_sum_kernel<64>, blocks, 64, dev::current_stream(), in.data_ptr<float>(),
                out.data_ptr<float>(), n);
  } else {
    TORCH_CHECK(threads == 256, "threads must be 64 or 256");
    dev::launch(block_sum_kernel<256>, blocks, 256, dev::current_stream(), in.data_ptr<float>(),
                out.data_ptr<float>(), n);
  }
  dev::check_launch();
  return out;
}

std::vector<Tensor> warp_sums(const Tensor& in, int64_t threads) {
  const int64_t n = in.numel();
  TORCH_CHECK(n % threads == 0 && threads % 32 == 0, "whole warps and blocks");
  Tensor down = at::empty({n / 32}, in.options());
  Tensor butterfly = at::empty({n}, in.options());
  dev::launch(warp_sums_kernel, dev::blocks_for(n, threads), static_cast<unsigned>(threads),
              dev::current_stream(), in.data_ptr<float>(), down.data_ptr<float>(),
              butterfly.data_ptr<float>());
  dev::check_launch();
  return {down, butterfly};
}

std::vector<Tensor> shuffles(const Tensor& in, int64_t src, int64_t delta, int64_t width) {
  const int64_t n = in.numel();
  Tensor broadcast = at::empty({n}, in.options());
  Tensor down = at::empty({n}, in.options());
  dev::launch(shuffle_kernel, 1, static_cast<unsigned>(n), dev::current_stream(),
              in.data_ptr<float>(), broadcast.data_ptr<float>(), down.data_ptr<float>(),
              static_cast<int>(src), static_cast<int>(delta), static_cast<int>(width));
  dev::check_launch();
  return {broadcast, down};
}

Tensor early_return_sums(const Tensor& in) {
  const int64_t n = in.numel();
  TORCH_CHECK(n % 256 == 0, "whole blocks of 256");
  Tensor out = at::empty({n / 256}, in.options());
  dev::launch(early_return_kernel, dev::blocks_for(n), 256, dev::current_stream(),
              in.data_ptr<float>(), out.data_ptr<float>());
  dev::check_launch();
  return out;
}

// Launches a kernel that must fail, named by `fault`; the launch check raises.
void faulty_launch(const std::string& fault) {
  Tensor out = at::zeros({64}, at::kFloat);
  float* p = out.data_ptr<float>();
  const dev::Stream s = dev::current_stream();
  if (fault == "split_barrier") dev::launch(split_barrier_kernel, 1, 64, s, p);
  else if (fault == "disagreeing_shuffle") dev::launch(disagreeing_shuffle_kernel, 1, 32, s, p);
  else if (fault == "exited_lane") dev::launch(shuffle_from_exited_lane_kernel, 1, 32, s, p);
  else if (fault == "throw") dev::launch(throwing_kernel, 1, 32, s, p);
  else if (fault == "out_of_bounds") {
    Tensor in = at::zeros({40}, at::kFloat);
    dev::launch(out_of_bounds_kernel, 1, 64, s, in.data_ptr<float>(), p, int64_t{40});
  }
  else if (fault == "zero_blocks") dev::launch(fill_kernel, 0, 32, s, p, int64_t{64});
  else if (fault == "zero_threads") dev::launch(fill_kernel, 1, 0, s, p, int64_t{64});
  else if (fault == "too_many_threads") dev::launch(fill_kernel, 1, 1025, s, p, int64_t{64});
  else TORCH_CHECK(false, "unknown fault ", fault);
  dev::check_launch();
}

// Fills n elements with a correct launch; used to show that an error is
// cleared once the check has reported it.
Tensor fill(int64_t n, int64_t threads) {
  Tensor out = at::empty({n}, at::kFloat);
  dev::launch(fill_kernel, dev::blocks_for(n, threads), static_cast<unsigned>(threads),
              dev::current_stream(), out.data_ptr<float>(), n);
  dev::check_launch();
  return out;
}

}  // namespace

void register_selftests(pybind11::module_& m) {
  namespace py = pybind11;
  m.def("selftest_block_sums", &block_sums, py::arg("input"), py::arg("threads"));
  m.def("selftest_warp_sums", &warp_sums, py::arg("input"), py::arg("threads"));
  m.def("selftest_shuffles", &shuffles, py::arg("input"), py::arg("src"), py::arg("delta"),
        py::arg("width"));
  m.def("selftest_early_return_sums", &early_return_sums, py::arg("input"));
  m.def("selftest_faulty_launch", &faulty_launch, py::arg("fault"));
  m.def("selftest_fill", &fill, py::arg("n"), py::arg("threads"));
}
