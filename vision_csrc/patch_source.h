// Where patchify_layout reads an image from, the same decision on the CPU and
// on CUDA. An image whose every pixel holds its C channels side by side, and
// whose every row holds its pixels side by side (NHWC rows: a channels_last
// image, or a slice of one along the batch, the rows or the columns), has
// each token's image row as one run of P*C elements, and is read where it
// lies, by its batch and row strides: a copy first would move the whole
// image once more, and in NHWC memory the move is a copy of runs. Any other
// image is made contiguous first.
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>

#include "common/dense.h"

namespace tessarn_vision {

// Whether each pixel's channels and each row's pixels of a [B, C, H, W]
// image are adjacent in memory (a stride along a side of one element is no
// constraint: nothing steps along it).
inline bool has_nhwc_rows(const at::Tensor& image) {
  const int64_t C = image.size(1), W = image.size(3);
  return (C == 1 || image.stride(1) == 1) && (W == 1 || image.stride(3) == C);
}

// How many elements from its first one a non-empty tensor's last element
// lies, plus one: what an index into its memory must be able to reach.
inline int64_t element_span(const at::Tensor& t) {
  int64_t span = 1;
  for (int64_t d = 0; d < t.dim(); ++d) span += (t.size(d) - 1) * t.stride(d);
  return span;
}

struct PatchSource {
  at::Tensor image;  // the tensor to read: the image itself, or a contiguous copy
  bool nhwc;         // read by its batch and row strides (has_nhwc_rows, not contiguous)
};

// A contiguous image is read as ever; a lazily negated one has its negation
// applied first (its memory holds the values' negatives).
inline PatchSource patch_source(const at::Tensor& image) {
  const at::Tensor resolved = image.resolve_neg();
  if (!resolved.is_contiguous() && has_nhwc_rows(resolved)) return {resolved, true};
  return {tessarn::dense(resolved), false};
}

}  // namespace tessarn_vision
