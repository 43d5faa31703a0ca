// Index arithmetic of the patch layouts, shared by the CPU loops and the CUDA
// kernels. A patch token n = pr * gw + pc holds its P x P x C values with the
// channel fastest: feature f = (iy * P + ix) * C + ch is channel ch of pixel
// (pr * P + iy, pc * P + ix) of the image.
//
// The geometry is written once over an index type I and a divisor type Div:
// the CPU loops use int64_t with plain division (PatchGeometry); the kernels
// use uint32_t or uint64_t with divisors prepared on the host
// (tessarn::device::FastDivmod), since a division by a runtime size would
// dominate their cost.
#pragma once

#include <c10/macros/Macros.h>
#include <cstdint>

#include "common/fast_divmod.h"

namespace tessarn_vision {

// Division by a runtime divisor with the interface of FastDivmod: what the
// CPU loops use, since a CPU divides in hardware and divides once per run.
template <typename I>
class PlainDivmod {
 public:
  PlainDivmod() = default;
  explicit PlainDivmod(int64_t d) : divisor_(static_cast<I>(d)) {}
  C10_HOST_DEVICE I divisor() const { return divisor_; }
  C10_HOST_DEVICE I div(I n) const { return n / divisor_; }
  C10_HOST_DEVICE tessarn::device::DivMod<I> divmod(I n) const {
    return {n / divisor_, n % divisor_};
  }

 private:
  I divisor_ = 1;
};

// One element of the layout change, named by its place in both layouts.
template <typename I>
struct BasicPatchElement {
  I b, ch, pr, pc, iy, ix;
};

// Geometry of one conversion: C channels, an H x W image cut into P x P patches
// on a gh x gw grid; N tokens of F features.
template <typename I, typename Div>
struct BasicPatchGeometry {
  I C, H, W, P, gh, gw, N, F;
  Div by_C, by_H, by_W, by_P, by_gw, by_N, by_F;

  // The image unpatchify builds: exactly gh x gw patches.
  static BasicPatchGeometry of(int64_t C, int64_t gh, int64_t gw, int64_t P) {
    return make(C, gh * P, gw * P, P, gh, gw);
  }

  // An H x W image cut into whole patches. Image offsets use the image's own
  // H and W: an image whose sides are not multiples of P is read as cropped
  // to its whole patches, not as if its rows were shorter.
  static BasicPatchGeometry of_image(int64_t C, int64_t H, int64_t W, int64_t P) {
    return make(C, H, W, P, H / P, W / P);
  }

  // Flat offset in the contiguous [B, C, H, W] image.
  C10_HOST_DEVICE I image_offset(const BasicPatchElement<I>& e) const {
    return ((e.b * C + e.ch) * H + e.pr * P + e.iy) * W + e.pc * P + e.ix;
  }

  // Flat offset in the contiguous [B, N, F] tokens.
  C10_HOST_DEVICE I token_offset(const BasicPatchElement<I>& e) const {
    return (e.b * N + e.pr * gw + e.pc) * F + (e.iy * P + e.ix) * C + e.ch;
  }

  // The element at a flat token offset.
  C10_HOST_DEVICE BasicPatchElement<I> at_token_offset(I idx) const {
    const auto [r, f] = by_F.divmod(idx);
    const auto [b, t] = by_N.divmod(r);
    const auto [pix, ch] = by_C.divmod(f);
    const auto [pr, pc] = by_gw.divmod(t);
    const auto [iy, ix] = by_P.divmod(pix);
    return BasicPatchElement<I>{b, ch, pr, pc, iy, ix};
  }

  // The element at a flat image offset.
  C10_HOST_DEVICE BasicPatchElement<I> at_image_offset(I idx) const {
    const auto [r, x] = by_W.divmod(idx);
    const auto [bc, y] = by_H.divmod(r);
    const auto [b, ch] = by_C.divmod(bc);
    const auto [pr, iy] = by_P.divmod(y);
    const auto [pc, ix] = by_P.divmod(x);
    return BasicPatchElement<I>{b, ch, pr, pc, iy, ix};
  }

 private:
  // A size of 0 (an empty grid, which no kernel is launched for) gets a
  // divisor of 1 so that every divisor type can be built.
  static Div divisor(int64_t d) { return Div(d > 0 ? d : 1); }

  static BasicPatchGeometry make(int64_t C, int64_t H, int64_t W, int64_t P, int64_t gh,
                                 int64_t gw) {
    const int64_t N = gh * gw, F = P * P * C;
    return BasicPatchGeometry{static_cast<I>(C),  static_cast<I>(H),  static_cast<I>(W),
                              static_cast<I>(P),  static_cast<I>(gh), static_cast<I>(gw),
                              static_cast<I>(N),  static_cast<I>(F),  divisor(C),
                              divisor(H),         divisor(W),         divisor(P),
                              divisor(gw),        divisor(N),         divisor(F)};
  }
};

// Patchify of an image in NHWC rows (vision_csrc/patch_source.h), read by its
// batch and row strides: image row iy of token (pr, pc) is the run of
// R = P * C elements from pixel pc * P of image row pr * P + iy, so feature
// f = iy * R + q of the token is element q of that run, and a token offset
// needs four divisions instead of the contiguous image's five.
template <typename I, typename Div>
struct BasicNhwcPatchGeometry {
  I P, R, batch_stride, row_stride;  // strides in elements
  Div by_R, by_gw, by_N, by_F;

  // The image offset of the element at a flat token offset.
  C10_HOST_DEVICE I image_offset_at_token_offset(I idx) const {
    const auto [r, f] = by_F.divmod(idx);
    const auto [b, t] = by_N.divmod(r);
    const auto [pr, pc] = by_gw.divmod(t);
    const auto [iy, q] = by_R.divmod(f);
    return b * batch_stride + (pr * P + iy) * row_stride + pc * R + q;
  }

  // An H x W image of C channels cut into whole patches. The stride of a side
  // of one image or one row may not fit I; it only ever multiplies 0.
  static BasicNhwcPatchGeometry of_image(int64_t C, int64_t H, int64_t W, int64_t P,
                                         int64_t batch_stride, int64_t row_stride) {
    const int64_t gh = H / P, gw = W / P, R = P * C;
    auto divisor = [](int64_t d) { return Div(d > 0 ? d : 1); };
    return BasicNhwcPatchGeometry{static_cast<I>(P),        static_cast<I>(R),
                                  static_cast<I>(batch_stride), static_cast<I>(row_stride),
                                  divisor(R),               divisor(gw),
                                  divisor(gh * gw),         divisor(P * R)};
  }
};

// What the CPU loops use.
using PatchElement = BasicPatchElement<int64_t>;
using PatchGeometry = BasicPatchGeometry<int64_t, PlainDivmod<int64_t>>;

// What a kernel with index type I uses.
template <typename I>
using FastPatchGeometry = BasicPatchGeometry<I, tessarn::device::FastDivmod<I>>;
template <typename I>
using FastNhwcPatchGeometry = BasicNhwcPatchGeometry<I, tessarn::device::FastDivmod<I>>;

}  // namespace tessarn_vision
