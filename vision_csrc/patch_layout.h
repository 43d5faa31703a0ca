// Index arithmetic of the patch layouts, shared by the CPU loops and the CUDA
// kernels. A patch token n = pr * gw + pc holds its P x P x C values with the
// channel fastest: feature f = (iy * P + ix) * C + ch is channel ch of pixel
// (pr * P + iy, pc * P + ix) of the image.
#pragma once

#include <c10/macros/Macros.h>
#include <cstdint>

namespace tessarn_vision {

// One element of the layout change, named by its place in both layouts.
struct PatchElement {
  int64_t b, ch, pr, pc, iy, ix;
};

// Geometry of one conversion: C channels, an H x W image cut into P x P patches
// on a gh x gw grid; N tokens of F features.
struct PatchGeometry {
  int64_t C, H, W, P, gh, gw, N, F;

  // The image unpatchify builds: exactly gh x gw patches.
  C10_HOST_DEVICE static PatchGeometry of(int64_t C, int64_t gh, int64_t gw, int64_t P) {
    return PatchGeometry{C, gh * P, gw * P, P, gh, gw, gh * gw, P * P * C};
  }

  // An H x W image cut into whole patches. Image offsets use the image's own
  // H and W: an image whose sides are not multiples of P is read as cropped
  // to its whole patches, not as if its rows were shorter.
  C10_HOST_DEVICE static PatchGeometry of_image(int64_t C, int64_t H, int64_t W, int64_t P) {
    const int64_t gh = H / P, gw = W / P;
    return PatchGeometry{C, H, W, P, gh, gw, gh * gw, P * P * C};
  }

  // Flat offset in the contiguous [B, C, H, W] image.
  C10_HOST_DEVICE int64_t image_offset(const PatchElement& e) const {
    return ((e.b * C + e.ch) * H + e.pr * P + e.iy) * W + e.pc * P + e.ix;
  }

  // Flat offset in the contiguous [B, N, F] tokens.
  C10_HOST_DEVICE int64_t token_offset(const PatchElement& e) const {
    return (e.b * N + e.pr * gw + e.pc) * F + (e.iy * P + e.ix) * C + e.ch;
  }

  // The element at a flat token offset.
  C10_HOST_DEVICE PatchElement at_token_offset(int64_t idx) const {
    const int64_t f = idx % F;
    const int64_t r = idx / F;
    const int64_t t = r % N;
    const int64_t pix = f / C;
    return PatchElement{r / N, f % C, t / gw, t % gw, pix / P, pix % P};
  }

  // The element at a flat image offset.
  C10_HOST_DEVICE PatchElement at_image_offset(int64_t idx) const {
    const int64_t x = idx % W;
    int64_t r = idx / W;
    const int64_t y = r % H;
    r /= H;
    return PatchElement{r / C, r % C, y / P, x / P, y % P, x % P};
  }
};

}  // namespace tessarn_vision
