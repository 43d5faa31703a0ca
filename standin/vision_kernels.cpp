// The vision CUDA host functions and kernels, compiled as C++ for the stand-in.
#include "vision_csrc/ops_cuda.cu"
