// The Bolt backward: the CUDA host function of bolt_fused_backward and its two
// tiled kernels, in a translation unit of their own so that a change to them
// (or to the other kernels) compiles only its own file for every GPU
// architecture. The forward's gate kernel, which the backward runs again, is
// in ops_cuda.cu. Builds for the CPU stand-in too, as ops_cuda.cu does.
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <tuple>
#include <utility>

#include "common/device.h"
#include "common/device_math.h"
#include "common/host_function.h"
#include "vision_csrc/bolt.h"
#include "vision_csrc/ops.h"

namespace tessarn_vision {
namespace {

namespace dev = tessarn::device;

using tessarn::device::HostCall;

// The recomputing backward: the attention weights p_ij = exp(s_ij - L_i) come
// back tile by tile from q, c, rho and the forward's row statistic L, the
// scores s_ij = scale rho_j (q_i . c_j). With dp_ij = dO_i . c_j and
// D_i = dO_i . out_i, ds_ij = p_ij (dp_ij - D_i), and
//   dq_i = sum_j ds_ij scale rho_j c_j                 (dq kernel, query tiles)
//   dc_j = sum_i p_ij dO_i + scale rho_j sum_i ds_ij q_i
//          + drho_j d rho_j / d v_j,  drho_j = scale sum_i ds_ij (q_i . c_j),
//          d rho_j / d v_j = -rho_j^3 v_j / latent_dim  (dkv kernel, key tiles)
// and through the gate v = u (1 + tanh g): du = dc (1 + tanh g),
// dg = dc u (1 - tanh^2 g). Every sum has one owner that adds in a fixed
// order: no atomics, the same bits in any order of threads and blocks. No
// T x T tensor: a block holds one 32 x 32 tile of p and ds in shared memory.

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

// The dot products q_i . c_j and dO_i . c_j of a thread's block of (query,
// key) pairs: rows ti + 8a and keys tj + 8b of the tiles.
__device__ __forceinline__ void bolt_pair_products(const BoltTileRows& queries,
                                                   const BoltTileRows& grads,
                                                   const BoltTileRows& keys, int R4,
                                                   float (&dot)[kBoltPairRows][kBoltPairKeys],
                                                   float (&dp)[kBoltPairRows][kBoltPairKeys]) {
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  #pragma unroll
  for (int a = 0; a < kBoltPairRows; ++a) {
    #pragma unroll
    for (int b = 0; b < kBoltPairKeys; ++b) dot[a][b] = dp[a][b] = 0.0f;
  }
  for (int d = 0; d < R4; d += 4) {
    Float4 k[kBoltPairKeys];
    #pragma unroll
    for (int b = 0; b < kBoltPairKeys; ++b) k[b] = load4(&keys[tj + kBoltThreadCols * b][d]);
    #pragma unroll
    for (int a = 0; a < kBoltPairRows; ++a) {
      const Float4 qv = load4(&queries[ti + kBoltThreadRows * a][d]);
      const Float4 gv = load4(&grads[ti + kBoltThreadRows * a][d]);
      #pragma unroll
      for (int b = 0; b < kBoltPairKeys; ++b) {
        #pragma unroll
        for (int x = 0; x < 4; ++x) {
          dot[a][b] = fmaf(qv.v[x], k[b].v[x], dot[a][b]);
          dp[a][b] = fmaf(gv.v[x], k[b].v[x], dp[a][b]);
        }
      }
    }
  }
}

// The attention weight p_ij = exp(scale rho_j (q_i . c_j) - L_i) of a pair,
// from its key's scale rho_j and its row's statistic L_i; 0 where key j
// takes no part in query i's softmax.
__device__ __forceinline__ float bolt_pair_weight(int64_t i, int64_t j, int64_t T, bool causal,
                                                  float key_scale, float dot, float stat) {
  const bool live = i < T && j < T && (!causal || j <= i);
  return live ? dev::fast::exp(fmaf(key_scale, dot, -stat)) : 0.0f;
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

// One block per (b, h, query tile): dq of the tile's rows, and D_i for the
// dkv kernel, which runs after it on the stream. Both backward kernels ask
// for one resident block per SM at least: ptxas may then give a thread every
// register it needs (the float64 dkv kernel spilled at sm_90's default).
template <typename scalar_t>
__global__ void __launch_bounds__(kBoltBackwardThreads, 1)
    bolt_backward_dq_kernel(const scalar_t* __restrict__ q, const scalar_t* __restrict__ c,
                            const float* __restrict__ rho, const scalar_t* __restrict__ out,
                            const scalar_t* __restrict__ dout, const float* __restrict__ stats,
                            float* __restrict__ delta, scalar_t* __restrict__ dq, int64_t T,
                            int64_t heads, int64_t latent_dim, float scale, bool causal) {
  __shared__ BoltTileRows q_s, do_s, c_s;
  __shared__ float key_scale_s[kBoltTile];
  __shared__ float delta_s[kBoltTile];
  __shared__ float ds_s[kBoltTile][kBoltTile + 1];
  const BoltTileOf at = BoltTileOf::of(blockIdx.x, T, heads, latent_dim);
  const int R = static_cast<int>(latent_dim), R4 = (R + 3) & ~3;
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  const int64_t i0 = at.tile * kBoltTile;

  bolt_load_rows(q_s, q, at, i0, T, R, R4);
  bolt_load_rows(do_s, dout, at, i0, T, R, R4);
  __syncthreads();
  // D_i, one thread a row, the features in order.
  if (threadIdx.x < kBoltTile) {
    const int r = threadIdx.x;
    const int64_t row = i0 + r;
    float sum = 0.0f;
    if (row < T) {
      const scalar_t* o = out + at.base + row * at.row_stride;
      for (int d = 0; d < R; ++d) sum = fmaf(do_s[r][d], static_cast<float>(o[d]), sum);
      delta[at.stat_base + row * heads] = sum;
    }
    delta_s[r] = sum;
  }
  __syncthreads();
  float L[kBoltPairRows], D[kBoltPairRows];
  #pragma unroll
  for (int a = 0; a < kBoltPairRows; ++a) {
    const int64_t row = i0 + ti + kBoltThreadRows * a;
    L[a] = row < T ? stats[at.stat_base + row * heads] : 0.0f;
    D[a] = delta_s[ti + kBoltThreadRows * a];
  }

  float acc[kBoltOutRows][kBoltOutFeatures] = {};
  // A causal row sees keys up to itself: none past the tile's last row.
  const int64_t keys = causal ? (i0 + kBoltTile < T ? i0 + kBoltTile : T) : T;
  for (int64_t j0 = 0; j0 < keys; j0 += kBoltTile) {
    __syncthreads();  // the previous trip has finished with c_s and ds_s
    bolt_load_rows(c_s, c, at, j0, T, R, R4);
    bolt_load_key_scales(key_scale_s, rho, at, j0, T, heads, scale);
    __syncthreads();
    float dot[kBoltPairRows][kBoltPairKeys], dp[kBoltPairRows][kBoltPairKeys];
    bolt_pair_products(q_s, do_s, c_s, R4, dot, dp);
    #pragma unroll
    for (int a = 0; a < kBoltPairRows; ++a) {
      #pragma unroll
      for (int b = 0; b < kBoltPairKeys; ++b) {
        const int r = ti + kBoltThreadRows * a, k = tj + kBoltThreadCols * b;
        const float ks = key_scale_s[k];
        const float p = bolt_pair_weight(i0 + r, j0 + k, T, causal, ks, dot[a][b], L[a]);
        ds_s[r][k] = p * (dp[a][b] - D[a]) * ks;
      }
    }
    __syncthreads();
    const int d0 = kBoltOutFeatures * tj;
    if (d0 < R4) {
      for (int k = 0; k < kBoltTile; ++k) {
        const BoltOutRow cv = load_out_row(&c_s[k][d0]);
        #pragma unroll
        for (int a = 0; a < kBoltOutRows; ++a) {
          const float w = ds_s[ti + kBoltThreadRows * a][k];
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
    scalar_t* to = dq + at.base + row * at.row_stride;
    #pragma unroll
    for (int x = 0; x < kBoltOutFeatures; ++x) {
      const int d = kBoltOutFeatures * tj + x;
      if (d < R) to[d] = static_cast<scalar_t>(acc[a][x]);
    }
  }
}

// One block per (b, h, key tile): dc of the tile's keys as value, as key and
// through rho, then du and dg through the gate.
template <typename scalar_t>
__global__ void __launch_bounds__(kBoltBackwardThreads, 1)
    bolt_backward_dkv_kernel(const scalar_t* __restrict__ q, const scalar_t* __restrict__ u,
                             const scalar_t* __restrict__ g, const scalar_t* __restrict__ c,
                             const float* __restrict__ rho, const scalar_t* __restrict__ dout,
                             const float* __restrict__ stats, const float* __restrict__ delta,
                             scalar_t* __restrict__ du, scalar_t* __restrict__ dg, int64_t T,
                             int64_t heads, int64_t latent_dim, float scale, bool causal) {
  __shared__ BoltTileRows c_s, q_s, do_s;
  __shared__ float key_scale_s[kBoltTile];
  __shared__ float stats_s[kBoltTile], delta_s[kBoltTile];
  __shared__ float p_s[kBoltTile][kBoltTile + 1], ds_s[kBoltTile][kBoltTile + 1];
  __shared__ float drho_s[kBoltThreadRows][kBoltTile];
  const BoltTileOf at = BoltTileOf::of(blockIdx.x, T, heads, latent_dim);
  const int R = static_cast<int>(latent_dim), R4 = (R + 3) & ~3;
  const int ti = threadIdx.x / kBoltThreadCols, tj = threadIdx.x % kBoltThreadCols;
  const int64_t j0 = at.tile * kBoltTile;

  bolt_load_rows(c_s, c, at, j0, T, R, R4);
  bolt_load_key_scales(key_scale_s, rho, at, j0, T, heads, scale);
  float dv[kBoltOutRows][kBoltOutFeatures] = {}, dk[kBoltOutRows][kBoltOutFeatures] = {};
  // Each thread's partial sums of drho for its two keys stay in its own cells
  // of drho_s from trip to trip (in registers they spill).
  #pragma unroll
  for (int b = 0; b < kBoltPairKeys; ++b) drho_s[ti][tj + kBoltThreadCols * b] = 0.0f;
  // Causal: no query before the tile's first key sees it.
  for (int64_t i0 = causal ? j0 : 0; i0 < T; i0 += kBoltTile) {
    __syncthreads();  // the previous trip has finished with the query tiles
    bolt_load_rows(q_s, q, at, i0, T, R, R4);
    bolt_load_rows(do_s, dout, at, i0, T, R, R4);
    if (threadIdx.x < kBoltTile) {
      const int64_t i = i0 + threadIdx.x;
      stats_s[threadIdx.x] = i < T ? stats[at.stat_base + i * heads] : 0.0f;
      delta_s[threadIdx.x] = i < T ? delta[at.stat_base + i * heads] : 0.0f;
    }
    __syncthreads();
    float dot[kBoltPairRows][kBoltPairKeys], dp[kBoltPairRows][kBoltPairKeys];
    bolt_pair_products(q_s, do_s, c_s, R4, dot, dp);
    #pragma unroll
    for (int b = 0; b < kBoltPairKeys; ++b) {
      const int k = tj + kBoltThreadCols * b;
      float drho = drho_s[ti][k];
      #pragma unroll
      for (int a = 0; a < kBoltPairRows; ++a) {
        const int r = ti + kBoltThreadRows * a;
        const float p =
            bolt_pair_weight(i0 + r, j0 + k, T, causal, key_scale_s[k], dot[a][b], stats_s[r]);
        const float ds = p * (dp[a][b] - delta_s[r]);
        p_s[r][k] = p;
        ds_s[r][k] = ds;
        drho = fmaf(ds, dot[a][b], drho);
      }
      drho_s[ti][k] = drho;
    }
    __syncthreads();
    const int d0 = kBoltOutFeatures * tj;
    if (d0 < R4) {
      for (int i = 0; i < kBoltTile; ++i) {
        const BoltOutRow gv = load_out_row(&do_s[i][d0]);
        const BoltOutRow qv = load_out_row(&q_s[i][d0]);
        #pragma unroll
        for (int a = 0; a < kBoltOutRows; ++a) {
          const float pw = p_s[i][ti + kBoltThreadRows * a];
          const float dw = ds_s[i][ti + kBoltThreadRows * a];
          #pragma unroll
          for (int x = 0; x < kBoltOutFeatures; ++x) {
            dv[a][x] = fmaf(pw, gv.v[x], dv[a][x]);
            dk[a][x] = fmaf(dw, qv.v[x], dk[a][x]);
          }
        }
      }
    }
  }
  // drho of each key: its column's partial sums, one a thread row, in order.
  __syncthreads();
  if (threadIdx.x < kBoltTile) {
    float sum = 0.0f;
    #pragma unroll
    for (int r = 0; r < kBoltThreadRows; ++r) sum += drho_s[r][threadIdx.x];
    drho_s[0][threadIdx.x] = sum * scale;
  }
  __syncthreads();
  const float inv_latent = dev::fast::rcp(static_cast<float>(R));
  #pragma unroll
  for (int a = 0; a < kBoltOutRows; ++a) {
    const int k = ti + kBoltThreadRows * a;
    const int64_t j = j0 + k;
    if (j >= T) continue;
    const float rho_j = rho[at.stat_base + j * heads];
    const float rho_term = -drho_s[0][k] * rho_j * rho_j * rho_j * inv_latent;
    const int64_t row = at.base + j * at.row_stride;
    #pragma unroll
    for (int x = 0; x < kBoltOutFeatures; ++x) {
      const int d = kBoltOutFeatures * tj + x;
      if (d >= R) continue;
      const float uj = static_cast<float>(u[row + d]);
      const float th = dev::fast::tanh(static_cast<float>(g[row + d]));
      const float gate = 1.0f + th;
      // rho came from the unrounded gated value, the scores from the stored c.
      const float dc = fmaf(rho_term, uj * gate, fmaf(key_scale_s[k], dk[a][x], dv[a][x]));
      du[row + d] = static_cast<scalar_t>(dc * gate);
      dg[row + d] = static_cast<scalar_t>(dc * uj * (1.0f - th * th));
    }
  }
}

}  // namespace

std::tuple<Tensor, Tensor, Tensor> bolt_fused_backward_cuda(
    const Tensor& grad_out, const Tensor& q, const Tensor& u, const Tensor& g, const Tensor& out,
    const Tensor& stats, int64_t heads, int64_t latent_dim, int64_t head_dim, double eps,
    bool causal) {
  check_bolt_fused(q, u, g, heads, latent_dim, head_dim);
  dev::check_device_tensors({&grad_out, &out, &stats},
                            "fused Bolt backward requires CUDA tensors");
  check_bolt_backward(grad_out, q, out, stats, heads);
  const int64_t B = q.size(0);
  const int64_t T = q.size(1);
  TORCH_CHECK(grad_out.device() == q.device() && out.device() == q.device() &&
                  stats.device() == q.device(),
              "fused Bolt backward tensors must share q's device");
  const HostCall call(q);
  const Tensor qc = call.input(q), uc = call.input(u), gc = call.input(g);
  const Tensor dout = call.input(grad_out), outc = call.input(out), statc = call.input(stats);
  Tensor dq = at::empty_like(qc, at::MemoryFormat::Contiguous);
  Tensor du = at::empty_like(qc, at::MemoryFormat::Contiguous);
  Tensor dg = at::empty_like(qc, at::MemoryFormat::Contiguous);
  const int64_t tiles = (T + kBoltTile - 1) / kBoltTile;
  // At most as many blocks as rows, which the checks bound by the grid.
  const auto blocks = static_cast<unsigned int>(B * heads * tiles);
  call.launch_rows<"vision_bolt_fused_backward_cuda">(
      qc.scalar_type(), blocks, [&]<typename scalar_t>(dev::Stream stream) {
        Tensor c = at::empty_like(uc, at::MemoryFormat::Contiguous);
        Tensor rho = at::empty({B, T, heads}, qc.options().dtype(at::kFloat));
        Tensor delta = at::empty({B, T, heads}, qc.options().dtype(at::kFloat));
        const float scale = bolt_scale(head_dim);
        launch_bolt_gate<scalar_t>(uc, gc, c, rho, latent_dim, eps, stream);
        dev::launch(bolt_backward_dq_kernel<scalar_t>, blocks, kBoltBackwardThreads, stream,
                    qc.const_data_ptr<scalar_t>(), c.const_data_ptr<scalar_t>(),
                    rho.const_data_ptr<float>(), outc.const_data_ptr<scalar_t>(),
                    dout.const_data_ptr<scalar_t>(), statc.const_data_ptr<float>(),
                    delta.data_ptr<float>(), dq.data_ptr<scalar_t>(), T, heads, latent_dim,
                    scale, causal);
        dev::launch(bolt_backward_dkv_kernel<scalar_t>, blocks, kBoltBackwardThreads, stream,
                    qc.const_data_ptr<scalar_t>(), uc.const_data_ptr<scalar_t>(),
                    gc.const_data_ptr<scalar_t>(), c.const_data_ptr<scalar_t>(),
                    rho.const_data_ptr<float>(), dout.const_data_ptr<scalar_t>(),
                    statc.const_data_ptr<float>(), delta.const_data_ptr<float>(),
                    du.data_ptr<scalar_t>(), dg.data_ptr<scalar_t>(), T, heads, latent_dim,
                    scale, causal);
      });
  return {std::move(dq), std::move(du), std::move(dg)};
}

}  // namespace tessarn_vision
