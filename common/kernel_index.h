// Index helpers for kernel code, shared by every kernel source.
#pragma once

#include <cstdint>
#if defined(TESSARN_STANDIN)
#include <stdexcept>
#include <string>
#endif

#include "common/device.h"

namespace tessarn::device {

// Flat index of the calling thread across a one-dimensional grid, in 64 bits so
// that grids past 2^31 threads index correctly.
__device__ __forceinline__ int64_t global_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The same in the kernel's index type I (uint32_t or uint64_t, see
// with_index_type), for the element-wise kernels, which are all launched with
// kThreadsPerBlock threads a block. The block size is a constant here rather
// than blockDim.x: on sm_90 and later reading blockDim.x costs an instruction
// of every thread. The stand-in checks the launch did use that block size.
// A 32-bit kernel is only launched when every element it indexes is below
// 2^31, and its grid then ends below 2^31 + kThreadsPerBlock, so the 32-bit
// product never wraps.
template <typename I>
__device__ __forceinline__ I global_thread_index_as() {
#if defined(TESSARN_STANDIN)
  if (blockDim.x != static_cast<unsigned>(kThreadsPerBlock) || blockDim.y != 1 ||
      blockDim.z != 1) {
    throw std::logic_error("an element-wise kernel must be launched with " +
                           std::to_string(kThreadsPerBlock) + " threads a block");
  }
#endif
  return static_cast<I>(blockIdx.x) * static_cast<I>(kThreadsPerBlock) +
         static_cast<I>(threadIdx.x);
}

}  // namespace tessarn::device
