// The Bolt backward's CUDA host function and kernels, compiled as C++ for the stand-in.
#include "vision_csrc/bolt_backward.cu"
