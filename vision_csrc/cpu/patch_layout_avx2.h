// The AVX2 loops of the RGB patch layouts (patchify and unpatchify of one
// patch row, every element size), which the AVX-512 instance runs too. Part of
// the layout loops' translation unit (see isa_dispatch.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "vision_csrc/cpu/isa_dispatch.h"

#if TESSARN_LAYOUT_CLONES
#include <immintrin.h>
#endif

namespace tessarn_vision {
namespace {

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

}  // namespace
}  // namespace tessarn_vision
