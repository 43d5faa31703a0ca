// The AVX-512 loops of the RGB patch layouts: 16-bit interleaves through
// 32-bit permutes, and patchify straight into the tokens for the patch sizes
// the AVX2 loops do not take or are slower at. Part of the layout loops'
// translation unit (see isa_dispatch.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "vision_csrc/cpu/isa_dispatch.h"

#if TESSARN_LAYOUT_CLONES
#include <immintrin.h>
#endif

namespace tessarn_vision {
namespace {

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

}  // namespace
}  // namespace tessarn_vision
