// CPU implementations of the vision operators. Built without OpenMP, so every
// parallel_for runs its whole range on the calling thread.
#include "vision_csrc/ops.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>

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
        dst[i] = static_cast<scalar_t>(sincos2d_entry(t / w, t % w, h, w, i % D, D));
      }
    });
  });
  return out;
}

Tensor add_sincos2d_cpu(const Tensor& x, int64_t h, int64_t w) {
  const Tensor table = sincos2d_cpu(x, h, w);
  return at::add(x, table.view({1, h * w, x.size(2)}));
}

}  // namespace tessarn_vision
