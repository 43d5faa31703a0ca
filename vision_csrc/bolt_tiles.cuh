// The tiles of Bolt's tiled kernels (the training forward and the backward):
// 32 rows of a (batch, head) sequence in shared memory as float, loaded by
// the block's 64 threads, and the 16-byte groups the threads read them in.
// The geometry (tile size, the threads' 8 x 8 grid, the blocks each thread
// owns) is in vision_csrc/bolt.h. Kernel source, in an anonymous namespace
// of each file that includes it (ops_cuda.cu through the training forward,
// bolt_backward.cu).
#pragma once

#include <cstdint>

#include "common/device.h"
#include "vision_csrc/bolt.h"

namespace tessarn_vision {
namespace {

// Four consecutive floats of a shared-memory tile row: one 16-byte load.
struct alignas(16) Float4 {
  float v[4];
};

__device__ __forceinline__ Float4 load4(const float* at) {
  return *reinterpret_cast<const Float4*>(at);
}

// A thread's kBoltOutFeatures features of a tile row, in 16-byte loads.
struct alignas(16) BoltOutRow {
  float v[kBoltOutFeatures];
};

__device__ __forceinline__ BoltOutRow load_out_row(const float* at) {
  return *reinterpret_cast<const BoltOutRow*>(at);
}

using BoltTileRows = float[kBoltTile][kBoltTileStride];

// Where a block's rows are: (b, h) and the tile of a [B, T, heads, R] tensor.
struct BoltTileOf {
  int64_t b, h, tile;
  // Element (t, d) of the (b, h) sequence is at (t * heads) * R + d from here.
  int64_t base;
  int64_t row_stride;  // heads * R
  int64_t stat_base;   // row t's statistic (and rho, delta) at stat_base + t * heads

  __device__ __forceinline__ static BoltTileOf of(int64_t block, int64_t T, int64_t heads,
                                                  int64_t latent_dim) {
    const int64_t tiles = (T + kBoltTile - 1) / kBoltTile;
    BoltTileOf o;
    o.tile = block % tiles;
    o.h = (block / tiles) % heads;
    o.b = block / (tiles * heads);
    o.stat_base = o.b * T * heads + o.h;
    o.base = o.stat_base * latent_dim;
    o.row_stride = heads * latent_dim;
    return o;
  }
};

// Loads rows first..first+31 of a (b, h) sequence into a tile, as float, each
// thread the (row, feature) block of the outputs it owns; rows past T and
// features past R read as zero (R4: R rounded up to four).
template <typename scalar_t>
__device__ __forceinline__ void bolt_load_rows(BoltTileRows& tile, const scalar_t* src,
                                               const BoltTileOf& at, int64_t first, int64_t T,
                                               int R, int R4) {
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  const int d0 = kBoltOutFeatures * tj;
  if (d0 >= R4) return;
  #pragma unroll
  for (int a = 0; a < kBoltOutRows; ++a) {
    const int r = ti + kBoltThreadRows * a;
    const int64_t row = first + r;
    const scalar_t* from = src + at.base + row * at.row_stride;
    #pragma unroll
    for (int x = 0; x < kBoltOutFeatures; ++x) {
      const int d = d0 + x;
      tile[r][d] = (row < T && d < R) ? static_cast<float>(from[d]) : 0.0f;
    }
    // A row at a time: with every row's loads hoisted and in flight at once,
    // the float64 instances run out of registers and spill.
    asm volatile("" ::: "memory");
  }
}

// scale rho_j of the keys first..first+31 (0 past T), one thread a key.
__device__ __forceinline__ void bolt_load_key_scales(float (&key_scale)[kBoltTile],
                                                     const float* rho, const BoltTileOf& at,
                                                     int64_t first, int64_t T, int64_t heads,
                                                     float scale) {
  if (threadIdx.x < kBoltTile) {
    const int64_t j = first + threadIdx.x;
    key_scale[threadIdx.x] = j < T ? scale * rho[at.stat_base + j * heads] : 0.0f;
  }
}

}  // namespace
}  // namespace tessarn_vision
