// The FFN fused CUDA operations and their kernels, compiled as C++ for the stand-in.
#include "densora/csrc/cuda/fused_ops.cu"
