// CPU implementations of the vision operators. Built without OpenMP, so every
// parallel_for runs its whole range on the calling thread.
#include "vision_csrc/ops.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vision_csrc/patch_layout.h"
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
// patchify_layout, unpatchify and scan_reorder only move bits. Their loops copy
// elements as unsigned integers of the element's size: no value goes through a
// float conversion (which could quieten a NaN), and one instance serves every
// dtype of that size.

namespace {

template <size_t Size>
struct BitsOf;
template <>
struct BitsOf<2> {
  using type = uint16_t;
};
template <>
struct BitsOf<4> {
  using type = uint32_t;
};
template <>
struct BitsOf<8> {
  using type = uint64_t;
};

// Calls f with a zero of the unsigned integer type of t's elements.
template <typename F>
void with_bits_of(const Tensor& t, F&& f) {
  switch (t.element_size()) {
    case 2: return f(BitsOf<2>::type{});
    case 4: return f(BitsOf<4>::type{});
    case 8: return f(BitsOf<8>::type{});
  }
  TORCH_CHECK(false, "layout loops move 2-, 4- or 8-byte elements, got ", t.scalar_type());
}

// The loops are compiled for three instruction sets and the widest the CPU has
// is picked at run time, where it is the faster. The build targets baseline
// x86-64 (SSE2), which has no permute that interleaves 16- or 32-bit channels,
// so there the compiler leaves the channel loops scalar; with AVX2, and
// AVX-512 (AVX512BW for 16-bit lanes), it turns them into permutes, and the
// RGB loops have hand-written interleaves for both. The AVX-512 instance runs
// the AVX2 RGB loops for every patch size they take (move_rgb_patch_row_avx2),
// but for 32-bit patchify of 2 to 15 pixels and 16-bit patchify of 16, which
// keep AVX-512 loops that write the tokens in order; the sizes the AVX2 loops
// do not take keep the AVX-512 instance's own loops. Each choice is the one
// that measured faster, or even, on an AVX-512 CPU (the figures are in
// docs/performance.md).
#if defined(__GNUC__) && defined(__x86_64__)
#define TESSARN_LAYOUT_CLONES 1
#define TESSARN_TARGET_AVX2 __attribute__((target("avx2")))
#define TESSARN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#else
#define TESSARN_LAYOUT_CLONES 0
#endif

enum class Isa { kBaseline, kAvx2, kAvx512 };

// ATEN_CPU_CAPABILITY ("default", "avx2", "avx512"), which caps PyTorch's own
// CPU kernels, caps these loops too, read once: so one machine can run every
// instance (the tests do).
Isa capability_cap() {
  const char* cap = std::getenv("ATEN_CPU_CAPABILITY");
  if (cap == nullptr) return Isa::kAvx512;
  const std::string_view name(cap);
  if (name == "default") return Isa::kBaseline;
  if (name == "avx2") return Isa::kAvx2;
  return Isa::kAvx512;
}

Isa host_isa() {
#if TESSARN_LAYOUT_CLONES
  static const Isa isa = [] {
    const Isa host =
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") ? Isa::kAvx512
        : __builtin_cpu_supports("avx2")                                         ? Isa::kAvx2
                                                                                 : Isa::kBaseline;
    return std::min(host, capability_cap());
  }();
  return isa;
#else
  return Isa::kBaseline;
#endif
}

// Kernel::run<isa> is always inlined, so each of these is the kernel compiled
// for one instruction set.
template <typename Kernel, typename... Args>
void run_baseline(Args... args) {
  Kernel::template run<Isa::kBaseline>(args...);
}
#if TESSARN_LAYOUT_CLONES
template <typename Kernel, typename... Args>
TESSARN_TARGET_AVX2 void run_avx2(Args... args) {
  Kernel::template run<Isa::kAvx2>(args...);
}
template <typename Kernel, typename... Args>
TESSARN_TARGET_AVX512 void run_avx512(Args... args) {
  Kernel::template run<Isa::kAvx512>(args...);
}
#endif

// A kernel whose AVX2 instance is no faster than its baseline one says so
// with `static constexpr bool kAvx2 = false`; an AVX2 CPU then runs the
// baseline instance.
template <typename Kernel, typename = void>
struct RunsAvx2 : std::true_type {};
template <typename Kernel>
struct RunsAvx2<Kernel, std::void_t<decltype(Kernel::kAvx2)>>
    : std::bool_constant<Kernel::kAvx2> {};

template <typename Kernel, typename... Args>
void run_widest(Args... args) {
#if TESSARN_LAYOUT_CLONES
  switch (host_isa()) {
    case Isa::kAvx512: return run_avx512<Kernel>(args...);
    case Isa::kAvx2:
      if constexpr (RunsAvx2<Kernel>::value) return run_avx2<Kernel>(args...);
      break;
    case Isa::kBaseline: break;
  }
#endif
  run_baseline<Kernel>(args...);
}

// Copies n bytes in 64-byte pieces, the last one overlapping the one before.
// The runs moved here (a patch row of a token, a whole token) are 50 bytes to
// a few kilobytes, where a call to memcpy costs about as much as the copy;
// inlined, a piece is one vector load and store (two or four below AVX-512).
C10_ALWAYS_INLINE void copy_run(void* __restrict dst, const void* __restrict src, int64_t n) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  constexpr int64_t kPiece = 64;
  if (n < kPiece) {
    std::memcpy(d, s, n);
    return;
  }
  for (int64_t i = 0; i < n - kPiece; i += kPiece) std::memcpy(d + i, s + i, kPiece);
  std::memcpy(d + n - kPiece, s + n - kPiece, kPiece);
}

#if TESSARN_LAYOUT_CLONES
// GCC 12's AVX-512 headers hand an undefined vector to the insert and extract
// builtins as their unused operand, which -Wmaybe-uninitialized reports at -O1
// (the sanitizer build); no value of it reaches a result.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Three 16-bit channels with AVX-512. The compiler interleaves 16-bit lanes
// with vpermt2w, two cycles each, which leaves half-precision images well
// below copy speed. Two pixels in a 32-bit word make it a 32-bit interleave
// (vpermt2d, one cycle): for pixels 2k and 2k+1, the channel words a, b, c
// (each holding both pixels) become the output words X = (a0 b0),
// Y = (c0 a1), Z = (b1 c1), and the output is X, Y, Z interleaved. Each
// function moves the first multiple of 32 pixels and returns that count.
struct Rgb16Permutes {
  // Output vector v holds words 16v .. 16v + 15; word 3k + r is word k of X,
  // Y or Z (r = 0, 1, 2). First permute: the X and Y words; second: Z's.
  alignas(64) uint32_t xy[3][16], z[3][16];
  // The inverse: word i of X, Y or Z (v = 0, 1, 2) is word 3i + v of the 48
  // in vectors W0 W1 W2. First permute: from W0 and W1; second: from W2.
  alignas(64) uint32_t w01[3][16], w2[3][16];
};

constexpr Rgb16Permutes make_rgb16_permutes() {
  Rgb16Permutes t{};
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t k = (16 * v + i) / 3, r = (16 * v + i) % 3;
      t.xy[v][i] = r == 0 ? k : r == 1 ? 16 + k : 0;
      t.z[v][i] = r == 2 ? 16 + k : i;
      const uint32_t w = 3 * i + v;
      t.w01[v][i] = w < 32 ? w : 0;
      t.w2[v][i] = w < 32 ? i : 16 + (w - 32);
    }
  }
  return t;
}

inline constexpr Rgb16Permutes kRgb16 = make_rgb16_permutes();

// The shifts and masks in GCC's vector notation; the permutes as intrinsics.
using U32x16 = uint32_t __attribute__((vector_size(64)));

TESSARN_TARGET_AVX512 inline __m512i permute2(__m512i lo, const uint32_t* index, __m512i hi) {
  return _mm512_permutex2var_epi32(lo, _mm512_load_si512(index), hi);
}

TESSARN_TARGET_AVX512 int64_t interleave_rgb16_avx512(const uint16_t* c0, const uint16_t* c1,
                                                      const uint16_t* c2, uint16_t* out,
                                                      int64_t n) {
  constexpr uint32_t kLow = 0x0000FFFF, kHigh = 0xFFFF0000;
  int64_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const auto a = reinterpret_cast<U32x16>(_mm512_loadu_si512(c0 + x));
    const auto b = reinterpret_cast<U32x16>(_mm512_loadu_si512(c1 + x));
    const auto c = reinterpret_cast<U32x16>(_mm512_loadu_si512(c2 + x));
    const auto X = reinterpret_cast<__m512i>((a & kLow) | (b << 16));
    const auto Y = reinterpret_cast<__m512i>((c & kLow) | (a & kHigh));
    const auto Z = reinterpret_cast<__m512i>((b >> 16) | (c & kHigh));
    for (int v = 0; v < 3; ++v) {
      _mm512_storeu_si512(out + 3 * x + 32 * v,
                          permute2(permute2(X, kRgb16.xy[v], Y), kRgb16.z[v], Z));
    }
  }
  return x;
}

// Patchify of 16-bit RGB with patches of 2 to 16 pixels (P 2-7, 9, 11, 13, 15
// and 16: the AVX2 loops take the other even sizes), straight from the image
// into the tokens. A token's runs of image rows iy and iy + 1 are
// 2 x 3P consecutive elements, the interleave of 2P <= 32 pixels: each
// channel's two P-pixel row pieces are gathered into one vector (lanes 0..P-1
// row iy, P..2P-1 row iy + 1), the three are interleaved as above, and the
// token's next 6P elements are stored, in token order, with no buffer. Masked
// loads and stores touch only the patch's pixels; an odd P's last row goes
// alone.
struct RowPairs16 {
  int64_t P, W;
  __mmask32 row;      // lanes 0..P-1
  __m512i join;       // lanes of a patch row pair from a row in each of two vectors

  TESSARN_TARGET_AVX512 static RowPairs16 of(int64_t P, int64_t W) {
    alignas(64) uint16_t join[32];
    for (int j = 0; j < 32; ++j) {
      join[j] = static_cast<uint16_t>(j < P ? j : j < 2 * P ? 32 + j - P : 0);
    }
    return RowPairs16{P, W, static_cast<__mmask32>((uint64_t{1} << P) - 1),
                      _mm512_load_si512(join)};
  }

  // The pixels of `rows` (1 or 2) rows from `at` on, gathered as above.
  TESSARN_TARGET_AVX512 U32x16 load(const uint16_t* at, int64_t rows) const {
    if (P == 16 && rows == 2) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + W));
      return reinterpret_cast<U32x16>(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
    }
    const __m512i lo = _mm512_maskz_loadu_epi16(row, at);
    const __m512i hi = _mm512_maskz_loadu_epi16(rows == 2 ? row : 0, at + W);
    return reinterpret_cast<U32x16>(_mm512_permutex2var_epi16(lo, join, hi));
  }
};

// Elements [32v, 32v + 32) of `count`: all, some or none.
TESSARN_TARGET_AVX512 inline __mmask32 piece(int64_t count, int v) {
  const int64_t n = std::clamp<int64_t>(count - 32 * v, 0, 32);
  return n == 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint64_t{1} << n) - 1);
}

TESSARN_TARGET_AVX512 void patchify_rgb16_small_avx512(const uint16_t* image, int64_t W,
                                                       int64_t plane, uint16_t* tokens,
                                                       int64_t gw, int64_t P) {
  constexpr uint32_t kLow = 0x0000FFFF, kHigh = 0xFFFF0000;
  const RowPairs16 pairs = RowPairs16::of(P, W);
  const int64_t F = P * P * 3;
  for (int64_t pc = 0; pc < gw; ++pc) {
    uint16_t* token = tokens + pc * F;
    for (int64_t iy = 0; iy < P; iy += 2) {
      const int64_t rows = std::min<int64_t>(2, P - iy);
      const uint16_t* at = image + iy * W + pc * P;
      const U32x16 a = pairs.load(at, rows), b = pairs.load(at + plane, rows),
                   c = pairs.load(at + 2 * plane, rows);
      const auto X = reinterpret_cast<__m512i>((a & kLow) | (b << 16));
      const auto Y = reinterpret_cast<__m512i>((c & kLow) | (a & kHigh));
      const auto Z = reinterpret_cast<__m512i>((b >> 16) | (c & kHigh));
      for (int v = 0; v < 3; ++v) {
        const __mmask32 m = piece(3 * P * rows, v);
        if (m == 0) break;
        _mm512_mask_storeu_epi16(token + iy * 3 * P + 32 * v, m,
                                 permute2(permute2(X, kRgb16.xy[v], Y), kRgb16.z[v], Z));
      }
    }
  }
}

// Patchify of 32-bit RGB with patches of 2 to 15 pixels, straight from the
// image into the tokens, in token order: image row iy of a token is the
// interleave of the P pixels of each channel there, 3P elements, which the
// two 32-bit permutes above make out of one vector per channel (they
// interleave 32-bit words, here whole pixels). Masked loads and stores touch
// only the patch's pixels. (With 16-pixel patches, and for unpatchify, the
// AVX2 loops below are the faster.)
TESSARN_TARGET_AVX512 inline __mmask16 piece32(int64_t count, int v) {
  const int64_t n = std::clamp<int64_t>(count - 16 * v, 0, 16);
  return static_cast<__mmask16>((uint32_t{1} << n) - 1);
}

TESSARN_TARGET_AVX512 void patchify_rgb32_avx512(const uint32_t* image, int64_t W, int64_t plane,
                                                 uint32_t* tokens, int64_t gw, int64_t P) {
  const __mmask16 row = piece32(P, 0);
  const int64_t F = P * P * 3;
  for (int64_t pc = 0; pc < gw; ++pc) {
    uint32_t* token = tokens + pc * F;
    for (int64_t iy = 0; iy < P; ++iy) {
      const uint32_t* at = image + iy * W + pc * P;
      const __m512i a = _mm512_maskz_loadu_epi32(row, at);
      const __m512i b = _mm512_maskz_loadu_epi32(row, at + plane);
      const __m512i c = _mm512_maskz_loadu_epi32(row, at + 2 * plane);
      for (int v = 0; v < 3; ++v) {
        const __mmask16 m = piece32(3 * P, v);
        if (m == 0) break;
        _mm512_mask_storeu_epi32(token + iy * 3 * P + 16 * v, m,
                                 permute2(permute2(a, kRgb16.xy[v], b), kRgb16.z[v], c));
      }
    }
  }
}

TESSARN_TARGET_AVX512 int64_t deinterleave_rgb16_avx512(const uint16_t* in, uint16_t* c0,
                                                        uint16_t* c1, uint16_t* c2, int64_t n) {
  constexpr uint32_t kLow = 0x0000FFFF, kHigh = 0xFFFF0000;
  int64_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m512i w0 = _mm512_loadu_si512(in + 3 * x);
    const __m512i w1 = _mm512_loadu_si512(in + 3 * x + 32);
    const __m512i w2 = _mm512_loadu_si512(in + 3 * x + 64);
    U32x16 xyz[3];
    for (int v = 0; v < 3; ++v) {
      xyz[v] = reinterpret_cast<U32x16>(
          permute2(permute2(w0, kRgb16.w01[v], w1), kRgb16.w2[v], w2));
    }
    const U32x16 X = xyz[0], Y = xyz[1], Z = xyz[2];
    _mm512_storeu_si512(c0 + x, reinterpret_cast<__m512i>((X & kLow) | (Y & kHigh)));
    _mm512_storeu_si512(c1 + x, reinterpret_cast<__m512i>((X >> 16) | (Z << 16)));
    _mm512_storeu_si512(c2 + x, reinterpret_cast<__m512i>((Y & kLow) | (Z & kHigh)));
  }
  return x;
}
#pragma GCC diagnostic pop
#endif

#if TESSARN_LAYOUT_CLONES
// Three channels with AVX2, for every element size. Word w = 3k + s of an
// interleaved run is word k of channel s; in vectors of L words (8 of 32
// bits, 4 of 64), lane l of output vector v comes from channel (Lv + l) % 3.
// One permute per channel moves each of its L words to the lane it takes in
// its output vector (a channel's lanes in the three vectors are disjoint),
// and two blends per output vector pick the channels' lanes; the inverse
// blends first and permutes after. 16-bit pixels go in pairs, as 32-bit words
// X = (a0 b0), Y = (c0 a1), Z = (b1 c1) of pixels 2k and 2k + 1, interleaved
// as three channels of words (as with AVX-512). The compiler's code for the
// channel loops left 16-bit images at about 0.4 of the speed of a copy, no
// faster than the baseline instance.

// The blend mask, in 32-bit lanes, of output vector v's lanes from channel s.
constexpr int lanes_from(int L, int v, int s) {
  int mask = 0;
  for (int l = 0; l < L; ++l) {
    if ((L * v + l) % 3 == s) mask |= (L == 8 ? 1 : 3) << (l * (8 / L));
  }
  return mask;
}

// Lane l of channel s's permuted vector holds its word k with 3k + s = l
// (mod L), k = 3 (l - s) mod L (3 is its own inverse modulo 8 and 4); the
// inverse takes word k from lane (3k + s) mod L.
constexpr int word_at(int L, int l, int s, bool inverse) {
  return inverse ? (3 * l + s) % L : ((3 * (l - s)) % L + L) % L;
}

template <int L, int s, bool kInverse>
TESSARN_TARGET_AVX2 inline __m256i permute_words(__m256i x) {
  if constexpr (L == 8) {
    return _mm256_permutevar8x32_epi32(
        x, _mm256_setr_epi32(word_at(8, 0, s, kInverse), word_at(8, 1, s, kInverse),
                             word_at(8, 2, s, kInverse), word_at(8, 3, s, kInverse),
                             word_at(8, 4, s, kInverse), word_at(8, 5, s, kInverse),
                             word_at(8, 6, s, kInverse), word_at(8, 7, s, kInverse)));
  } else {
    constexpr int imm = word_at(4, 0, s, kInverse) | word_at(4, 1, s, kInverse) << 2 |
                        word_at(4, 2, s, kInverse) << 4 | word_at(4, 3, s, kInverse) << 6;
    return _mm256_permute4x64_epi64(x, imm);
  }
}

template <int L, int v>
TESSARN_TARGET_AVX2 inline __m256i pick_channels(__m256i a, __m256i b, __m256i c) {
  return _mm256_blend_epi32(_mm256_blend_epi32(a, b, lanes_from(L, v, 1)), c,
                            lanes_from(L, v, 2));
}

template <int L, int s>
TESSARN_TARGET_AVX2 inline __m256i pick_lanes(const __m256i* in) {
  return _mm256_blend_epi32(_mm256_blend_epi32(in[0], in[1], lanes_from(L, 1, s)), in[2],
                            lanes_from(L, 2, s));
}

// Swaps the 16-bit halves of each 32-bit word.
TESSARN_TARGET_AVX2 inline __m256i swap_halves(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12,
                                                 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15,
                                                 12, 13));
}

// Pixels of three channels (one vector each) -> 3 vectors of interleaved
// elements, and back. T is the element's unsigned integer type.
template <typename T>
TESSARN_TARGET_AVX2 inline void interleave_avx2(__m256i a, __m256i b, __m256i c, __m256i* out) {
  constexpr int L = sizeof(T) == 8 ? 4 : 8;
  if constexpr (sizeof(T) == 2) {
    const __m256i ba = swap_halves(b);  // words (b1 b0)
    const __m256i X = _mm256_blend_epi16(a, ba, 0xAA);
    const __m256i Y = _mm256_blend_epi16(c, a, 0xAA);
    const __m256i Z = _mm256_blend_epi16(ba, c, 0xAA);
    a = X, b = Y, c = Z;
  }
  a = permute_words<L, 0, false>(a);
  b = permute_words<L, 1, false>(b);
  c = permute_words<L, 2, false>(c);
  out[0] = pick_channels<L, 0>(a, b, c);
  out[1] = pick_channels<L, 1>(a, b, c);
  out[2] = pick_channels<L, 2>(a, b, c);
}

template <typename T>
TESSARN_TARGET_AVX2 inline void deinterleave_avx2(const __m256i* in, __m256i* channels) {
  constexpr int L = sizeof(T) == 8 ? 4 : 8;
  const __m256i a = permute_words<L, 0, true>(pick_lanes<L, 0>(in));
  const __m256i b = permute_words<L, 1, true>(pick_lanes<L, 1>(in));
  const __m256i c = permute_words<L, 2, true>(pick_lanes<L, 2>(in));
  if constexpr (sizeof(T) == 2) {  // a, b, c are X, Y, Z
    channels[0] = _mm256_blend_epi16(a, b, 0xAA);
    channels[1] = swap_halves(_mm256_blend_epi16(c, a, 0xAA));
    channels[2] = _mm256_blend_epi16(b, c, 0xAA);
  } else {
    channels[0] = a, channels[1] = b, channels[2] = c;
  }
}

TESSARN_TARGET_AVX2 inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
TESSARN_TARGET_AVX2 inline void store256(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// n pixels of three channel rows, interleaved a vector of pixels at a time,
// and back; each returns how many pixels it moved (a multiple of V).
template <typename T>
TESSARN_TARGET_AVX2 int64_t interleave_rgb_avx2(const T* c0, const T* c1, const T* c2, T* out,
                                                int64_t n) {
  constexpr int64_t V = 32 / sizeof(T);
  int64_t x = 0;
  for (; x + V <= n; x += V) {
    __m256i v[3];
    interleave_avx2<T>(load256(c0 + x), load256(c1 + x), load256(c2 + x), v);
    store256(out + 3 * x, v[0]);
    store256(out + 3 * x + V, v[1]);
    store256(out + 3 * x + 2 * V, v[2]);
  }
  return x;
}

template <typename T>
TESSARN_TARGET_AVX2 int64_t deinterleave_rgb_avx2(const T* in, T* c0, T* c1, T* c2, int64_t n) {
  constexpr int64_t V = 32 / sizeof(T);
  int64_t x = 0;
  for (; x + V <= n; x += V) {
    const __m256i v[3] = {load256(in + 3 * x), load256(in + 3 * x + V),
                          load256(in + 3 * x + 2 * V)};
    __m256i c[3];
    deinterleave_avx2<T>(v, c);
    store256(c0 + x, c[0]);
    store256(c1 + x, c[1]);
    store256(c2 + x, c[2]);
  }
  return x;
}

// Masked loads of the first `count` elements (count * sizeof(T) a multiple of
// 4 bytes) and stores of the first `count` elements, for the pieces at the
// edges of a patch row, where a whole vector would reach past it.
template <typename T>
TESSARN_TARGET_AVX2 inline __m256i load_first(const T* p, int64_t count) {
  if (count >= 32 / static_cast<int64_t>(sizeof(T))) return load256(p);
  const int64_t words = count * static_cast<int64_t>(sizeof(T)) / 4;
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(words)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

template <typename T>
TESSARN_TARGET_AVX2 inline void store_first(T* p, __m256i v, int64_t count) {
  if (count >= 32 / static_cast<int64_t>(sizeof(T))) return store256(p, v);
  char* d = reinterpret_cast<char*>(p);
  int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  __m128i x = _mm256_castsi256_si128(v);
  if (bytes >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
    x = _mm256_extracti128_si256(v, 1);
    d += 16, bytes -= 16;
  }
  if (bytes >= 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), x);
    x = _mm_srli_si128(x, 8);
    d += 8, bytes -= 8;
  }
  if (bytes >= 4) {
    _mm_storeu_si32(d, x);
    x = _mm_srli_si128(x, 4);
    d += 4, bytes -= 4;
  }
  if (bytes >= 2) _mm_storeu_si16(d, x);
}

// A patch's P pixels of one image row in kPieces vectors of V pixels: pieces
// at 0, V, ... and the last at P - V, overlapping the one before when P is no
// multiple of V (it moves the same elements again). With V / 2 <= P < V one
// piece moves V pixels, of which the first P are the patch's; the loops below
// say where the others land.
template <typename T, int kPieces>
struct RgbPieces {
  static constexpr int64_t V = 32 / sizeof(T);

  // Image row piece -> the token's 3P elements of that row.
  TESSARN_TARGET_AVX2 static inline void to_tokens(const T* px, int64_t plane, T* out,
                                                   int64_t last) {
#pragma GCC unroll 4
    for (int k = 0; k < kPieces; ++k) {
      const int64_t x = k + 1 < kPieces ? k * V : last;
      __m256i v[3];
      interleave_avx2<T>(load256(px + x), load256(px + x + plane), load256(px + x + 2 * plane),
                         v);
      store256(out + 3 * x, v[0]);
      store256(out + 3 * x + V, v[1]);
      store256(out + 3 * x + 2 * V, v[2]);
    }
  }

  TESSARN_TARGET_AVX2 static inline void from_tokens(const T* in, T* px, int64_t plane,
                                                     int64_t last) {
#pragma GCC unroll 4
    for (int k = 0; k < kPieces; ++k) {
      const int64_t x = k + 1 < kPieces ? k * V : last;
      const __m256i v[3] = {load256(in + 3 * x), load256(in + 3 * x + V),
                            load256(in + 3 * x + 2 * V)};
      __m256i c[3];
      deinterleave_avx2<T>(v, c);
      store256(px + x, c[0]);
      store256(px + x + plane, c[1]);
      store256(px + x + 2 * plane, c[2]);
    }
  }
};

// One piece of V > P pixels that must not reach past the first `pixels` of
// the image rows or the first `elements` of the token row.
template <typename T>
TESSARN_TARGET_AVX2 void to_tokens_edge(const T* px, int64_t plane, T* out, int64_t pixels,
                                        int64_t elements) {
  constexpr int64_t V = 32 / sizeof(T);
  __m256i v[3];
  interleave_avx2<T>(load_first(px, pixels), load_first(px + plane, pixels),
                     load_first(px + 2 * plane, pixels), v);
  for (int j = 0; j < 3; ++j) store_first(out + j * V, v[j], elements - j * V);
}

template <typename T>
TESSARN_TARGET_AVX2 void from_tokens_edge(const T* in, T* px, int64_t plane, int64_t pixels,
                                          int64_t elements) {
  constexpr int64_t V = 32 / sizeof(T);
  const __m256i v[3] = {load_first(in, elements), load_first(in + V, elements - V),
                        load_first(in + 2 * V, elements - 2 * V)};
  __m256i c[3];
  deinterleave_avx2<T>(v, c);
  for (int j = 0; j < 3; ++j) store_first(px + j * plane, c[j], pixels);
}

// Both loops go through a patch row image row by image row: row iy of every
// token in turn, so the image side streams in order and the token side is gw
// runs of 3P elements, one per token, each 3P past the token's run of the
// previous pass. The hardware prefetchers follow the image's few streams but
// not the gw token-side ones (24 at 384 pixels), whose lines then arrive one
// miss at a time; so each token's run of the next pass is prefetched a pass
// ahead (it lies inside the token, iy + 1 < P). Against the same loops
// without the prefetch, or token by token for unpatchify (tokens in order,
// but 3P image-row streams), one thread, AMD EPYC (AVX2), in rotation with a
// copy of the same bytes: 1.1 to 1.6x as fast in 32 and 64 bits, up to 1.3x
// in 16 bits for batches of 16. Patchify of patches narrower than a vector
// (16-bit P14) goes without the prefetch, which made it slower there.
//
// With P < V a piece moves V - P spare pixels past the patch's own, and the
// loops are ordered so that whatever lands past a token's own elements or
// pixels is written again, with the right values, later in the same patch
// row: patchify stores 3(V - P) spare elements at the start of the token's
// next row, which the next pass writes, and the last token of a pass reads
// V - P pixels of the next image row; unpatchify stores V - P spare pixels
// in the next token's columns, the last token's in the first columns of the
// next image row, and reads 3(V - P) elements of the token's next row. On
// the last pass the last token keeps to its own pixels and elements, past
// which lie the next patch row (another thread's) or the end of the tensor;
// so do patchify's other tokens there, whose next rows are written already.
TESSARN_TARGET_AVX2 inline void prefetch_lines(const void* p, int64_t bytes) {
  const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const auto last = (reinterpret_cast<uintptr_t>(p) + bytes - 1) & ~uintptr_t{63};
  for (uintptr_t line = first; line <= last; line += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
  }
}

// Patchify of one patch row of RGB. (Writing the tokens in order, a token at
// a time, was no faster with 16-bit elements and slower with wider ones, also
// with a prefetch of the next token's pixels; two image rows of a token at a
// time were slower.) Each kind of pass has a loop of its own, so that the
// common ones hold no call: a call clobbers the vector registers, and the
// interleave then reloads its constants on every token.
template <typename T, int kPieces>
TESSARN_TARGET_AVX2 void patchify_rgb_avx2(const T* image, int64_t W, int64_t plane, T* tokens,
                                           int64_t gw, int64_t P) {
  constexpr int64_t V = RgbPieces<T, kPieces>::V;
  const int64_t F = 3 * P * P, run = 3 * P, last = std::max<int64_t>(P - V, 0);
  const int64_t run_bytes = run * static_cast<int64_t>(sizeof(T));
  const bool spare = P < V;
  for (int64_t iy = 0; iy < P; ++iy) {
    const T* px = image + iy * W;
    T* out = tokens + iy * run;
    const bool last_pass = iy == P - 1;
    if (spare && last_pass) {
      // The next token's first row is written already, and past the last
      // token's pixels may be the end of the image.
      for (int64_t pc = 0; pc + 1 < gw; ++pc, px += P, out += F) {
        to_tokens_edge(px, plane, out, V, run);
      }
      to_tokens_edge(px, plane, out, P, run);
    } else if (!spare && !last_pass) {
      for (int64_t pc = 0; pc < gw; ++pc, px += P, out += F) {
        prefetch_lines(out + run, run_bytes);
        RgbPieces<T, kPieces>::to_tokens(px, plane, out, last);
      }
    } else {
      for (int64_t pc = 0; pc < gw; ++pc, px += P, out += F) {
        RgbPieces<T, kPieces>::to_tokens(px, plane, out, last);
      }
    }
  }
}

// Unpatchify of one patch row of RGB.
template <typename T, int kPieces>
TESSARN_TARGET_AVX2 void unpatchify_rgb_avx2(const T* tokens, T* image, int64_t W,
                                             int64_t plane, int64_t gw, int64_t P) {
  constexpr int64_t V = RgbPieces<T, kPieces>::V;
  const int64_t F = 3 * P * P, run = 3 * P, last = std::max<int64_t>(P - V, 0);
  const int64_t run_bytes = run * static_cast<int64_t>(sizeof(T));
  for (int64_t iy = 0; iy < P; ++iy) {
    const T* in = tokens + iy * run;
    T* px = image + iy * W;
    if (iy + 1 < P) {
      for (int64_t pc = 0; pc < gw; ++pc, in += F, px += P) {
        prefetch_lines(in + run, run_bytes);
        RgbPieces<T, kPieces>::from_tokens(in, px, plane, last);
      }
    } else if (P < V) {
      // Past the last token's pixels is the next patch row, and past its
      // elements may be the end of the tokens.
      for (int64_t pc = 0; pc + 1 < gw; ++pc, in += F, px += P) {
        RgbPieces<T, kPieces>::from_tokens(in, px, plane, last);
      }
      from_tokens_edge(in, px, plane, P, run);
    } else {
      for (int64_t pc = 0; pc < gw; ++pc, in += F, px += P) {
        RgbPieces<T, kPieces>::from_tokens(in, px, plane, last);
      }
    }
  }
}

// Moves one patch row of RGB with the loops above, if they take its patch
// size: a piece of V pixels for every P >= V / 2 up to 4V (P * sizeof(T) a
// multiple of 4 bytes below V, for the masked loads). Returns false if not.
template <bool kToTokens, typename T>
TESSARN_TARGET_AVX2 bool move_rgb_patch_row_avx2(const T* src, T* dst, int64_t W, int64_t plane,
                                                 int64_t gw, int64_t P) {
  constexpr int64_t V = 32 / sizeof(T);
  if (2 * P < V || (P < V && P * static_cast<int64_t>(sizeof(T)) % 4 != 0)) return false;
  auto go = [&](auto pieces) {
    constexpr int kPieces = decltype(pieces)::value;
    if constexpr (kToTokens) {
      patchify_rgb_avx2<T, kPieces>(src, W, plane, dst, gw, P);
    } else {
      unpatchify_rgb_avx2<T, kPieces>(src, dst, W, plane, gw, P);
    }
    return true;
  };
  switch ((P + V - 1) / V) {
    case 1: return go(std::integral_constant<int, 1>{});
    case 2: return go(std::integral_constant<int, 2>{});
    case 3: return go(std::integral_constant<int, 3>{});
    case 4: return go(std::integral_constant<int, 4>{});
  }
  return false;
}
#endif

// Channel interleave of n pixels: out[x * C + ch] = in[ch * plane + x]. Kc is
// the channel count a loop is written for, 0 for any: with 3 (RGB) the stores
// have a fixed stride of 3, which the compiler turns into permutes; with 1 it
// is a plain copy. A loop over a runtime C is left scalar.
template <Isa kIsa, typename T, int Kc>
C10_ALWAYS_INLINE void interleave(const T* __restrict in, int64_t plane, T* __restrict out,
                                  int64_t n, int64_t C) {
  if constexpr (Kc == 1) {
    for (int64_t x = 0; x < n; ++x) out[x] = in[x];
  } else if constexpr (Kc == 3) {
    const T* __restrict c0 = in;
    const T* __restrict c1 = in + plane;
    const T* __restrict c2 = in + 2 * plane;
    int64_t x = 0;
#if TESSARN_LAYOUT_CLONES
    if constexpr (kIsa == Isa::kAvx512 && sizeof(T) == 2) {
      x = interleave_rgb16_avx512(c0, c1, c2, out, n);
    }
    if constexpr (kIsa == Isa::kAvx2) x = interleave_rgb_avx2(c0, c1, c2, out, n);
#endif
    for (; x < n; ++x) {
      out[3 * x] = c0[x];
      out[3 * x + 1] = c1[x];
      out[3 * x + 2] = c2[x];
    }
  } else {
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t x = 0; x < n; ++x) out[x * C + ch] = in[ch * plane + x];
  }
}

// The inverse: out[ch * plane + x] = in[x * C + ch].
template <Isa kIsa, typename T, int Kc>
C10_ALWAYS_INLINE void deinterleave(const T* __restrict in, T* __restrict out, int64_t plane,
                                    int64_t n, int64_t C) {
  if constexpr (Kc == 1) {
    for (int64_t x = 0; x < n; ++x) out[x] = in[x];
  } else if constexpr (Kc == 3) {
    T* __restrict c0 = out;
    T* __restrict c1 = out + plane;
    T* __restrict c2 = out + 2 * plane;
    int64_t x = 0;
#if TESSARN_LAYOUT_CLONES
    if constexpr (kIsa == Isa::kAvx512 && sizeof(T) == 2) {
      x = deinterleave_rgb16_avx512(in, c0, c1, c2, n);
    }
    if constexpr (kIsa == Isa::kAvx2) x = deinterleave_rgb_avx2(in, c0, c1, c2, n);
#endif
    for (; x < n; ++x) {
      c0[x] = in[3 * x];
      c1[x] = in[3 * x + 1];
      c2[x] = in[3 * x + 2];
    }
  } else {
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t x = 0; x < n; ++x) out[ch * plane + x] = in[x * C + ch];
  }
}

// Both layouts of a patch row (row pr of the patch grid of image b) are
// compact: C planes of P image rows in the image, tokens pr * gw .. pr * gw +
// gw - 1 in the tokens. The loops take one patch row at a time, so that each
// side streams through a block of a few tens of kilobytes, which stays in
// cache until it is complete.
//
// Image row iy of a patch row is the iy-th run of P * C features of each of
// its tokens. The row is interleaved into a buffer in the L1 cache by one
// vector loop over its gw * P pixels (a loop per token, over 14 or 16 pixels,
// spends much of its time in the vector loop's prologue and tail), and each
// token's run is then one short copy; unpatchify does the same backwards.
constexpr int64_t kRowBufferBytes = 16 << 10;

template <typename T, int Kc, bool kToTokens>
struct PatchRows {
  // Other than RGB, the compiler's AVX2 code for these loops was no faster
  // than its baseline code (one, two and four channels), and up to a fifth
  // slower (patchify of one or two channels in 16 and 32 bits).
  static constexpr bool kAvx2 = Kc == 3;

  // Patch rows [begin, end) of the batch, from the image to the tokens when
  // kToTokens, else back.
  template <Isa kIsa>
  static C10_ALWAYS_INLINE void run(const T* src, T* dst, PatchGeometry g, int64_t begin,
                                    int64_t end) {
    constexpr int64_t kBufferElems = kRowBufferBytes / sizeof(T);
    alignas(64) T buffer[kBufferElems];
    const int64_t P = g.P, plane = g.H * g.W, run_len = P * g.C;
    const int64_t run_bytes = run_len * static_cast<int64_t>(sizeof(T));
    const int64_t per_pass = kBufferElems / run_len;  // tokens per pass through the buffer
    for (int64_t r = begin; r < end; ++r) {
      const int64_t b = r / g.gh, pr = r % g.gh;
      const int64_t image0 = (b * g.C * g.H + pr * P) * g.W;  // channel 0, first row
      const int64_t tokens0 = (b * g.N + pr * g.gw) * g.F;     // first token
#if TESSARN_LAYOUT_CLONES
      if constexpr (kIsa == Isa::kAvx512 && kToTokens && Kc == 3 && sizeof(T) == 4) {
        if (P >= 2 && P < 16) {
          patchify_rgb32_avx512(reinterpret_cast<const uint32_t*>(src + image0), g.W, plane,
                                reinterpret_cast<uint32_t*>(dst + tokens0), g.gw, P);
          continue;
        }
      }
      if constexpr (kIsa >= Isa::kAvx2 && Kc == 3) {
        if (move_rgb_patch_row_avx2<kToTokens>(src + (kToTokens ? image0 : tokens0),
                                               dst + (kToTokens ? tokens0 : image0), g.W, plane,
                                               g.gw, P)) {
          continue;
        }
      }
#endif
      for (int64_t iy = 0; iy < P; ++iy) {
        const T* from = src + (kToTokens ? image0 + iy * g.W : tokens0 + iy * run_len);
        T* to = dst + (kToTokens ? tokens0 + iy * run_len : image0 + iy * g.W);
        if (P == 1) {
          // The runs of the row follow one another in the tokens.
          if constexpr (kToTokens) {
            interleave<kIsa, T, Kc>(from, plane, to, g.gw, g.C);
          } else {
            deinterleave<kIsa, T, Kc>(from, to, plane, g.gw, g.C);
          }
        } else if (per_pass == 0) {
          // A run longer than the buffer (many channels): token by token.
          for (int64_t pc = 0; pc < g.gw; ++pc) {
            if constexpr (kToTokens) {
              interleave<kIsa, T, Kc>(from + pc * P, plane, to + pc * g.F, P, g.C);
            } else {
              deinterleave<kIsa, T, Kc>(from + pc * g.F, to + pc * P, plane, P, g.C);
            }
          }
        } else {
          for (int64_t pc0 = 0; pc0 < g.gw; pc0 += per_pass) {
            const int64_t k = std::min(per_pass, g.gw - pc0);
            if constexpr (kToTokens) {
              interleave<kIsa, T, Kc>(from + pc0 * P, plane, buffer, k * P, g.C);
              for (int64_t j = 0; j < k; ++j)
                copy_run(to + (pc0 + j) * g.F, buffer + j * run_len, run_bytes);
            } else {
              for (int64_t j = 0; j < k; ++j)
                copy_run(buffer + j * run_len, from + (pc0 + j) * g.F, run_bytes);
              deinterleave<kIsa, T, Kc>(buffer, to + pc0 * P, plane, k * P, g.C);
            }
          }
        }
      }
    }
  }
};

// 16-bit RGB patchify writes each token whole instead: the patch row's P image
// rows are interleaved into a larger buffer, then each token's P runs are
// copied one after another, so that the stores go through the tokens in
// order. With 16-bit elements a run is 84 or 96 bytes (P 14 or 16), under two
// cache lines, and writing tokens in order is a tenth to a fifth faster for
// batches of 224- and 384-pixel images; with wider elements it is not.
constexpr int64_t kPatchRowBufferBytes = 32 << 10;

template <typename T>
struct TokenOrderPatchify {
  // Patch rows [begin, end) of RGB images; needs P > 1 and a token that fits
  // the buffer.
  template <Isa kIsa>
  static C10_ALWAYS_INLINE void run(const T* src, T* dst, PatchGeometry g, int64_t begin,
                                    int64_t end) {
    constexpr int64_t kBufferElems = kPatchRowBufferBytes / sizeof(T);
    alignas(64) T buffer[kBufferElems];
    const int64_t P = g.P, plane = g.H * g.W, run_len = P * g.C;
    const int64_t run_bytes = run_len * static_cast<int64_t>(sizeof(T));
    const int64_t per_pass = std::min(g.gw, kBufferElems / g.F);  // whole tokens
    for (int64_t r = begin; r < end; ++r) {
      const int64_t b = r / g.gh, pr = r % g.gh;
      const T* image = src + (b * g.C * g.H + pr * P) * g.W;  // channel 0, first row
      T* tokens = dst + (b * g.N + pr * g.gw) * g.F;         // first token
#if TESSARN_LAYOUT_CLONES
      if constexpr (kIsa >= Isa::kAvx2) {
        const bool avx512_loop = kIsa == Isa::kAvx512 && P == 16;
        if (!avx512_loop && move_rgb_patch_row_avx2<true>(image, tokens, g.W, plane, g.gw, P)) {
          continue;
        }
      }
      if constexpr (kIsa == Isa::kAvx512) {
        if (P <= 16) {
          patchify_rgb16_small_avx512(reinterpret_cast<const uint16_t*>(image), g.W, plane,
                                      reinterpret_cast<uint16_t*>(tokens), g.gw, P);
          continue;
        }
      }
#endif
      for (int64_t pc0 = 0; pc0 < g.gw; pc0 += per_pass) {
        const int64_t k = std::min(per_pass, g.gw - pc0);
        const int64_t row_len = k * run_len;  // image row iy of the k tokens: buffer + iy * row_len
        for (int64_t iy = 0; iy < P; ++iy)
          interleave<kIsa, T, 3>(image + iy * g.W + pc0 * P, plane, buffer + iy * row_len, k * P,
                                 g.C);
        for (int64_t j = 0; j < k; ++j)
          for (int64_t iy = 0; iy < P; ++iy)
            copy_run(tokens + (pc0 + j) * g.F + iy * run_len, buffer + iy * row_len + j * run_len,
                     run_bytes);
      }
    }
  }
};

// Moves the patches of B images between `src` and `dst`, both contiguous:
// from the image to the tokens when kToTokens, else back.
template <bool kToTokens>
void move_patches(const Tensor& src, Tensor& dst, const PatchGeometry& g, int64_t B) {
  if (dst.numel() == 0) return;  // nothing to move (and no data to point at)
  with_bits_of(src, [&](auto zero) {
    using T = decltype(zero);
    const T* s = static_cast<const T*>(src.const_data_ptr());
    T* d = static_cast<T*>(dst.data_ptr());
    const bool token_order = kToTokens && sizeof(T) == 2 && g.C == 3 && g.P > 1 &&
                             g.F <= kPatchRowBufferBytes / static_cast<int64_t>(sizeof(T));
    at::parallel_for(0, B * g.gh, 0, [&](int64_t begin, int64_t end) {
      if constexpr (kToTokens && sizeof(T) == 2) {
        if (token_order) return run_widest<TokenOrderPatchify<T>>(s, d, g, begin, end);
      }
      if (g.C == 3) {
        run_widest<PatchRows<T, 3, kToTokens>>(s, d, g, begin, end);
      } else if (g.C == 1) {
        run_widest<PatchRows<T, 1, kToTokens>>(s, d, g, begin, end);
      } else {
        run_widest<PatchRows<T, 0, kToTokens>>(s, d, g, begin, end);
      }
    });
  });
}

// Token i (flat over the batch) of the output is token order[i mod N] of the
// same sequence of the input; inverse: the other way round.
struct ScanTokens {
  template <Isa>
  static C10_ALWAYS_INLINE void run(const char* src, char* dst, const int64_t* order, int64_t N,
                                    int64_t token_bytes, bool inverse, int64_t begin,
                                    int64_t end) {
    int64_t b = begin / N, t = begin % N;
    for (int64_t i = begin; i < end; ++i) {
      const int64_t s = b * N + order[t];
      const int64_t from = inverse ? i : s;
      const int64_t to = inverse ? s : i;
      copy_run(dst + to * token_bytes, src + from * token_bytes, token_bytes);
      if (++t == N) {
        t = 0;
        ++b;
      }
    }
  }
};

// The grid index of every scan position. With 32-bit positions the plan's
// divisions are multiplications (FastDivmod), a few times cheaper than the
// hardware's: for a 64 x 64 grid that is a few percent of the whole call.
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
  const Tensor image = image_in.contiguous();
  const int64_t B = image.size(0);
  const auto g = PatchGeometry::of_image(image.size(1), image.size(2), image.size(3), p);
  Tensor out = at::empty({B, g.N, g.F}, image.options());
  move_patches<true>(image, out, g, B);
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
  at::parallel_for(0, B * N, 0, [&](int64_t begin, int64_t end) {
    run_widest<ScanTokens>(src, dst, order.data(), N, token_bytes, inverse, begin, end);
  });
  return out;
}

}  // namespace tessarn_vision
