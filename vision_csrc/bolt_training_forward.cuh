// The forward of bolt_full_fused's training pair: out and each row's
// statistic L_i = m_i + log z_i (the log of its softmax normaliser), which
// the backward reads to recompute the weights. It is the backward's kind of
// kernel, not the inference kernel's one warp per query row: one block per
// (b, h, query tile) walks the key tiles through shared memory, and each of
// its 64 threads computes a 4 x 4 block of the tile's (query, key) scores and
// a 4 x 8 block of its (row, feature) outputs, so every value loaded from
// shared memory feeds four or eight multiply-adds. The softmax is online per
// query row across the key tiles: a row's running maximum moves once a tile,
// and its normaliser and outputs are rescaled once a tile.
//
// Its out is the inference kernel's function, not its bits: the scores are
// scale rho_j times the dot product (the backward's form), the normaliser
// adds a tile's weights before the running sum, and the outputs add a key's
// weight times c_j in another order. Kernel source, included by the CUDA file
// that launches it (ops_cuda.cu).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/device.h"
#include "common/device_math.h"
#include "vision_csrc/bolt.h"
#include "vision_csrc/bolt_tiles.cuh"

namespace tessarn_vision {
namespace {

namespace dev = tessarn::device;

// q_i . c_j of a thread's block of (query, key) pairs: rows ti + 8a of the
// query tile, keys tj + 8b of the key tile.
__device__ __forceinline__ void bolt_pair_dots(const BoltTileRows& queries,
                                               const BoltTileRows& keys, int R4,
                                               float (&dot)[kBoltPairRows][kBoltPairKeys]) {
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  #pragma unroll
  for (int a = 0; a < kBoltPairRows; ++a) {
    #pragma unroll
    for (int b = 0; b < kBoltPairKeys; ++b) dot[a][b] = 0.0f;
  }
  for (int d = 0; d < R4; d += 4) {
    Float4 k[kBoltPairKeys];
    #pragma unroll
    for (int b = 0; b < kBoltPairKeys; ++b) k[b] = load4(&keys[tj + kBoltThreadCols * b][d]);
    #pragma unroll
    for (int a = 0; a < kBoltPairRows; ++a) {
      const Float4 qv = load4(&queries[ti + kBoltThreadRows * a][d]);
      #pragma unroll
      for (int b = 0; b < kBoltPairKeys; ++b) {
        #pragma unroll
        for (int x = 0; x < 4; ++x) dot[a][b] = fmaf(qv.v[x], k[b].v[x], dot[a][b]);
      }
    }
  }
}

// The threads of a query row's scores are the kBoltThreadCols consecutive
// lanes with its ti: a butterfly over them gives each the row's maximum, or
// its sum, with the same bits in all of them (each step adds the same two
// values in either order).
__device__ __forceinline__ float bolt_row_max(float v) {
  constexpr unsigned kFullWarp = 0xffffffffu;
  #pragma unroll
  for (int offset = kBoltThreadCols / 2; offset > 0; offset /= 2) {
    v = fmaxf(v, __shfl_xor_sync(kFullWarp, v, offset));
  }
  return v;
}

__device__ __forceinline__ float bolt_row_sum(float v) {
  constexpr unsigned kFullWarp = 0xffffffffu;
  #pragma unroll
  for (int offset = kBoltThreadCols / 2; offset > 0; offset /= 2) {
    v += __shfl_xor_sync(kFullWarp, v, offset);
  }
  return v;
}

static_assert(kBoltWarpSize % kBoltThreadCols == 0, "a query row's threads share a warp");

template <typename scalar_t>
__global__ void __launch_bounds__(kBoltBackwardThreads, 1)
    bolt_training_forward_kernel(const scalar_t* __restrict__ q, const scalar_t* __restrict__ c,
                                 const float* __restrict__ rho, scalar_t* __restrict__ out,
                                 float* __restrict__ stats, int64_t T, int64_t heads,
                                 int64_t latent_dim, float scale, bool causal) {
  __shared__ BoltTileRows q_s, c_s;
  __shared__ float key_scale_s[kBoltTile];
  __shared__ float p_s[kBoltTile][kBoltTile + 1];
  const BoltTileOf at = BoltTileOf::of(blockIdx.x, T, heads, latent_dim);
  const int R = static_cast<int>(latent_dim), R4 = (R + 3) & ~3;
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  const int64_t i0 = at.tile * kBoltTile;

  bolt_load_rows(q_s, q, at, i0, T, R, R4);
  // Per row of the thread's output block (rows ti + 8a, also those of its
  // score block): the running maximum m and normaliser z, the same in each
  // of the row's threads, and the thread's features of the row's output.
  float m[kBoltOutRows], z[kBoltOutRows];
  float acc[kBoltOutRows][kBoltOutFeatures] = {};
  #pragma unroll
  for (int a = 0; a < kBoltOutRows; ++a) {
    m[a] = -INFINITY;
    z[a] = 0.0f;
  }
  // Causal: no key after the tile's last row.
  const int64_t keys = causal ? (i0 + kBoltTile < T ? i0 + kBoltTile : T) : T;
  for (int64_t j0 = 0; j0 < keys; j0 += kBoltTile) {
    __syncthreads();  // the previous trip has finished with c_s and p_s
    bolt_load_rows(c_s, c, at, j0, T, R, R4);
    bolt_load_key_scales(key_scale_s, rho, at, j0, T, heads, scale);
    __syncthreads();
    float dot[kBoltPairRows][kBoltPairKeys];
    bolt_pair_dots(q_s, c_s, R4, dot);
    #pragma unroll
    for (int a = 0; a < kBoltPairRows; ++a) {
      const int r = ti + kBoltThreadRows * a;
      const int64_t i = i0 + r;
      // A key past T or after the row (causal) takes no part: -infinity.
      float s[kBoltPairKeys];
      float tile_max = -INFINITY;
      #pragma unroll
      for (int b = 0; b < kBoltPairKeys; ++b) {
        const int64_t j = j0 + tj + kBoltThreadCols * b;
        const bool live = j < T && (!causal || j <= i);
        s[b] = live ? key_scale_s[tj + kBoltThreadCols * b] * dot[a][b] : -INFINITY;
        tile_max = fmaxf(tile_max, s[b]);
      }
      const float m_new = fmaxf(m[a], bolt_row_max(tile_max));
      // Before the row's first live key m is -infinity and there is nothing
      // to decay (exp(-inf - -inf) would be NaN); a row past T has no live
      // key at all and keeps z = 0.
      const float decay = fabsf(m[a]) == INFINITY ? 0.0f : dev::fast::exp(m[a] - m_new);
      float tile_sum = 0.0f;
      #pragma unroll
      for (int b = 0; b < kBoltPairKeys; ++b) {
        const float p = s[b] == -INFINITY ? 0.0f : dev::fast::exp(s[b] - m_new);
        p_s[r][tj + kBoltThreadCols * b] = p;
        tile_sum += p;
      }
      z[a] = fmaf(z[a], decay, bolt_row_sum(tile_sum));
      #pragma unroll
      for (int x = 0; x < kBoltOutFeatures; ++x) acc[a][x] *= decay;
      m[a] = m_new;
    }
    __syncthreads();
    const int d0 = kBoltOutFeatures * tj;
    if (d0 < R4) {
      for (int k = 0; k < kBoltTile; ++k) {
        const BoltOutRow cv = load_out_row(&c_s[k][d0]);
        #pragma unroll
        for (int a = 0; a < kBoltOutRows; ++a) {
          const float w = p_s[ti + kBoltThreadRows * a][k];
          #pragma unroll
          for (int x = 0; x < kBoltOutFeatures; ++x) acc[a][x] = fmaf(w, cv.v[x], acc[a][x]);
        }
      }
    }
  }
  #pragma unroll
  for (int a = 0; a < kBoltOutRows; ++a) {
    const int64_t row = i0 + ti + kBoltThreadRows * a;
    if (row >= T) continue;
    // The inference kernel's clamp and reciprocal.
    const float z_clamped = fmaxf(z[a], 1e-20f);
    const float inv = dev::fast::rcp(z_clamped);
    scalar_t* to = out + at.base + row * at.row_stride;
    #pragma unroll
    for (int x = 0; x < kBoltOutFeatures; ++x) {
      const int d = kBoltOutFeatures * tj + x;
      if (d < R) to[d] = static_cast<scalar_t>(acc[a][x] * inv);
    }
    if (tj == 0) stats[at.stat_base + row * heads] = m[a] + dev::fast::log(z_clamped);
  }
}

}  // namespace
}  // namespace tessarn_vision
