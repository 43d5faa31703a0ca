// Division by a divisor that is fixed for a whole kernel launch, in a few
// instructions. A GPU has no integer divider: `i / d` by a runtime d is a
// ~20-instruction sequence around a reciprocal (64-bit operands: a call into a
// division routine), and the layout kernels need several per element. The
// host works out a magic multiplier once per launch; a thread then divides
// with one multiply-high, one add and one shift (round-up method of Granlund
// and Montgomery, as in ATen's IntDivider).
//
// Exactness. With N = bits of U, s = ceil(log2 d) and
// m = floor(2^N * (2^s - d) / d) + 1, the N+1-bit multiplier 2^N + m equals
// floor(2^(N+s) / d) + 1, so 2^(N+s) < (2^N + m) * d <= 2^(N+s) + d
// <= 2^(N+s) + 2^s, and floor(n * (2^N + m) / 2^(N+s)) = floor(n / d) for every
// n < 2^N. The sum mulhi(n, m) + n <= 2n must not wrap: dividends and divisors
// are below 2^(N-1), i.e. any non-negative value of the signed type of the
// same width, which is what `kMaxOperand` states and the host asserts.
#pragma once

#include <c10/macros/Macros.h>
#include <c10/util/Exception.h>

#if defined(TESSARN_STANDIN)
#include "standin/standin.h"
#endif

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace tessarn::device {

// The high half of the double-width product.
C10_HOST_DEVICE inline uint32_t mulhi(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  return __umulhi(a, b);
#else
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
#endif
}

C10_HOST_DEVICE inline uint64_t mulhi(uint64_t a, uint64_t b) {
#if defined(__CUDA_ARCH__)
  return __umul64hi(a, b);
#else
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
#endif
}

template <typename U>
struct DivMod {
  U quot, rem;
};

template <typename U>
class FastDivmod {
  static_assert(std::is_same_v<U, uint32_t> || std::is_same_v<U, uint64_t>,
                "FastDivmod takes uint32_t or uint64_t");

 public:
  // Largest divisor and dividend for which the quotient is exact.
  static constexpr U kMaxOperand = std::numeric_limits<std::make_signed_t<U>>::max();

  FastDivmod() = default;

  // Host only: divisors come from tensor sizes, checked here once per launch.
  explicit FastDivmod(int64_t d) {
    TORCH_CHECK(d >= 1 && static_cast<uint64_t>(d) <= kMaxOperand,
                "FastDivmod: divisor out of range: ", d);
    divisor_ = static_cast<U>(d);
    neg_divisor_ = U{0} - divisor_;
    constexpr int kBits = std::numeric_limits<U>::digits;
    shift_ = 0;
    while (shift_ < kBits - 1 && (U{1} << shift_) < divisor_) ++shift_;
    using Wide = std::conditional_t<std::is_same_v<U, uint32_t>, uint64_t, unsigned __int128>;
    const Wide numerator = (Wide{1} << kBits) * ((Wide{1} << shift_) - divisor_);
    multiplier_ = static_cast<U>(numerator / divisor_ + 1);
  }

  C10_HOST_DEVICE U divisor() const { return divisor_; }

  // n / d, for 0 <= n <= kMaxOperand.
  C10_HOST_DEVICE U div(U n) const { return (mulhi(n, multiplier_) + n) >> shift_; }

  // {n / d, n % d}, for 0 <= n <= kMaxOperand.
  C10_HOST_DEVICE DivMod<U> divmod(U n) const {
    const U q = div(n);
    // n - q * d as one multiply-add: q * (2^N - d) + n wraps to the same value.
    return {q, q * neg_divisor_ + n};
  }

 private:
  U divisor_ = 1;
  U neg_divisor_ = U{0} - 1;
  U multiplier_ = 1;
  unsigned shift_ = 0;
};

// Calls f with a zero of the index type the kernel of a launch should use:
// uint32_t when every extent (element counts of the tensors it indexes) is at
// most kMaxOperand of uint32_t, so that the kernel's index arithmetic and its
// divisions stay 32-bit; uint64_t otherwise.
template <typename F>
void with_index_type(std::initializer_list<int64_t> extents, F&& f) {
#if defined(TESSARN_STANDIN)
  if (standin::wide_indices()) {
    f(uint64_t{0});
    return;
  }
#endif
  for (const int64_t extent : extents) {
    if (static_cast<uint64_t>(extent) > FastDivmod<uint32_t>::kMaxOperand) {
      f(uint64_t{0});
      return;
    }
  }
  f(uint32_t{0});
}

}  // namespace tessarn::device
