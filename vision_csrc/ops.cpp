// The _imaging_core extension module: the operator library registered with the
// dispatcher when the shared library is loaded, the Python module, and the
// front functions that validate arguments and route each call by device.
#include "vision_csrc/ops.h"

#include <pybind11/pybind11.h>
#include <torch/library.h>

namespace tessarn_vision {

bool has_cuda() { return true; }

namespace {

// Routes to the CUDA implementation for CUDA tensors and to the CPU one for CPU
// tensors. Any other device (meta, another accelerator) would have its memory
// read by host code, so it is refused here instead.
template <typename CpuFn, typename CudaFn>
Tensor route_by_device(const char* op, const Tensor& t, CpuFn&& cpu, CudaFn&& cuda) {
  if (t.is_cuda()) return cuda();
  TORCH_CHECK(t.is_cpu(), op, " supports CPU and CUDA tensors only, got a tensor on ",
              t.device());
  return cpu();
}

}  // namespace

void check_tokens(const Tensor& x, int64_t height, int64_t width) {
  TORCH_CHECK(x.dim() == 3, "x must have shape [B,N,D]");
  TORCH_CHECK(height >= 1 && width >= 1, "height and width must be positive");
  TORCH_CHECK(x.size(1) == height * width, "token count must equal height*width");
  TORCH_CHECK(x.is_floating_point(), "imaging core token ops require floating-point tensors");
}

Tensor add_sincos2d(const Tensor& x, int64_t height, int64_t width) {
  check_tokens(x, height, width);
  return route_by_device(
      "add_sincos2d", x, [&] { return add_sincos2d_cpu(x, height, width); },
      [&] { return add_sincos2d_cuda(x, height, width); });
}

Tensor sincos2d(const Tensor& reference, int64_t height, int64_t width) {
  TORCH_CHECK(reference.dim() >= 1, "reference must have at least one dimension");
  TORCH_CHECK(reference.is_floating_point(), "reference must be floating point");
  TORCH_CHECK(height >= 1 && width >= 1, "height and width must be positive");
  TORCH_CHECK(reference.size(-1) >= 1, "embedding dimension must be positive");
  return route_by_device(
      "sincos2d", reference, [&] { return sincos2d_cpu(reference, height, width); },
      [&] { return sincos2d_cuda(reference, height, width); });
}

}  // namespace tessarn_vision

// Operator schemas, in the registry's fixed order.
TORCH_LIBRARY(tessarn_imaging_core, m) {
  m.def("add_sincos2d(Tensor x, int height, int width) -> Tensor");
  m.def("sincos2d(Tensor reference, int height, int width) -> Tensor");
}

TORCH_LIBRARY_IMPL(tessarn_imaging_core, CompositeExplicitAutograd, m) {
  m.impl("add_sincos2d", &tessarn_vision::add_sincos2d);
  m.impl("sincos2d", &tessarn_vision::sincos2d);
}

PYBIND11_MODULE(_imaging_core, m) {
  m.doc() = "Tessarn shared vision C++/CUDA operators";
  m.def("has_cuda", &tessarn_vision::has_cuda, "Whether CUDA kernels were compiled");
}
