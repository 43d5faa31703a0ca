// Kernels that exercise the stand-in itself: block reductions through shared
// memory and barriers, warp shuffles, early-returning warps, and the faults
// the stand-in must report. Written as CUDA kernels, launched through the
// project's device header like every other kernel.
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <torch/csrc/utils/pybind.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// The same halving tree with the barrier inside the loop missing (a bug): a
// thread may read a partial sum before its owner has added into it, or after
// it has added more. Whether the sum comes out right depends on the order in
// which the threads run after the first barrier:
// - toward the bottom (thread 0 ends with the sum, as above), thread t reads
//   the slots of higher threads: right only if they run first (reverse order);
// - toward the top (the last thread ends with it), thread t reads the slots of
//   lower threads: right only if they run first, which is the index order the
//   stand-in used to run every block in: it would have passed this kernel.
template <int kThreads>
__global__ void unsynced_block_sum_kernel(const float* in, float* out, int64_t n,
                                          bool toward_top) {
  __shared__ float partial[kThreads];
  const int64_t i = dev::global_thread_index();
  const unsigned t = threadIdx.x, last = blockDim.x - 1;
  partial[t] = i < n ? in[i] : 0.0f;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (toward_top) {
      if (t + stride > last) partial[t] += partial[t - stride];
    } else if (t < stride) {
      partial[t] += partial[t + stride];
    }
    // missing: __syncthreads();
  }
  const unsigned owner = toward_top ? last : 0;
  if (t == owner) out[blockIdx.x] = partial[owner];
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

// Every lane gets the value of lane `src` of its group of `width` lanes, the
// values `delta` lanes down and up (its own past the end or before the start
// of its group) and the value of lane (lane ^ lane_mask) (its own if that lies
// in a later group).
__global__ void shuffle_kernel(const float* in, float* broadcast_out, float* down_out,
                               float* up_out, float* xor_out, int src, unsigned delta,
                               int lane_mask, int width) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  broadcast_out[t] = __shfl_sync(kFullMask, in[t], src, width);
  down_out[t] = __shfl_down_sync(kFullMask, in[t], delta, width);
  up_out[t] = __shfl_up_sync(kFullMask, in[t], delta, width);
  xor_out[t] = __shfl_xor_sync(kFullMask, in[t], lane_mask, width);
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

// Every block of the grid deadlocks; the launch reports the first block.
__global__ void split_barrier_grid_kernel(float* out) {
  if (threadIdx.x < 32) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[blockIdx.x] = 1.0f;
}

__global__ void bad_shuffle_width_kernel(float* out) {
  out[threadIdx.x] = __shfl_sync(kFullMask, 1.0f, 0, 12);
}

__global__ void shuffle_mask_without_caller_kernel(float* out) {
  out[threadIdx.x] = __shfl_sync(kFullMask & ~1u, 1.0f, 0);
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

// Records the stand-in's schedule (a GPU has none to record): the number of
// events before each thread's start, its resumption after a barrier, and its
// resumption after a warp shuffle. Threads run one at a time here, so the
// plain increments of the clock do not race.
__global__ void schedule_kernel(int64_t* clock, int64_t* started, int64_t* after_barrier,
                                int64_t* after_shuffle) {
  const int64_t t = dev::global_thread_index();
  started[t] = (*clock)++;
  __syncthreads();
  after_barrier[t] = (*clock)++;
  const int64_t zero = __shfl_sync(kFullMask, int64_t{0}, 0);
  after_shuffle[t] = (*clock)++ + zero;
}

// An element-wise kernel: its index assumes blocks of kThreadsPerBlock threads.
__global__ void elementwise_fill_kernel(float* out, uint32_t n) {
  const uint32_t i = dev::global_thread_index_as<uint32_t>();
  if (i < n) out[i] = static_cast<float>(i);
}

__global__ void fill_kernel(float* out, int64_t n) {
  const int64_t i = dev::global_thread_index();
  if (i < n) out[i] = static_cast<float>(i);
}

// Calls f(std::integral_constant<int, threads>) for the block sizes of the
// reduction kernels.
template <typename F>
void with_block_size(int64_t threads, F&& f) {
  switch (threads) {
    case 64: f(std::integral_constant<int, 64>{}); break;
    case 256: f(std::integral_constant<int, 256>{}); break;
    case 1024: f(std::integral_constant<int, 1024>{}); break;
    default: TORCH_CHECK(false, "threads must be 64, 256 or 1024");
  }
}

// One sum per block of `threads` elements, by the halving tree with its
// barriers or, if `synced` is false, without the one inside the loop.
Tensor block_sums_impl(const Tensor& in, int64_t threads, bool synced, bool toward_top) {
  TORCH_CHECK(in.is_contiguous() && in.scalar_type() == at::kFloat, "float32 contiguous input");
  const int64_t n = in.numel();
  const unsigned blocks = dev::blocks_for(n, threads);
  Tensor out = at::empty({static_cast<int64_t>(blocks)}, in.options());
  with_block_size(threads, [&](auto size) {
    constexpr int kThreads = decltype(size)::value;
    if (synced) {
      dev::launch(block_sum_kernel<kThreads>, blocks, kThreads, dev::current_stream(),
                  in.data_ptr<float>(), out.data_ptr<float>(), n);
    } else {
      dev::launch(unsynced_block_sum_kernel<kThreads>, blocks, kThreads, dev::current_stream(),
                  in.data_ptr<float>(), out.data_ptr<float>(), n, toward_top);
    }
  });
  dev::check_launch();
  return out;
}

Tensor block_sums(const Tensor& in, int64_t threads) {
  return block_sums_impl(in, threads, /*synced=*/true, /*toward_top=*/false);
}

Tensor unsynced_block_sums(const Tensor& in, int64_t threads, bool toward_top) {
  return block_sums_impl(in, threads, /*synced=*/false, toward_top);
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

std::vector<Tensor> shuffles(const Tensor& in, int64_t src, int64_t delta, int64_t width,
                             int64_t lane_mask) {
  const int64_t n = in.numel();
  Tensor broadcast = at::empty({n}, in.options());
  Tensor down = at::empty({n}, in.options());
  Tensor up = at::empty({n}, in.options());
  Tensor butterfly = at::empty({n}, in.options());
  dev::launch(shuffle_kernel, 1, static_cast<unsigned>(n), dev::current_stream(),
              in.data_ptr<float>(), broadcast.data_ptr<float>(), down.data_ptr<float>(),
              up.data_ptr<float>(), butterfly.data_ptr<float>(), static_cast<int>(src),
              static_cast<unsigned>(delta), static_cast<int>(lane_mask), static_cast<int>(width));
  dev::check_launch();
  return {broadcast, down, up, butterfly};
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
  else if (fault == "split_barrier_grid") dev::launch(split_barrier_grid_kernel, 5, 64, s, p);
  else if (fault == "bad_shuffle_width") dev::launch(bad_shuffle_width_kernel, 1, 32, s, p);
  else if (fault == "shuffle_mask_without_caller") {
    dev::launch(shuffle_mask_without_caller_kernel, 1, 32, s, p);
  }
  else if (fault == "elementwise_block_size") {
    dev::launch(elementwise_fill_kernel, 1, 64, s, p, uint32_t{64});
  }
  else if (fault == "zero_blocks") dev::launch(fill_kernel, 0, 32, s, p, int64_t{64});
  else if (fault == "zero_threads") dev::launch(fill_kernel, 1, 0, s, p, int64_t{64});
  else if (fault == "too_many_threads") dev::launch(fill_kernel, 1, 1025, s, p, int64_t{64});
  else TORCH_CHECK(false, "unknown fault ", fault);
  dev::check_launch();
}

// A launch that fails and is left unchecked, as a failed CUDA launch whose
// error the next check fetches: the host function launched next must raise it.
void leave_launch_error() {
  Tensor out = at::zeros({64}, at::kFloat);
  dev::launch(fill_kernel, 0, 32, dev::current_stream(), out.data_ptr<float>(), int64_t{64});
}

// The pending launch error, if any, cleared (what a launch check would raise).
std::optional<std::string> take_launch_error() { return standin::take_last_error(); }

std::vector<Tensor> schedule(int64_t blocks, int64_t threads) {
  TORCH_CHECK(threads % 32 == 0, "whole warps");
  const int64_t n = blocks * threads;
  Tensor clock = at::zeros({1}, at::kLong);
  Tensor started = at::empty({n}, at::kLong);
  Tensor after_barrier = at::empty({n}, at::kLong);
  Tensor after_shuffle = at::empty({n}, at::kLong);
  dev::launch(schedule_kernel, static_cast<unsigned>(blocks), static_cast<unsigned>(threads),
              dev::current_stream(), clock.data_ptr<int64_t>(), started.data_ptr<int64_t>(),
              after_barrier.data_ptr<int64_t>(), after_shuffle.data_ptr<int64_t>());
  dev::check_launch();
  return {started, after_barrier, after_shuffle};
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

const char* const kOrderNames[] = {"index", "reverse", "shuffle"};

void set_thread_order(const std::string& order, uint64_t seed) {
  for (int k = 0; k < 3; ++k) {
    if (order == kOrderNames[k]) {
      standin::set_schedule({static_cast<standin::ThreadOrder>(k), seed});
      return;
    }
  }
  TORCH_CHECK(false, "thread order must be 'index', 'reverse' or 'shuffle', not '", order, "'");
}

std::tuple<std::string, uint64_t> thread_order() {
  const standin::Schedule s = standin::schedule();
  return {kOrderNames[static_cast<int>(s.order)], s.seed};
}

}  // namespace

void register_selftests(pybind11::module_& m) {
  namespace py = pybind11;
  m.def("set_thread_order", &set_thread_order, py::arg("order"), py::arg("seed") = 0,
        "Sets the order in which the stand-in runs the threads of a block and the blocks of a "
        "grid for the launches that follow: 'index' (the default), 'reverse', or 'shuffle' (a "
        "permutation drawn from a generator seeded with `seed` at each launch).");
  m.def("set_wide_indices", &standin::set_wide_indices, py::arg("wide"),
        "Launch the 64-bit index instance of every kernel that also has a 32-bit one.");
  m.def("wide_indices", &standin::wide_indices);
  m.def("thread_order", &thread_order, "The current (order, seed) of set_thread_order.");
  m.def("selftest_block_sums", &block_sums, py::arg("input"), py::arg("threads"));
  m.def("selftest_unsynced_block_sums", &unsynced_block_sums, py::arg("input"),
        py::arg("threads"), py::arg("toward_top"));
  m.def("selftest_warp_sums", &warp_sums, py::arg("input"), py::arg("threads"));
  m.def("selftest_shuffles", &shuffles, py::arg("input"), py::arg("src"), py::arg("delta"),
        py::arg("width"), py::arg("lane_mask") = 1);
  m.def("selftest_early_return_sums", &early_return_sums, py::arg("input"));
  m.def("selftest_faulty_launch", &faulty_launch, py::arg("fault"));
  m.def("selftest_leave_launch_error", &leave_launch_error);
  m.def("selftest_take_launch_error", &take_launch_error);
  m.def("selftest_fill", &fill, py::arg("n"), py::arg("threads"));
  m.def("selftest_schedule", &schedule, py::arg("blocks"), py::arg("threads"));
}
