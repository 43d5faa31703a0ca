// CPU implementations of the vision operators. Built without OpenMP, so every
// parallel_for runs its whole range on the calling thread.
#include "vision_csrc/ops.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vision_csrc/patch_layout.h"
#include "vision_csrc/scan_order.h"
#include "vision_csrc/sincos.h"

namespace tessarn_vision {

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
  const Tensor table = sincos2d_cpu(x, h, w);
  return at::add(x, table.view({1, h * w, x.size(2)}));
}

// The patch loops visit output elements in flat order. Coordinates and the
// source offset are found once per run (a token, or an image row); inside a
// run the offset is stepped, so the inner loop does no division.

Tensor patchify_layout_cpu(const Tensor& image_in, int64_t p) {
  const Tensor image = image_in.contiguous();
  const int64_t B = image.size(0);
  const auto g = PatchGeometry::of_image(image.size(1), image.size(2), image.size(3), p);
  Tensor out = at::empty({B, g.N, g.F}, image.options());
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, image.scalar_type(),
                                  "vision_patchify_layout_cpu", [&] {
    const scalar_t* src = image.const_data_ptr<scalar_t>();
    scalar_t* dst = out.data_ptr<scalar_t>();
    at::parallel_for(0, B * g.N * g.F, 0, [&](int64_t begin, int64_t end) {
      const int64_t plane = g.H * g.W;
      for (int64_t idx = begin; idx < end;) {
        PatchElement e = g.at_token_offset(idx);
        const int64_t token_end = std::min(end, idx - (e.iy * p + e.ix) * g.C - e.ch + g.F);
        int64_t from = g.image_offset(e);
        for (; idx < token_end; ++idx) {
          dst[idx] = src[from];
          from += plane;  // next channel of the pixel
          if (++e.ch == g.C) {
            e.ch = 0;
            from += 1 - g.C * plane;  // next pixel of the patch row
            if (++e.ix == p) {
              e.ix = 0;
              from += g.W - p;  // first pixel of the next patch row
            }
          }
        }
      }
    });
  });
  return out;
}

Tensor unpatchify_cpu(const Tensor& patches_in, int64_t gh, int64_t gw, int64_t p, int64_t c) {
  const Tensor patches = patches_in.contiguous();
  const int64_t B = patches.size(0);
  const auto g = PatchGeometry::of(c, gh, gw, p);
  Tensor out = at::empty({B, c, g.H, g.W}, patches.options());
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, patches.scalar_type(),
                                  "vision_unpatchify_cpu", [&] {
    const scalar_t* src = patches.const_data_ptr<scalar_t>();
    scalar_t* dst = out.data_ptr<scalar_t>();
    at::parallel_for(0, B * c * g.H * g.W, 0, [&](int64_t begin, int64_t end) {
      for (int64_t idx = begin; idx < end;) {
        PatchElement e = g.at_image_offset(idx);
        const int64_t row_end = std::min(end, idx - (e.pc * p + e.ix) + g.W);
        int64_t from = g.token_offset(e);
        // The row crosses the patches of one patch row; within a patch its
        // pixels are C elements apart in the token.
        while (idx < row_end) {
          const int64_t count = std::min(p - e.ix, row_end - idx);
          const scalar_t* s = src + from;
          for (int64_t k = 0; k < count; ++k) dst[idx + k] = s[k * g.C];
          idx += count;
          from += g.F - e.ix * g.C;  // same place in the next token
          e.ix = 0;
        }
      }
    });
  });
  return out;
}

Tensor scan_reorder_cpu(const Tensor& x_in, int64_t h, int64_t w, int64_t scan_kind,
                        int64_t phase, bool inverse) {
  const Tensor x = x_in.contiguous();
  Tensor out = at::empty_like(x, at::MemoryFormat::Contiguous);
  const int64_t B = x.size(0), N = x.size(1), D = x.size(2);
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, x.scalar_type(),
                                  "vision_scan_reorder_cpu", [&] {
    if (B * N == 0 || D == 0) return;  // nothing to move (and no data to point at)
    const scalar_t* src = x.const_data_ptr<scalar_t>();
    scalar_t* dst = out.data_ptr<scalar_t>();
    const size_t token_bytes = static_cast<size_t>(D) * sizeof(scalar_t);
    // The order is the same for every sequence of the batch: work it out once
    // rather than with four divisions per token moved.
    std::vector<int64_t> order(N);
    for (int64_t t = 0; t < N; ++t) order[t] = order_index(t, h, w, scan_kind, phase);
    at::parallel_for(0, B * N, 0, [&](int64_t begin, int64_t end) {
      int64_t b = begin / N, t = begin % N;
      for (int64_t i = begin; i < end; ++i) {
        const int64_t s = b * N + order[t];
        const int64_t from = inverse ? i : s;
        const int64_t to = inverse ? s : i;
        std::memcpy(dst + to * D, src + from * D, token_bytes);
        if (++t == N) {
          t = 0;
          ++b;
        }
      }
    });
  });
  return out;
}

}  // namespace tessarn_vision
