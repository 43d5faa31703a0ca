// Sizes computed from operator arguments, checked exactly. A product that
// overflows 64 bits would wrap around onto some small size, and the result
// would be a tensor of the wrong shape (or a kernel indexing past its
// tensors); it is refused instead, before anything is allocated.
#pragma once

#include <c10/util/Exception.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace tessarn {

// The exact product of `factors`, multiplied in order, or nothing when a
// partial product does not fit in int64.
inline std::optional<int64_t> checked_product(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (__builtin_mul_overflow(product, f, &product)) return std::nullopt;
  }
  return product;
}

// The product of `factors`, or an error carrying `message` when it does not
// fit in int64. The factors are sizes, never negative.
inline int64_t checked_size(std::initializer_list<int64_t> factors, const char* message) {
  const std::optional<int64_t> product = checked_product(factors);
  TORCH_CHECK(product.has_value(), message);
  return *product;
}

}  // namespace tessarn
