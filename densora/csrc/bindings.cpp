// The _corelib Python module: the packed forward passes as plain functions.
#include <torch/extension.h>

#include "densora/csrc/densora.h"

namespace py = pybind11;

PYBIND11_MODULE(_corelib, m) {
  m.doc() = "Densora optimized native C++/CUDA inference backend";
  m.def("micro_virtual_forward_packed", &densora::micro_virtual_forward_packed, py::arg("x"),
        py::arg("gate_up_w"), py::arg("down_w"), py::arg("fused_cuda") = true);
  // noconvert: an int parameter is shown as `int`; Python ints and objects
  // with __index__ are still taken, floats are refused either way.
  m.def("micro_virtual_refine_packed", &densora::micro_virtual_refine_packed, py::arg("x"),
        py::arg("gate_up_w"), py::arg("down_w"), py::arg("refinements").noconvert(),
        py::arg("fused_cuda") = true);
}
