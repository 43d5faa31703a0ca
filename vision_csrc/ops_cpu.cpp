// CPU implementations of the vision operators. Built without OpenMP, so every
// parallel_for runs its whole range on the calling thread.
#include "vision_csrc/ops.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>

#include <cstdint>
#include <vector>

#include "vision_csrc/cpu/layout_loops.h"
#include "vision_csrc/patch_layout.h"
#include "vision_csrc/patch_source.h"
#include "vision_csrc/scan_order.h"
#include "vision_csrc/sincos.h"

namespace tessarn_vision {

// Refuses, with the dispatch's own error, a dtype the CPU loops do not take,
// where a path never reaches a dispatch on it: loops that move bits whatever
// the dtype, and inputs with nothing to compute (empty ones too).
#define TESSARN_CHECK_CPU_DTYPE(t, name) \
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, (t).scalar_type(), name, [] {})

Tensor sincos2d_cpu(const Tensor& reference, int64_t h, int64_t w) {
  const int64_t D = reference.size(-1);
  const int64_t N = h * w;
  Tensor out = at::empty({N, D}, reference.options());
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, out.scalar_type(),
                                  "vision_sincos2d_cpu", [&] {
    scalar_t* dst = out.data_ptr<scalar_t>();
    at::parallel_for(0, N * D, 0, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        const int64_t t = i / D;
        dst[i] = static_cast<scalar_t>(sincos2d_entry<HostMath>(t / w, t % w, h, w, i % D, D));
      }
    });
  });
  return out;
}

Tensor add_sincos2d_cpu(const Tensor& x, int64_t h, int64_t w) {
  // A contiguous result whatever the layout of x, as on CUDA and in the meta
  // kernel: at::add alone would follow x's stride order, and a compiled graph
  // checks the strides its meta kernel promised.
  Tensor out = at::empty(x.sizes(), x.options());
  if (out.numel() == 0) {
    // An empty batch needs no table, which can be far larger than the batch
    // (or too large to allocate); its dtype is refused as the table's would be.
    TESSARN_CHECK_CPU_DTYPE(x, "vision_sincos2d_cpu");
    return out;
  }
  const Tensor table = sincos2d_cpu(x, h, w);
  return at::add_out(out, x, table.view({1, h * w, x.size(2)}));
}

// ------------------------------------------------------------ layout changes
//
// patchify_layout, unpatchify and scan_reorder only move bits; their loops,
// compiled for each instruction set, are in vision_csrc/cpu/.

namespace {

// The grid index of every scan position. With 32-bit positions the plan's
// divisions are multiplications (FastDivmod), cheaper than the hardware's
// (docs/performance.md has the figures).
std::vector<int64_t> scan_order(int64_t h, int64_t w, int64_t scan_kind, int64_t phase) {
  const int64_t N = h * w;
  std::vector<int64_t> order(N);
  if (N <= tessarn::device::FastDivmod<uint32_t>::kMaxOperand) {
    const auto plan = FastScanPlan<uint32_t>::of(h, w, scan_kind, phase);
    for (int64_t t = 0; t < N; ++t) order[t] = plan.order_index(static_cast<uint32_t>(t));
  } else {
    const auto plan = ScanPlan::of(h, w, scan_kind, phase);
    for (int64_t t = 0; t < N; ++t) order[t] = plan.order_index(t);
  }
  return order;
}

}  // namespace

Tensor patchify_layout_cpu(const Tensor& image_in, int64_t p) {
  TESSARN_CHECK_CPU_DTYPE(image_in, "vision_patchify_layout_cpu");
  const PatchSource source = patch_source(image_in);
  const Tensor& image = source.image;
  const int64_t B = image.size(0);
  const auto g = PatchGeometry::of_image(image.size(1), image.size(2), image.size(3), p);
  Tensor out = at::empty({B, g.N, g.F}, image.options());
  if (!source.nhwc) {
    move_patches<true>(image, out, g, B);
  } else if (out.numel() != 0) {  // else nothing to move (and no data to point at)
    const int64_t size = image.element_size();
    move_nhwc_patches({static_cast<const char*>(image.const_data_ptr()),
                       static_cast<char*>(out.data_ptr()), image.stride(0) * size,
                       image.stride(2) * size, g.P * g.C * size, g.gh, g.gw, g.P},
                      B);
  }
  return out;
}

Tensor unpatchify_cpu(const Tensor& patches_in, int64_t gh, int64_t gw, int64_t p, int64_t c) {
  TESSARN_CHECK_CPU_DTYPE(patches_in, "vision_unpatchify_cpu");
  const Tensor patches = patches_in.contiguous();
  const int64_t B = patches.size(0);
  const auto g = PatchGeometry::of(c, gh, gw, p);
  Tensor out = at::empty({B, c, g.H, g.W}, patches.options());
  move_patches<false>(patches, out, g, B);
  return out;
}

Tensor scan_reorder_cpu(const Tensor& x_in, int64_t h, int64_t w, int64_t scan_kind,
                        int64_t phase, bool inverse) {
  TESSARN_CHECK_CPU_DTYPE(x_in, "vision_scan_reorder_cpu");
  const Tensor x = x_in.contiguous();
  Tensor out = at::empty(x.sizes(), x.options());
  if (out.numel() == 0) return out;  // nothing to move (and no data to point at)
  const int64_t B = x.size(0), N = x.size(1);
  const int64_t token_bytes = x.size(2) * static_cast<int64_t>(x.element_size());
  // The order is the same for every sequence of the batch: worked out once.
  const std::vector<int64_t> order = scan_order(h, w, scan_kind, phase);
  const char* src = static_cast<const char*>(x.const_data_ptr());
  char* dst = static_cast<char*>(out.data_ptr());
  reorder_tokens(src, dst, order.data(), B, N, token_bytes, inverse);
  return out;
}

}  // namespace tessarn_vision
