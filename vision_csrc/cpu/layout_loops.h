// The CPU loops of the layout changes (patchify_layout, unpatchify,
// scan_reorder), each compiled for baseline x86-64, AVX2 and AVX-512 and run
// with the widest instance the CPU has. The CPU implementations in
// vision_csrc/ops_cpu.cpp check and allocate, then call these.
#pragma once

#include <cstdint>

#include "vision_csrc/ops.h"
#include "vision_csrc/patch_layout.h"

namespace tessarn_vision {

// Moves the patches of B images between `src` and `dst`, both contiguous:
// from the image to the tokens when kToTokens, else back.
template <bool kToTokens>
void move_patches(const Tensor& src, Tensor& dst, const PatchGeometry& g, int64_t B);

// An image in NHWC rows (vision_csrc/patch_source.h) cut into patch tokens,
// read where it lies: every image row of a token is one run of P*C elements.
// Offsets and sizes in bytes, whatever the element type.
struct NhwcPatchRows {
  const char* image;     // pixel (0, 0) of image 0
  char* tokens;          // contiguous [B, gh*gw, P*P*C]
  int64_t batch_stride;  // from one image to the next
  int64_t row_stride;    // from one image row to the next
  int64_t run_bytes;     // a token's image row: P*C elements
  int64_t gh, gw, P;
};

// Moves the patches of B images as `rows` describes them.
void move_nhwc_patches(const NhwcPatchRows& rows, int64_t B);

// Tokens of token_bytes bytes each, B sequences of N: token i (flat over the
// batch) of dst is token order[i mod N] of the same sequence of src; inverse:
// the other way round.
void reorder_tokens(const char* src, char* dst, const int64_t* order, int64_t B, int64_t N,
                    int64_t token_bytes, bool inverse);

}  // namespace tessarn_vision
