// Index helpers for kernel code, shared by every kernel source.
#pragma once

#include <cstdint>

#include "common/device.h"

namespace tessarn::device {

// Flat index of the calling thread across a one-dimensional grid, in 64 bits so
// that grids past 2^31 threads index correctly.
__device__ __forceinline__ int64_t global_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace tessarn::device
