// Declarations shared by the front functions (ops.cpp), the CPU implementations
// (ops_cpu.cpp) and the CUDA host functions (ops_cuda.cu).
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>

namespace tessarn_vision {

using at::Tensor;

bool has_cuda();

// Front functions: validate, then route to the CPU or CUDA implementation.
Tensor add_sincos2d(const Tensor& x, int64_t height, int64_t width);
Tensor sincos2d(const Tensor& reference, int64_t height, int64_t width);

// CPU implementations.
Tensor sincos2d_cpu(const Tensor& reference, int64_t h, int64_t w);
Tensor add_sincos2d_cpu(const Tensor& x, int64_t h, int64_t w);

// CUDA host functions.
Tensor sincos2d_cuda(const Tensor& reference, int64_t h, int64_t w);
Tensor add_sincos2d_cuda(const Tensor& x, int64_t h, int64_t w);

}  // namespace tessarn_vision
