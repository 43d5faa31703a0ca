// CUDA host functions and kernels of the vision operators (the Bolt backward's
// are in bolt_backward.cu). Host functions reach the runtime only through
// common/device.h and launch through common/host_function.h, so this file also
// builds for the CPU stand-in used by the tests.
#include "vision_csrc/ops.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <cmath>
#include <tuple>
#include <utility>

#include "common/block_reduce.h"
#include "common/device.h"
#include "common/device_math.h"
#include "common/fast_divmod.h"
#include "common/host_function.h"
#include "common/kernel_index.h"
#include "vision_csrc/bolt.h"
#include "vision_csrc/bolt_tiles.cuh"
#include "vision_csrc/bolt_training_forward.cuh"
#include "vision_csrc/patch_layout.h"
#include "vision_csrc/patch_source.h"
#include "vision_csrc/scan_order.h"
#include "vision_csrc/sizes.h"
#include "vision_csrc/sincos.h"

namespace tessarn_vision {
namespace {

namespace dev = tessarn::device;

using tessarn::device::EmptyCall;
using tessarn::device::FastDivmod;
using tessarn::device::FastMath;
using tessarn::device::global_thread_index_as;
using tessarn::device::HostCall;

// The host functions are also called directly, not only from the front
// functions: each runs its operator's checks again, then refuses a tensor
// whose memory its kernel cannot read.
void check_device_tensor(const char* op, const Tensor& t) {
  dev::check_device_tensors({&t}, op, " requires a CUDA tensor, got a tensor on ", t.device());
}

// Every element-wise kernel below has one thread per output element and comes
// in two index types (see dev::with_index_type): 32-bit when every element of
// the call is below 2^31, which is what a model's tensors are, and 64-bit
// otherwise. Their divisions by sizes use divisors prepared on the host.

// ------------------------------------------------------------------ scan orders

template <typename scalar_t, typename I>
__global__ void scan_reorder_kernel(const scalar_t* __restrict__ x, scalar_t* __restrict__ out,
                                    I n, FastDivmod<I> by_D, FastDivmod<I> by_N,
                                    FastScanPlan<I> plan, bool inverse) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const auto [token, d] = by_D.divmod(i);
  const auto [b, t] = by_N.divmod(token);
  const I other = (b * by_N.divisor() + plan.order_index(t)) * by_D.divisor() + d;
  if (inverse) {
    out[other] = x[i];
  } else {
    out[i] = x[other];
  }
}
}  // namespace

Tensor scan_reorder_cuda(const Tensor& x, int64_t h, int64_t w, int64_t scan_kind, int64_t phase,
                         bool inverse) {
  check_scan_reorder(x, h, w, scan_kind);
  check_device_tensor("scan_reorder_cuda", x);
  const HostCall call(x);
  const Tensor xc = call.input(x);
  Tensor out = at::empty_like(xc, at::MemoryFormat::Contiguous);
  const int64_t n = xc.numel();
  call.launch_elements<"vision_scan_reorder_cuda", EmptyCall::kBeforeDtype>(
      xc.scalar_type(), n, {n}, [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(scan_reorder_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, xc.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), FastDivmod<I>(xc.size(2)), FastDivmod<I>(xc.size(1)),
                    FastScanPlan<I>::of(h, w, scan_kind, phase), inverse);
      });
  return out;
}

// ---------------------------------------------------------------- sin-cos tables

namespace {

// A token's code is its grid row's code in the first D/2 columns and its grid
// column's code in the rest, so an H x W grid has only (H + W) * D/2 distinct
// entries, each costing a fast exp, a reciprocal, a sine or cosine and three
// int-to-float conversions. They are worked out once into an axes table of
// H + W rows of D: row r < H holds grid row r's code in columns [0, D/2), row
// H + c grid column c's code in columns [D/2, D); the other halves are never
// written or read. The per-element kernels then only look entries up, and
// since a table entry is the float the formula gives, results are unchanged.
template <typename T, typename I>
__global__ void sincos_axes_kernel(T* __restrict__ axes, I n, FastDivmod<I> by_D, I height,
                                   I width) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const auto [r, d] = by_D.divmod(i);
  const I D = by_D.divisor();
  const bool grid_row = r < height;
  if (grid_row != (d < D / 2)) return;
  const I row = grid_row ? r : I(0);
  const I col = grid_row ? I(0) : r - height;
  axes[i] = static_cast<T>(sincos2d_entry<FastMath>(row, col, height, width, d, D));
}

// Where element i of the grid's H*W*D table is in the axes table: at
// row*D + d in the first D/2 columns, at (H + col)*D + d = H*D + i - row*W*D
// in the rest. Two divisions, no select between two divisions' worth of work.
// Aligned to a pair of indices so that on sm_90 and later, which load kernel
// parameters into uniform registers, each pair of fields loads as one.
template <typename I>
struct alignas(2 * sizeof(I)) SincosLookup {
  FastDivmod<I> by_D, by_row;  // D, W*D
  I half, x_start;             // D/2, H*D

  static SincosLookup of(int64_t height, int64_t width, int64_t D) {
    return SincosLookup{FastDivmod<I>(D), FastDivmod<I>(width * D), static_cast<I>(D / 2),
                        static_cast<I>(height * D)};
  }

  __device__ __forceinline__ I at(I i) const {
    const I d = by_D.divmod(i).rem;
    const I row = by_row.div(i);
    return d < half ? row * by_D.divisor() + d : (i + x_start) - row * by_row.divisor();
  }
};

// The axes table of an h x w grid of D columns, in element type T.
template <typename T, typename I>
Tensor sincos_axes(const Tensor& like, int64_t h, int64_t w, int64_t D, dev::Stream stream) {
  const int64_t n = (h + w) * D;
  Tensor axes = at::empty({n}, like.options().dtype(c10::CppTypeToScalarType<T>::value));
  dev::launch(sincos_axes_kernel<T, I>, dev::blocks_for(n), dev::kThreadsPerBlock, stream,
              axes.data_ptr<T>(), static_cast<I>(n), FastDivmod<I>(D), static_cast<I>(h),
              static_cast<I>(w));
  dev::check_launch();
  return axes;
}

template <typename scalar_t, typename I>
__global__ void sincos2d_kernel(const scalar_t* __restrict__ axes, scalar_t* __restrict__ out,
                                I n, SincosLookup<I> grid) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  out[i] = axes[grid.at(i)];
}

template <typename scalar_t, typename I>
__global__ void add_sincos2d_kernel(const scalar_t* __restrict__ x,
                                    const float* __restrict__ axes, scalar_t* __restrict__ out,
                                    I n, FastDivmod<I> by_image, SincosLookup<I> grid) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  const I j = by_image.divmod(i).rem;  // the same element of the first image
  out[i] = static_cast<scalar_t>(static_cast<float>(x[i]) + axes[grid.at(j)]);
}
}  // namespace

Tensor sincos2d_cuda(const Tensor& reference, int64_t h, int64_t w) {
  check_sincos2d(reference, h, w);
  check_device_tensor("sincos2d_cuda", reference);
  const HostCall call(reference);
  const int64_t D = reference.size(-1);
  const int64_t rows = sincos2d_table_rows(h, w, D);
  const int64_t n = rows * D;
  Tensor out = at::empty({rows, D}, reference.options());
  call.launch_elements<"vision_sincos2d_cuda", EmptyCall::kBeforeDtype>(
      reference.scalar_type(), n, {n, (h + w) * D},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        // Rounded to scalar_t once, in the table: the same value a token gets.
        const Tensor axes = sincos_axes<scalar_t, I>(reference, h, w, D, stream);
        dev::launch(sincos2d_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, axes.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), SincosLookup<I>::of(h, w, D));
      });
  return out;
}

Tensor add_sincos2d_cuda(const Tensor& x, int64_t h, int64_t w) {
  check_add_sincos2d(x, h, w);
  check_device_tensor("add_sincos2d_cuda", x);
  const HostCall call(x);
  const Tensor xc = call.input(x);
  Tensor out = at::empty_like(xc, at::MemoryFormat::Contiguous);
  const int64_t n = xc.numel();
  const int64_t D = n == 0 ? 0 : xc.size(2);
  call.launch_elements<"vision_add_sincos2d_cuda", EmptyCall::kBeforeDtype>(
      xc.scalar_type(), n, {n, (h + w) * D},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        // Float entries: the sum is rounded once.
        const Tensor axes = sincos_axes<float, I>(xc, h, w, D, stream);
        dev::launch(add_sincos2d_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, xc.const_data_ptr<scalar_t>(), axes.const_data_ptr<float>(),
                    out.data_ptr<scalar_t>(), static_cast<I>(n), FastDivmod<I>(h * w * D),
                    SincosLookup<I>::of(h, w, D));
      });
  return out;
}

// ---------------------------------------------------------------- patch layouts

namespace {

template <typename scalar_t, typename I>
__global__ void unpatchify_kernel(const scalar_t* __restrict__ patches, scalar_t* __restrict__ out,
                                  I n, FastPatchGeometry<I> g) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  out[i] = patches[g.token_offset(g.at_image_offset(i))];
}

template <typename scalar_t, typename I>
__global__ void patchify_layout_kernel(const scalar_t* __restrict__ image,
                                       scalar_t* __restrict__ out, I n, FastPatchGeometry<I> g) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  out[i] = image[g.image_offset(g.at_token_offset(i))];
}

// The same move from an image in NHWC rows, read where it lies by its
// strides: consecutive threads read consecutive elements of a run as they
// write consecutive features.
template <typename scalar_t, typename I>
__global__ void patchify_layout_nhwc_kernel(const scalar_t* __restrict__ image,
                                            scalar_t* __restrict__ out, I n,
                                            FastNhwcPatchGeometry<I> g) {
  const I i = global_thread_index_as<I>();
  if (i >= n) return;
  out[i] = image[g.image_offset_at_token_offset(i)];
}
}  // namespace

Tensor unpatchify_cuda(const Tensor& patches, int64_t gh, int64_t gw, int64_t p, int64_t c) {
  check_unpatchify(patches, gh, gw, p, c);
  check_device_tensor("unpatchify_cuda", patches);
  const HostCall call(patches);
  const Tensor pc = call.input(patches);
  const int64_t B = pc.size(0);
  const auto [H, W] = unpatchify_image_size(gh, gw, p, c);
  Tensor out = at::empty({B, c, H, W}, pc.options());
  const int64_t n = out.numel();
  // The tokens hold exactly the image's elements.
  call.launch_elements<"vision_unpatchify_cuda", EmptyCall::kBeforeDtype>(
      pc.scalar_type(), n, {n}, [&]<typename scalar_t, typename I>(dev::Stream stream) {
        dev::launch(unpatchify_kernel<scalar_t, I>, dev::blocks_for(n), dev::kThreadsPerBlock,
                    stream, pc.const_data_ptr<scalar_t>(), out.data_ptr<scalar_t>(),
                    static_cast<I>(n), FastPatchGeometry<I>::of(c, gh, gw, p));
      });
  return out;
}

Tensor patchify_layout_cuda(const Tensor& image, int64_t p) {
  check_patchify_layout(image, p, /*whole_patches=*/false);
  check_device_tensor("patchify_layout_cuda", image);
  const HostCall call(image);
  const PatchSource source = patch_source(image);
  const Tensor& ic = source.image;
  const int64_t B = ic.size(0), C = ic.size(1), H = ic.size(2), W = ic.size(3);
  const auto [N, F] = patchify_token_shape(H, W, p, C);
  Tensor out = at::empty({B, N, F}, ic.options());
  const int64_t n = out.numel();
  // An image cropped to whole patches, or a view, spans more elements than
  // its tokens: both counts must fit the index type.
  call.launch_elements<"vision_patchify_layout_cuda", EmptyCall::kBeforeDtype>(
      ic.scalar_type(), n, {n, n == 0 ? 0 : element_span(ic)},
      [&]<typename scalar_t, typename I>(dev::Stream stream) {
        if (source.nhwc) {
          dev::launch(patchify_layout_nhwc_kernel<scalar_t, I>, dev::blocks_for(n),
                      dev::kThreadsPerBlock, stream, ic.const_data_ptr<scalar_t>(),
                      out.data_ptr<scalar_t>(), static_cast<I>(n),
                      FastNhwcPatchGeometry<I>::of_image(C, H, W, p, ic.stride(0),
                                                         ic.stride(2)));
        } else {
          dev::launch(patchify_layout_kernel<scalar_t, I>, dev::blocks_for(n),
                      dev::kThreadsPerBlock, stream, ic.const_data_ptr<scalar_t>(),
                      out.data_ptr<scalar_t>(), static_cast<I>(n),
                      FastPatchGeometry<I>::of_image(C, H, W, p));
        }
      });
  return out;
}

// ------------------------------------------------------------------------- Bolt
//
// Two kernels instead of the composite's dozen operators, and no T x T score
// matrix: the first gates the content and takes the inverse RMS of every
// token-head row (c, rho); the second is a streaming softmax over the keys
// with one warp per query row. All arithmetic is float32 whatever the element
// type. The multiply-adds are written as fmaf so that the GPU and the
// stand-in evaluate the same expressions.


namespace {

template <typename scalar_t>
__global__ void __launch_bounds__(kBoltGateThreads)
    bolt_gate_rho_kernel(const scalar_t* __restrict__ u, const scalar_t* __restrict__ g,
                         scalar_t* __restrict__ c, float* __restrict__ rho, int64_t rows,
                         int64_t latent_dim, float eps) {
  // One partial sum per thread; the launch bounds keep the block within it.
  __shared__ float smem[kBoltGateThreads];
  const int64_t r = blockIdx.x;
  if (r >= rows) return;  // the whole block: no thread is left at a barrier
  const int64_t row = r * latent_dim;
  float sum = 0.0f;
  for (int64_t d = threadIdx.x; d < latent_dim; d += blockDim.x) {
    const float v = static_cast<float>(u[row + d]) *
                    (1.0f + dev::fast::tanh(static_cast<float>(g[row + d])));
    c[row + d] = static_cast<scalar_t>(v);
    // rho comes from the unrounded product, not from the stored element.
    sum = fmaf(v, v, sum);
  }
  dev::block_sum(smem, sum);
  if (threadIdx.x == 0) {
    rho[r] = dev::fast::rsqrt(dev::fast::div(smem[0], static_cast<float>(latent_dim)) + eps);
  }
}

// The inference kernel, for calls that need no gradient (training runs the
// tiled forward of bolt_training_forward.cuh). No launch bounds: with a
// 128-thread bound ptxas holds the float16 and bfloat16 instances for sm_80
// to 32 registers and spills.
template <typename scalar_t>
__global__ void bolt_attention_online_kernel(const scalar_t* __restrict__ q,
                                             const scalar_t* __restrict__ c,
                                             const float* __restrict__ rho,
                                             scalar_t* __restrict__ out, int64_t B, int64_t T,
                                             int64_t heads, int64_t latent_dim, float scale,
                                             bool causal) {
  constexpr unsigned kFullWarp = 0xffffffffu;
  const int lane = threadIdx.x % kBoltWarpSize;
  const int64_t w =
      static_cast<int64_t>(blockDim.x / kBoltWarpSize) * blockIdx.x + threadIdx.x / kBoltWarpSize;
  // Whole warps leave together, so every shuffle below has all 32 lanes.
  if (w >= B * T * heads) return;
  // Rows in (b, h, t) order: the warps of a block share b and h and mostly
  // stream the same keys.
  const int64_t t = w % T;
  const int64_t bh = w / T;
  const int64_t h = bh % heads;
  const int64_t b = bh / heads;
  const int64_t first_key = b * T * heads + h;  // row of key 0 of the (b, h) sequence
  const int64_t base = (first_key + t * heads) * latent_dim;

  // The lane's features: d0 = lane and d1 = lane + 32, each if inside the row.
  const bool has0 = lane < latent_dim;
  const bool has1 = lane + kBoltWarpSize < latent_dim;
  const float q0 = has0 ? static_cast<float>(q[base + lane]) : 0.0f;
  const float q1 = has1 ? static_cast<float>(q[base + lane + kBoltWarpSize]) : 0.0f;

  // Only keys j <= t exist for a causal row: the same weights as masking the
  // later ones with -infinity, without visiting them.
  const int64_t n = causal ? t + 1 : T;
  // Key j's row is first_key + j * heads: its features and rho are reached by
  // a stride from the previous key's, not rebuilt from (b, j, h).
  const scalar_t* cj = c + first_key * latent_dim + lane;
  const float* rho_j = rho + first_key;
  const int64_t key_stride = heads * latent_dim;
  float m = -INFINITY;  // running maximum of the scores
  float z = 0.0f;       // running normaliser, relative to m
  float acc0 = 0.0f, acc1 = 0.0f;
  // A 32-bit count: T is at most the rows, which the host bounds by the grid.
  for (int j = static_cast<int>(n); j > 0; --j, cj += key_stride, rho_j += heads) {
    const float c0 = has0 ? static_cast<float>(cj[0]) : 0.0f;
    const float c1 = has1 ? static_cast<float>(cj[kBoltWarpSize]) : 0.0f;
    float partial = q0 * c0;
    if (has1) partial = fmaf(q1, c1, partial);
    for (int offset = kBoltWarpSize / 2; offset > 0; offset /= 2) {
      partial += __shfl_down_sync(kFullWarp, partial, offset);
    }
    const float dot = __shfl_sync(kFullWarp, partial, 0);
    // rho of the key position scales its score.
    const float s = scale * (*rho_j * dot);
    const float m_new = fmaxf(m, s);
    // Before the first key m is -infinity and there is nothing to decay
    // (exp(-inf - -inf) would be NaN).
    const float a = fabsf(m) == INFINITY ? 0.0f : dev::fast::exp(m - m_new);
    const float e = dev::fast::exp(s - m_new);
    z = fmaf(z, a, e);
    acc0 = fmaf(e, c0, acc0 * a);
    acc1 = fmaf(e, c1, acc1 * a);
    m = m_new;
  }
  const float inv = dev::fast::rcp(fmaxf(z, 1e-20f));
  if (has0) out[base + lane] = static_cast<scalar_t>(acc0 * inv);
  if (has1) out[base + lane + kBoltWarpSize] = static_cast<scalar_t>(acc1 * inv);
}

}  // namespace

template <typename scalar_t>
void launch_bolt_gate(const Tensor& uc, const Tensor& gc, Tensor& c, Tensor& rho,
                      int64_t latent_dim, double eps, dev::Stream stream) {
  const int64_t rows = rho.numel();
  dev::launch(bolt_gate_rho_kernel<scalar_t>, static_cast<unsigned int>(rows), kBoltGateThreads,
              stream, uc.const_data_ptr<scalar_t>(), gc.const_data_ptr<scalar_t>(),
              c.data_ptr<scalar_t>(), rho.data_ptr<float>(), rows, latent_dim,
              static_cast<float>(eps));
}
template void launch_bolt_gate<double>(const Tensor&, const Tensor&, Tensor&, Tensor&, int64_t,
                                       double, dev::Stream);
template void launch_bolt_gate<float>(const Tensor&, const Tensor&, Tensor&, Tensor&, int64_t,
                                      double, dev::Stream);
template void launch_bolt_gate<c10::Half>(const Tensor&, const Tensor&, Tensor&, Tensor&,
                                          int64_t, double, dev::Stream);
template void launch_bolt_gate<c10::BFloat16>(const Tensor&, const Tensor&, Tensor&, Tensor&,
                                              int64_t, double, dev::Stream);

namespace {

// The forward. Without `stats` (no gradient wanted) the inference kernel, one
// warp per query row; with it, the tiled training forward, which also stores
// each row's statistic for the backward. Its out is the inference kernel's up
// to the order of the float32 sums, not bit for bit.
Tensor bolt_fused_forward(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                          int64_t latent_dim, int64_t head_dim, double eps, bool causal,
                          Tensor* stats) {
  check_bolt_fused(q, u, g, heads, latent_dim, head_dim);
  const int64_t B = q.size(0);
  const int64_t T = q.size(1);
  const int64_t rows = B * T * heads;
  const HostCall call(q);
  const Tensor qc = call.input(q);
  const Tensor uc = call.input(u);
  const Tensor gc = call.input(g);
  Tensor out = at::empty_like(qc, at::MemoryFormat::Contiguous);
  if (stats != nullptr) *stats = at::empty({B, T, heads}, qc.options().dtype(at::kFloat));
  const auto attention_blocks =
      static_cast<unsigned int>((rows + kBoltRowsPerBlock - 1) / kBoltRowsPerBlock);
  // At most as many tiles as rows, which the checks bound by the grid.
  const auto tile_blocks =
      static_cast<unsigned int>(B * heads * ((T + kBoltTile - 1) / kBoltTile));
  call.launch_rows<"vision_bolt_full_fused_cuda">(
      qc.scalar_type(), rows, [&]<typename scalar_t>(dev::Stream stream) {
        Tensor c = at::empty_like(uc, at::MemoryFormat::Contiguous);
        Tensor rho = at::empty({B, T, heads}, qc.options().dtype(at::kFloat));
        launch_bolt_gate<scalar_t>(uc, gc, c, rho, latent_dim, eps, stream);
        const scalar_t* qp = qc.const_data_ptr<scalar_t>();
        const scalar_t* cp = c.const_data_ptr<scalar_t>();
        const float* rhop = rho.const_data_ptr<float>();
        scalar_t* outp = out.data_ptr<scalar_t>();
        const float scale = bolt_scale(head_dim);
        if (stats != nullptr) {
          dev::launch(bolt_training_forward_kernel<scalar_t>, tile_blocks,
                      kBoltBackwardThreads, stream, qp, cp, rhop, outp, stats->data_ptr<float>(),
                      T, heads, latent_dim, scale, causal);
        } else {
          dev::launch(bolt_attention_online_kernel<scalar_t>, attention_blocks,
                      kBoltAttentionThreads, stream, qp, cp, rhop, outp, B, T, heads,
                      latent_dim, scale, causal);
        }
      });
  return out;
}

}  // namespace

Tensor bolt_full_fused_cuda(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                            int64_t latent_dim, int64_t head_dim, double eps, bool causal) {
  return bolt_fused_forward(q, u, g, heads, latent_dim, head_dim, eps, causal, nullptr);
}

std::tuple<Tensor, Tensor> bolt_fused_forward_cuda(const Tensor& q, const Tensor& u,
                                                   const Tensor& g, int64_t heads,
                                                   int64_t latent_dim, int64_t head_dim,
                                                   double eps, bool causal) {
  Tensor stats;
  Tensor out = bolt_fused_forward(q, u, g, heads, latent_dim, head_dim, eps, causal, &stats);
  return {std::move(out), std::move(stats)};
}

}  // namespace tessarn_vision
