// The scan orders of a token grid, shared by the CPU loop and the CUDA kernel.
#pragma once

#include <c10/macros/Macros.h>
#include <cstdint>

namespace tessarn_vision {

// Row-major grid index of position p of a snake over an h x w grid: a row
// snake (even rows left to right, odd rows right to left) or, when
// `vertical`, a column snake (even columns downwards, odd columns upwards).
C10_HOST_DEVICE inline int64_t base_order_index(int64_t p, int64_t h, int64_t w, bool vertical) {
  if (vertical) {
    const int64_t col = p / h;
    const int64_t off = p % h;
    const int64_t row = (col & 1) ? h - 1 - off : off;
    return row * w + col;
  }
  const int64_t row = p / w;
  const int64_t off = p % w;
  const int64_t col = (row & 1) ? w - 1 - off : off;
  return row * w + col;
}

// Row-major grid index of the token at position t of the scan sequence.
// Kind 0 walks through the four snake orders with phase mod 4 (row, reversed
// row, column, reversed column); kinds 1, 2 and 3 are the row snake, the
// column snake and raster order, reversed when the phase is odd. The phase's
// two low bits are its non-negative remainder mod 4, so phase -1 acts as 3.
C10_HOST_DEVICE inline int64_t order_index(int64_t t, int64_t h, int64_t w, int64_t scan_kind,
                                           int64_t phase) {
  const bool reverse = (phase & 1) != 0;
  const bool vertical = scan_kind == 2 || (scan_kind == 0 && (phase & 2) != 0);
  const int64_t p = reverse ? h * w - 1 - t : t;
  if (scan_kind == 3) return p;
  return base_order_index(p, h, w, vertical);
}

}  // namespace tessarn_vision
