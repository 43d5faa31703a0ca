// Launch geometry and routing of the fused Bolt mixer, shared by the router
// (ops.cpp), the CUDA host functions (ops_cuda.cu, bolt_backward.cu) and the
// stand-in module, which exposes the router with CPU tensors in the part of
// device tensors.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/device.h"

namespace tessarn_vision {

// Each lane of the attention warp owns two features of a row, so the fused
// path covers heads up to two warp widths.
constexpr int64_t kBoltMaxLatentDim = 64;
// The gate kernel: one block per row; the tree reduction needs a power of two.
constexpr int kBoltGateThreads = 64;
// The attention kernel: one warp per row, four rows per block.
constexpr int kBoltWarpSize = 32;
constexpr int kBoltAttentionThreads = 128;
constexpr int64_t kBoltRowsPerBlock = kBoltAttentionThreads / kBoltWarpSize;

// The backward kernels: tiles of kBoltTile query rows by kBoltTile keys in
// shared memory, feature rows padded to a multiple of four floats (one
// 16-byte load) plus four, which spreads consecutive rows over the banks.
// Each of the 64 threads computes a 4 x 4 block of the tile's (query, key)
// pairs and a 4 x 8 block of its (row, feature) outputs: every value loaded
// from shared memory feeds four or eight multiply-adds.
constexpr int kBoltTile = 32;
constexpr int kBoltBackwardThreads = 64;
constexpr int kBoltTileStride = kBoltMaxLatentDim + 4;
constexpr int kBoltPairRows = 4;   // query rows of a thread's pair block
constexpr int kBoltPairKeys = 4;   // keys of a thread's pair block
constexpr int kBoltOutRows = 4;    // rows of a thread's output block
constexpr int kBoltOutFeatures = 8;
// The threads as an 8 x 8 grid: thread (r, k) owns rows r + 8a and keys
// k + 8b of the pair tile, rows r + 8a and features 8k..8k+7 of the outputs.
constexpr int kBoltThreadRows = 8;
constexpr int kBoltThreadCols = 8;

static_assert((kBoltGateThreads & (kBoltGateThreads - 1)) == 0, "tree reduction over 2^k");
static_assert(kBoltThreadRows * kBoltThreadCols == kBoltBackwardThreads, "one thread a cell");
static_assert(kBoltOutFeatures % 4 == 0, "output rows load in 16-byte groups");
static_assert(kBoltBackwardThreads >= kBoltTile, "a thread for each row's own work");
static_assert(kBoltThreadRows * kBoltPairRows == kBoltTile &&
                  kBoltThreadCols * kBoltPairKeys == kBoltTile,
              "the pair blocks cover the tile");
static_assert(kBoltThreadRows * kBoltOutRows == kBoltTile &&
                  kBoltThreadCols * kBoltOutFeatures == kBoltMaxLatentDim,
              "the output blocks cover a tile's rows and features");

static_assert(2 * kBoltWarpSize == kBoltMaxLatentDim, "two features per lane");

// Whether heads * latent_dim equals width, decided without forming the
// product, which could overflow for absurd arguments.
inline bool bolt_width_matches(int64_t width, int64_t heads, int64_t latent_dim) {
  if (latent_dim == 0) return width == 0;
  // width >= 0, so width / latent_dim cannot overflow.
  return width % latent_dim == 0 && width / latent_dim == heads;
}

// The scale of the scores, 1/sqrt(head_dim), in float32 as the kernels apply it.
inline float bolt_scale(int64_t head_dim) {
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

// Launches the gate kernel (ops_cuda.cu) on the rows of dense u and g: the
// gated content c (the dtype of u) and rho [B, T, heads] of every row. The
// forward and the backward (which recomputes them) share it.
template <typename scalar_t>
void launch_bolt_gate(const at::Tensor& uc, const at::Tensor& gc, at::Tensor& c, at::Tensor& rho,
                      int64_t latent_dim, double eps, tessarn::device::Stream stream);

// The router of bolt_full_fused. Only the device of q decides: a device
// tensor takes the fused path (which rejects heads wider than it supports
// before anything else), any other goes to the composite.
template <typename FusedFn, typename CompositeFn>
at::Tensor route_bolt_full_fused(const at::Tensor& q, int64_t latent_dim, FusedFn&& fused,
                                 CompositeFn&& composite) {
  if (tessarn::device::is_device_tensor(q)) {
    TORCH_CHECK(latent_dim <= kBoltMaxLatentDim,
                "fused CUDA Bolt currently supports latent_dim <= 64");
    return std::forward<FusedFn>(fused)();
  }
  return std::forward<CompositeFn>(composite)();
}

}  // namespace tessarn_vision
