// The CPU loops of the layout changes. patchify_layout, unpatchify and
// scan_reorder only move bits. Their loops copy elements as unsigned integers
// of the element's size: no value goes through a float conversion (which
// could quieten a NaN), and one instance serves every dtype of that size.
// Built without OpenMP, so every parallel_for runs its whole range on the
// calling thread.
#include "vision_csrc/cpu/layout_loops.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vision_csrc/cpu/isa_dispatch.h"
#include "vision_csrc/cpu/patch_layout_avx2.h"
#include "vision_csrc/cpu/patch_layout_avx512.h"

namespace tessarn_vision {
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
  // Other than RGB, the compiler's AVX2 code for these loops measured no
  // faster than its baseline code, and slower for some (docs/performance.md).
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
// cache lines, and writing tokens in order measured faster for batches of
// 224- and 384-pixel images; with wider elements it did not
// (docs/performance.md).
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

// Patchify of an image in NHWC rows (vision_csrc/patch_source.h), read where
// it lies: image row iy of token (pr, pc) is the P*C elements from pixel pc*P
// of image row pr*P + iy, one run, so the move is a copy of runs, whatever
// the element type (bytes here). The tokens are written in order, each one's
// P runs from P image rows; with one-pixel patches a patch row's tokens are
// its image row's pixels, one run.
struct NhwcPatchify {
  template <Isa>
  static C10_ALWAYS_INLINE void run(NhwcPatchRows g, int64_t begin, int64_t end) {
    const int64_t token_bytes = g.P * g.run_bytes;
    for (int64_t r = begin; r < end; ++r) {
      const int64_t b = r / g.gh, pr = r % g.gh;
      const char* rows = g.image + b * g.batch_stride + pr * g.P * g.row_stride;
      char* out = g.tokens + r * g.gw * token_bytes;
      if (g.P == 1) {
        copy_run(out, rows, g.gw * g.run_bytes);
        continue;
      }
      for (int64_t pc = 0; pc < g.gw; ++pc, out += token_bytes) {
        const char* from = rows + pc * g.run_bytes;
        for (int64_t iy = 0; iy < g.P; ++iy)
          copy_run(out + iy * g.run_bytes, from + iy * g.row_stride, g.run_bytes);
      }
    }
  }
};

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

}  // namespace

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
template void move_patches<true>(const Tensor&, Tensor&, const PatchGeometry&, int64_t);
template void move_patches<false>(const Tensor&, Tensor&, const PatchGeometry&, int64_t);

void move_nhwc_patches(const NhwcPatchRows& rows, int64_t B) {
  at::parallel_for(0, B * rows.gh, 0, [&](int64_t begin, int64_t end) {
    run_widest<NhwcPatchify>(rows, begin, end);
  });
}

void reorder_tokens(const char* src, char* dst, const int64_t* order, int64_t B, int64_t N,
                    int64_t token_bytes, bool inverse) {
  at::parallel_for(0, B * N, 0, [&](int64_t begin, int64_t end) {
    run_widest<ScanTokens>(src, dst, order, N, token_bytes, inverse, begin, end);
  });
}

}  // namespace tessarn_vision
