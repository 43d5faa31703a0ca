// The four packed passes as functions of a pybind11 module: their names,
// argument names, defaults, conversions and autocast policy, written once for
// _corelib (bindings.cpp) and for the stand-in's test module, whose fused
// path runs the kernels on CPU tensors.
#pragma once

#include <torch/csrc/utils/pybind.h>

#include "densora/csrc/autocast.h"
#include "densora/csrc/densora.h"

namespace densora {

// `wrap` takes a pass's function pointer and returns what the module calls.
// Each pass is taken under autocast as its operator is (autocast.h).
template <typename Wrap>
void def_passes(pybind11::module_& m, Wrap&& wrap) {
  namespace py = pybind11;
  using autocast::PassDoor;
  m.def("micro_virtual_forward_packed", wrap(&PassDoor<&micro_virtual_forward_packed>::call),
        py::arg("x"), py::arg("gate_up_w"), py::arg("down_w"), py::arg("fused_cuda") = true);
  // noconvert: an int parameter is shown as `int`; Python ints and objects
  // with __index__ are still taken, floats are refused either way.
  m.def("micro_virtual_refine_packed", wrap(&PassDoor<&micro_virtual_refine_packed>::call),
        py::arg("x"), py::arg("gate_up_w"), py::arg("down_w"), py::arg("refinements").noconvert(),
        py::arg("fused_cuda") = true);
  // The packs are shown as list[torch.Tensor] (noconvert names the type as
  // it is returned) and still taken as any sequence of tensors, tuples too.
  m.def("state_aware_forward_packed", wrap(&PassDoor<&state_aware_forward_packed>::call),
        py::arg("x"), py::arg("esa_update"), py::arg("previous_esa"), py::arg("previous_state"),
        py::arg("params").noconvert(), py::arg("fused_cuda") = true);
  // rms_eps: noconvert shows `float` and still takes a Python int, which the
  // float conversion accepts without conversion.
  m.def("virtual_state_aware_forward_packed",
        wrap(&PassDoor<&virtual_state_aware_forward_packed>::call),
        py::arg("x"), py::arg("esa_update"), py::arg("previous_esa"), py::arg("previous_state"),
        py::arg("params").noconvert(), py::arg("virtual_params").noconvert(),
        py::arg("refinements").noconvert(), py::arg("rms_eps").noconvert() = 1e-6,
        py::arg("fused_cuda") = true);
}

}  // namespace densora
