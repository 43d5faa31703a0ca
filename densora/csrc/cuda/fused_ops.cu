// Fused element-wise CUDA operations of the FFN backend. Every kernel computes
// in float32 for every element type and rounds once on store. This file is
// built without fast math: sigma uses the standard expf and a correctly
// rounded reciprocal. The runtime is reached only through common/device.h,
// so the same source also runs on the CPU stand-in; the host functions launch
// through common/host_function.h.
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <cstdint>
#include <vector>

#include "common/block_reduce.h"
#include "common/device.h"
#include "common/device_math.h"
#include "common/fast_divmod.h"
#include "common/host_function.h"
#include "common/kernel_index.h"
#include "densora/csrc/densora.h"

namespace densora {
namespace {

namespace dev = tessarn::device;

using tessarn::device::block_sum;
using tessarn::device::FastDivmod;
using tessarn::device::global_thread_index_as;
using tessarn::device::HostCall;

// sigma(z) = 1 / (1 + e^-z): for a large negative z, e^-z overflows to
// infinity and sigma is 0, so SiLU stays finite.
__device__ __forceinline__ float sigmoid_f32(float z) {
  return dev::precise::rcp_rn(1.0f + dev::precise::exp(-z));
}

__device__ __forceinline__ float silu_f32(float z) { return z * sigmoid_f32(z); }

template <typename T>
__device__ __forceinline__ float load_f32(const T* __restrict__ p, int64_t i) {
  return static_cast<float>(p[i]);
}

// The element-wise kernels come in two index types (dev::with_index_type):
// 32-bit when every element of the call is below 2^31, 64-bit otherwise; their
// divisions by the row width use a divisor prepared on the host.

template <typename T, typename I>
__global__ void silu_mul_kernel(const T* __restrict__ gate, const T* __restrict__ value,
                                T* __restrict__ out, I n) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  out[i] = static_cast<T>(silu_f32(load_f32(gate, i)) * load_f32(value, i));
}

template <typename T, typename I>
__global__ void silu_mul_packed_kernel(const T* __restrict__ packed, T* __restrict__ out, I n,
                                       FastDivmod<I> by_hidden) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const auto [r, j] = by_hidden.divmod(i);
  const I hidden_dim = by_hidden.divisor();
  const I gate_at = r * 2 * hidden_dim + j;
  out[i] = static_cast<T>(silu_f32(load_f32(packed, gate_at)) *
                          load_f32(packed, gate_at + hidden_dim));
}

template <typename T, typename I>
__global__ void condition_silu_kernel(const T* __restrict__ state_hidden,
                                      const T* __restrict__ x_condition,
                                      const T* __restrict__ esa_condition,
                                      const T* __restrict__ pass_embedding, T* __restrict__ out,
                                      I n, FastDivmod<I> by_width) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const float z = ((load_f32(state_hidden, i) + load_f32(x_condition, i)) +
                   load_f32(esa_condition, i)) +
                  load_f32(pass_embedding, by_width.divmod(i).rem);
  out[i] = static_cast<T>(silu_f32(z));
}

// A float32 product that is rounded before it is used: nvcc would otherwise
// contract `a - b * c` into one fused multiply-add, which rounds once instead
// of twice and so is not the formula the composed path evaluates.
__device__ __forceinline__ float mul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;  // host compilers here do not contract (no FMA target)
#endif
}

// One block per row: out = x * rsqrt(mean(x^2) + eps) * w. The row is read
// twice (sum of squares, then output) rather than kept, so any width fits.
template <typename T>
__global__ void __launch_bounds__(dev::kThreadsPerBlock)
    rms_norm_kernel(const T* __restrict__ state, const T* __restrict__ norm_w,
                    T* __restrict__ out, int64_t rows, int64_t width, float eps) {
  __shared__ float scratch[dev::kThreadsPerBlock];
  const int64_t r = blockIdx.x;
  if (r >= rows) return;  // the whole block: no thread is left at a barrier
  const T* __restrict__ x = state + r * width;
  float sum = 0.0f;
  for (int64_t j = threadIdx.x; j < width; j += blockDim.x) {
    const float v = load_f32(x, j);
    sum = fmaf(v, v, sum);
  }
  block_sum(scratch, sum);
  const float mean = scratch[0] / static_cast<float>(width);
  // eps inside the root keeps a zero row finite when eps > 0.
  const float inv = dev::precise::rsqrt(eps + mean);
  T* __restrict__ y = out + r * width;
  for (int64_t j = threadIdx.x; j < width; j += blockDim.x) {
    y[j] = static_cast<T>((inv * load_f32(x, j)) * load_f32(norm_w, j));
  }
}

// One block per ESA row: both extrapolations element by element, and the
// sum of squared differences for the row's scaled RMS magnitude, in a single
// pass. The difference stays in float32 and is never stored.
template <typename T>
__global__ void __launch_bounds__(dev::kThreadsPerBlock)
    transition_delta_kernel(const T* __restrict__ esa_update, const T* __restrict__ previous_esa,
                            const T* __restrict__ candidate_transition,
                            const T* __restrict__ write_transition,
                            const T* __restrict__ delta_scale, T* __restrict__ candidate_esa,
                            T* __restrict__ write_esa, T* __restrict__ scaled_delta,
                            int64_t rows, int64_t width) {
  __shared__ float scratch[dev::kThreadsPerBlock];
  const int64_t r = blockIdx.x;
  if (r >= rows) return;  // the whole block: no thread is left at a barrier
  const float a = load_f32(candidate_transition, 0);
  const float b = load_f32(write_transition, 0);
  const float c = load_f32(delta_scale, 0);
  const int64_t base = r * width;
  float sum = 0.0f;
  for (int64_t j = threadIdx.x; j < width; j += blockDim.x) {
    const float x = load_f32(esa_update, base + j);
    const float d = x - load_f32(previous_esa, base + j);
    candidate_esa[base + j] = static_cast<T>(fmaf(a, d, x));
    write_esa[base + j] = static_cast<T>(fmaf(b, d, x));
    sum = fmaf(d, d, sum);
  }
  block_sum(scratch, sum);
  if (threadIdx.x == 0) {
    // The 1e-6 keeps the magnitude of an unchanged ESA vector away from 0.
    const float m = dev::precise::sqrt_rn(scratch[0] / static_cast<float>(width) + 1e-6f);
    scaled_delta[r] = static_cast<T>(c * m);
  }
}

// next = tanh(candidate) * w + (1 - w) * (g * previous), with the write gate
// w and the retain gate g, whose logit the row's ESA change lowers.
template <typename T, typename I>
__global__ void state_mix_kernel(const T* __restrict__ candidate_pre,
                                 const T* __restrict__ write_pre,
                                 const T* __restrict__ previous_state,
                                 const T* __restrict__ scaled_delta,
                                 const T* __restrict__ retain_logit,
                                 const T* __restrict__ retain_delta_scale, T* __restrict__ out,
                                 I n, FastDivmod<I> by_width) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const auto [row, col] = by_width.divmod(i);
  const float c = dev::precise::tanh(load_f32(candidate_pre, i));
  const float w = sigmoid_f32(load_f32(write_pre, i));
  const float shift = mul_rn(load_f32(scaled_delta, row), load_f32(retain_delta_scale, col));
  const float g = sigmoid_f32(load_f32(retain_logit, col) - shift);
  const float kept = g * load_f32(previous_state, i);
  out[i] = static_cast<T>(fmaf(1.0f - w, kept, c * w));
}

// mixed = (silu(value) * next_state) * r, with the read gate r, whose logit
// the row's ESA change raises.
template <typename T, typename I>
__global__ void read_mix_kernel(const T* __restrict__ value_pre, const T* __restrict__ next_state,
                                const T* __restrict__ scaled_delta,
                                const T* __restrict__ read_logit,
                                const T* __restrict__ read_delta_scale, T* __restrict__ out,
                                I n, FastDivmod<I> by_width) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const auto [row, col] = by_width.divmod(i);
  const float v = silu_f32(load_f32(value_pre, i));
  const float r = sigmoid_f32(
      fmaf(load_f32(scaled_delta, row), load_f32(read_delta_scale, col), load_f32(read_logit, col)));
  out[i] = static_cast<T>((v * load_f32(next_state, i)) * r);
}

// state + sigmoid(gate_logit[col]) * update, one fused multiply-add.
template <typename T, typename I>
__global__ void residual_gate_kernel(const T* __restrict__ state, const T* __restrict__ update,
                                     const T* __restrict__ gate_logit, T* __restrict__ out, I n,
                                     FastDivmod<I> by_width) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const I col = by_width.divmod(i).rem;
  out[i] = static_cast<T>(
      fmaf(sigmoid_f32(load_f32(gate_logit, col)), load_f32(update, i), load_f32(state, i)));
}

// The kernels read every operand as a dense array on the launch device, so any
// other operand must be refused before it reaches them.
// A view with a lazy negation (the imaginary part of a conjugate, say) holds
// the values' negatives in memory, and contiguous() keeps it as it is, so it is
// refused as well: callers resolve it first.
void check_dense_on_device_of(const char* op, const Tensor& first,
                              std::initializer_list<const Tensor*> operands) {
  for (const Tensor* t : operands) {
    TORCH_CHECK(t->device() == first.device(), op, " expects all tensors on one device, got ",
                first.device(), " and ", t->device());
  }
  for (const Tensor* t : operands) {
    TORCH_CHECK(t->is_contiguous(), op, " expects contiguous tensors");
  }
  for (const Tensor* t : operands) {
    TORCH_CHECK(!t->is_neg(), op, " expects tensors with their negation resolved");
  }
}

// The row kernels take one block per row, and the grid's x dimension holds at
// most dev::kMaxGridX blocks: more rows must not be cut off silently.
unsigned int blocks_for_rows(const char* op, int64_t rows) {
  TORCH_CHECK(rows <= dev::kMaxGridX, op, " supports at most ", dev::kMaxGridX, " rows, got ",
              rows);
  return static_cast<unsigned int>(rows);
}

}  // namespace

Tensor silu_mul_cuda(const Tensor& gate, const Tensor& value) {
  dev::check_device_tensors({&gate, &value}, "silu_mul_cuda expects CUDA tensors");
  TORCH_CHECK(gate.sizes() == value.sizes(), "gate/value shape mismatch");
  TORCH_CHECK(gate.scalar_type() == value.scalar_type(), "gate/value dtype mismatch");
  check_dense_on_device_of("silu_mul_cuda", gate, {&gate, &value});
  const HostCall call(gate);
  Tensor out = at::empty_like(gate);
  const int64_t n = gate.numel();
  call.launch_elements<"densora_silu_mul_cuda">(
      gate.scalar_type(), n, {n}, [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(silu_mul_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, gate.const_data_ptr<scalar_t>(), value.const_data_ptr<scalar_t>(),
                    out.data_ptr<scalar_t>(), static_cast<I>(n));
      });
  return out;
}

Tensor silu_mul_packed_cuda(const Tensor& packed, int64_t hidden_dim) {
  dev::check_device_tensors({&packed}, "silu_mul_packed_cuda expects a CUDA tensor");
  TORCH_CHECK(packed.is_contiguous(), "packed gate/value tensor must be contiguous");
  TORCH_CHECK(hidden_dim >= 1, "hidden_dim must be positive");
  TORCH_CHECK(packed.size(-1) == 2 * hidden_dim, "packed gate/value width mismatch");
  check_dense_on_device_of("silu_mul_packed_cuda", packed, {&packed});
  const HostCall call(packed);
  const int64_t rows = packed.numel() / (2 * hidden_dim);
  std::vector<int64_t> sizes = packed.sizes().vec();
  sizes.back() = hidden_dim;
  Tensor out = at::empty(sizes, packed.options());
  const int64_t n = rows * hidden_dim;
  // The kernel reads the packed rows, twice as many elements as it writes.
  call.launch_elements<"densora_silu_mul_packed_cuda">(
      packed.scalar_type(), n, {packed.numel()},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(silu_mul_packed_kernel<scalar_t, I>, dev::blocks_for(n),
                    dev::kThreadsPerBlock, stream, packed.const_data_ptr<scalar_t>(),
                    out.data_ptr<scalar_t>(), static_cast<I>(n), FastDivmod<I>(hidden_dim));
      });
  return out;
}

Tensor condition_silu_cuda(const Tensor& state_hidden, const Tensor& x_condition,
                           const Tensor& esa_condition, const Tensor& pass_embedding) {
  dev::check_device_tensors({&state_hidden, &x_condition, &esa_condition},
                            "condition_silu_cuda expects CUDA tensors");
  TORCH_CHECK(x_condition.sizes() == state_hidden.sizes() &&
                  esa_condition.sizes() == state_hidden.sizes(),
              "condition tensor shape mismatch");
  const auto dtype = state_hidden.scalar_type();
  TORCH_CHECK(x_condition.scalar_type() == dtype && esa_condition.scalar_type() == dtype &&
                  pass_embedding.scalar_type() == dtype,
              "condition tensor dtype mismatch");
  const int64_t width = state_hidden.size(-1);
  TORCH_CHECK(pass_embedding.numel() == width, "pass embedding width mismatch");
  check_dense_on_device_of("condition_silu_cuda", state_hidden,
                           {&state_hidden, &x_condition, &esa_condition, &pass_embedding});
  const HostCall call(state_hidden);
  Tensor out = at::empty_like(state_hidden);
  const int64_t n = out.numel();
  call.launch_elements<"densora_condition_silu_cuda">(
      dtype, n, {n}, [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(condition_silu_kernel<scalar_t, I>, dev::blocks_for(n),
                    dev::kThreadsPerBlock, stream, state_hidden.const_data_ptr<scalar_t>(),
                    x_condition.const_data_ptr<scalar_t>(),
                    esa_condition.const_data_ptr<scalar_t>(),
                    pass_embedding.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), FastDivmod<I>(width));
      });
  return out;
}

Tensor rms_norm_cuda(const Tensor& state, const Tensor& norm_w, double rms_eps) {
  dev::check_device_tensors({&state, &norm_w}, "rms_norm_cuda expects CUDA tensors");
  TORCH_CHECK(state.scalar_type() == norm_w.scalar_type(), "RMSNorm dtype mismatch");
  const int64_t width = state.size(-1);
  TORCH_CHECK(width >= 1 && norm_w.numel() == width, "RMSNorm width mismatch");
  check_dense_on_device_of("rms_norm_cuda", state, {&state, &norm_w});
  const int64_t rows = state.numel() / width;
  const unsigned int blocks = blocks_for_rows("rms_norm_cuda", rows);
  const HostCall call(state);
  Tensor out = at::empty_like(state);
  const auto eps = static_cast<float>(rms_eps);
  call.launch_rows<"densora_rms_norm_cuda">(
      state.scalar_type(), rows, [&]<typename scalar_t>(dev::Stream stream) {
        dev::launch(rms_norm_kernel<scalar_t>, blocks, dev::kThreadsPerBlock, stream,
                    state.const_data_ptr<scalar_t>(), norm_w.const_data_ptr<scalar_t>(),
                    out.data_ptr<scalar_t>(), rows, width, eps);
      });
  return out;
}

std::vector<Tensor> transition_delta_cuda(const Tensor& esa_update, const Tensor& previous_esa,
                                          const Tensor& candidate_transition,
                                          const Tensor& write_transition,
                                          const Tensor& delta_scale) {
  dev::check_device_tensors({&esa_update, &previous_esa},
                            "transition_delta_cuda expects CUDA tensors");
  TORCH_CHECK(previous_esa.sizes() == esa_update.sizes(), "ESA transition shape mismatch");
  const auto dtype = esa_update.scalar_type();
  TORCH_CHECK(previous_esa.scalar_type() == dtype, "ESA transition dtype mismatch");
  for (const Tensor* factor : {&candidate_transition, &write_transition, &delta_scale}) {
    TORCH_CHECK(factor->numel() == 1, "transition scalars must contain exactly one value");
  }
  for (const Tensor* factor : {&candidate_transition, &write_transition, &delta_scale}) {
    TORCH_CHECK(factor->scalar_type() == dtype, "transition scalar dtype mismatch");
  }
  const int64_t width = esa_update.size(-1);
  TORCH_CHECK(width >= 1, "ESA width must be positive");
  // The kernel reads the three factors on the device too.
  check_dense_on_device_of("transition_delta_cuda", esa_update,
                           {&esa_update, &previous_esa, &candidate_transition, &write_transition,
                            &delta_scale});
  const int64_t rows = esa_update.numel() / width;
  const unsigned int blocks = blocks_for_rows("transition_delta_cuda", rows);
  const HostCall call(esa_update);
  Tensor candidate_esa = at::empty_like(esa_update);
  Tensor write_esa = at::empty_like(esa_update);
  std::vector<int64_t> sizes = esa_update.sizes().vec();
  sizes.back() = 1;
  Tensor scaled_delta = at::empty(sizes, esa_update.options());
  call.launch_rows<"densora_transition_delta_cuda">(
      dtype, rows, [&]<typename scalar_t>(dev::Stream stream) {
        dev::launch(transition_delta_kernel<scalar_t>, blocks, dev::kThreadsPerBlock, stream,
                    esa_update.const_data_ptr<scalar_t>(),
                    previous_esa.const_data_ptr<scalar_t>(),
                    candidate_transition.const_data_ptr<scalar_t>(),
                    write_transition.const_data_ptr<scalar_t>(),
                    delta_scale.const_data_ptr<scalar_t>(), candidate_esa.data_ptr<scalar_t>(),
                    write_esa.data_ptr<scalar_t>(), scaled_delta.data_ptr<scalar_t>(), rows,
                    width);
      });
  return {candidate_esa, write_esa, scaled_delta};
}

Tensor state_mix_cuda(const Tensor& candidate_pre, const Tensor& write_pre,
                      const Tensor& previous_state, const Tensor& scaled_delta,
                      const Tensor& retain_logit, const Tensor& retain_delta_scale) {
  dev::check_device_tensors({&candidate_pre}, "state_mix_cuda expects CUDA tensors");
  TORCH_CHECK(write_pre.sizes() == candidate_pre.sizes() &&
                  previous_state.sizes() == candidate_pre.sizes(),
              "state tensor shape mismatch");
  const auto dtype = candidate_pre.scalar_type();
  TORCH_CHECK(write_pre.scalar_type() == dtype && previous_state.scalar_type() == dtype,
              "state tensor dtype mismatch");
  const int64_t width = candidate_pre.size(-1);
  const int64_t n = candidate_pre.numel();
  // Without columns there is nothing to gate and no row count to compare.
  if (width > 0) {
    TORCH_CHECK(scaled_delta.numel() == n / width, "scaled_delta must be [...,1]");
    TORCH_CHECK(retain_logit.numel() == width && retain_delta_scale.numel() == width,
                "retain parameter width mismatch");
  }
  check_dense_on_device_of("state_mix_cuda", candidate_pre,
                           {&candidate_pre, &write_pre, &previous_state, &scaled_delta,
                            &retain_logit, &retain_delta_scale});
  const HostCall call(candidate_pre);
  Tensor out = at::empty_like(candidate_pre);
  call.launch_elements<"densora_state_mix_cuda">(
      dtype, n, {n},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(state_mix_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, candidate_pre.const_data_ptr<scalar_t>(),
                    write_pre.const_data_ptr<scalar_t>(),
                    previous_state.const_data_ptr<scalar_t>(),
                    scaled_delta.const_data_ptr<scalar_t>(),
                    retain_logit.const_data_ptr<scalar_t>(),
                    retain_delta_scale.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), FastDivmod<I>(width));
      },
      // The typed accesses also reject per-row and per-column operands of
      // another dtype, empty calls included.
      [&]<typename scalar_t>() {
        for (const Tensor* t : {&scaled_delta, &retain_logit, &retain_delta_scale}) {
          t->const_data_ptr<scalar_t>();
        }
      });
  return out;
}

Tensor read_mix_cuda(const Tensor& value_pre, const Tensor& next_state,
                     const Tensor& scaled_delta, const Tensor& read_logit,
                     const Tensor& read_delta_scale) {
  dev::check_device_tensors({&value_pre}, "read_mix_cuda expects CUDA tensors");
  TORCH_CHECK(next_state.sizes() == value_pre.sizes(), "read tensor shape mismatch");
  const auto dtype = value_pre.scalar_type();
  TORCH_CHECK(next_state.scalar_type() == dtype, "read tensor dtype mismatch");
  const int64_t width = value_pre.size(-1);
  const int64_t n = value_pre.numel();
  // Without columns there is nothing to gate and no row count to compare.
  if (width > 0) {
    TORCH_CHECK(scaled_delta.numel() == n / width, "scaled_delta must be [...,1]");
    TORCH_CHECK(read_logit.numel() == width && read_delta_scale.numel() == width,
                "read parameter width mismatch");
  }
  check_dense_on_device_of("read_mix_cuda", value_pre,
                           {&value_pre, &next_state, &scaled_delta, &read_logit,
                            &read_delta_scale});
  const HostCall call(value_pre);
  Tensor out = at::empty_like(value_pre);
  call.launch_elements<"densora_read_mix_cuda">(
      dtype, n, {n},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(read_mix_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, value_pre.const_data_ptr<scalar_t>(),
                    next_state.const_data_ptr<scalar_t>(),
                    scaled_delta.const_data_ptr<scalar_t>(),
                    read_logit.const_data_ptr<scalar_t>(),
                    read_delta_scale.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), FastDivmod<I>(width));
      },
      // The typed accesses also reject per-row and per-column operands of
      // another dtype, empty calls included.
      [&]<typename scalar_t>() {
        for (const Tensor* t : {&scaled_delta, &read_logit, &read_delta_scale}) {
          t->const_data_ptr<scalar_t>();
        }
      });
  return out;
}

Tensor residual_gate_cuda(const Tensor& state, const Tensor& update, const Tensor& gate_logit) {
  dev::check_device_tensors({&state, &update}, "residual_gate_cuda expects CUDA tensors");
  TORCH_CHECK(update.sizes() == state.sizes(), "state/update shape mismatch");
  const auto dtype = state.scalar_type();
  TORCH_CHECK(update.scalar_type() == dtype, "state/update dtype mismatch");
  const int64_t width = state.size(-1);
  TORCH_CHECK(gate_logit.numel() == width, "gate_logit width mismatch");
  check_dense_on_device_of("residual_gate_cuda", state, {&state, &update, &gate_logit});
  const HostCall call(state);
  Tensor out = at::empty_like(state);
  const int64_t n = out.numel();
  call.launch_elements<"densora_residual_gate_cuda">(
      dtype, n, {n},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(residual_gate_kernel<scalar_t, I>, dev::blocks_for(n),
                    dev::kThreadsPerBlock, stream, state.const_data_ptr<scalar_t>(),
                    update.const_data_ptr<scalar_t>(), gate_logit.const_data_ptr<scalar_t>(),
                    out.data_ptr<scalar_t>(), static_cast<I>(n), FastDivmod<I>(width));
      },
      // The typed access also rejects a gate_logit of another dtype, empty
      // calls included.
      [&]<typename scalar_t>() { gate_logit.const_data_ptr<scalar_t>(); });
  return out;
}

}  // namespace densora
