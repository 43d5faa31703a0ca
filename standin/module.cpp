// tessarn_standin: a test-only module that exposes the project's CUDA host
// functions, built for the CPU stand-in, under their own names. CPU tensors
// play the part of device tensors.
#include <torch/extension.h>

#include "vision_csrc/ops.h"

void register_selftests(pybind11::module_& m);

PYBIND11_MODULE(tessarn_standin, m) {
  m.doc() = "CUDA host functions and kernels of tessarn executed on the CPU stand-in (tests only)";
  register_selftests(m);
  m.def("sincos2d_cuda", &tessarn_vision::sincos2d_cuda, py::arg("reference"), py::arg("height"),
        py::arg("width"));
  m.def("add_sincos2d_cuda", &tessarn_vision::add_sincos2d_cuda, py::arg("x"), py::arg("height"),
        py::arg("width"));
}
