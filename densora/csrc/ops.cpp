// The packed passes as operators of the library tessarn_corelib
// (torch.ops.tessarn_corelib.<name>), for torch.compile, export and opcheck.
// The _corelib module's functions call the passes directly (bindings.cpp);
// these go through the dispatcher.
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#include <tuple>
#include <utility>
#include <vector>

#include "densora/csrc/densora.h"

namespace densora {
namespace {

using Pair = std::tuple<Tensor, Tensor>;

Pair as_pair(std::vector<Tensor> r) {
  return {std::move(r[0]), std::move(r[1])};
}

Pair state_aware_op(const Tensor& x, const Tensor& esa_update, const Tensor& previous_esa,
                    const Tensor& previous_state, at::TensorList params, bool fused_cuda) {
  return as_pair(state_aware_forward_packed(x, esa_update, previous_esa, previous_state,
                                            params.vec(), fused_cuda));
}

Pair virtual_state_aware_op(const Tensor& x, const Tensor& esa_update,
                            const Tensor& previous_esa, const Tensor& previous_state,
                            at::TensorList params, at::TensorList virtual_params,
                            int64_t refinements, double rms_eps, bool fused_cuda) {
  return as_pair(virtual_state_aware_forward_packed(x, esa_update, previous_esa, previous_state,
                                                    params.vec(), virtual_params.vec(),
                                                    refinements, rms_eps, fused_cuda));
}

}  // namespace
}  // namespace densora

TORCH_LIBRARY(tessarn_corelib, m) {
  m.def("micro_virtual_forward_packed(Tensor x, Tensor gate_up_w, Tensor down_w, "
        "bool fused_cuda=True) -> Tensor");
  m.def("micro_virtual_refine_packed(Tensor x, Tensor gate_up_w, Tensor down_w, "
        "int refinements, bool fused_cuda=True) -> Tensor");
  m.def("state_aware_forward_packed(Tensor x, Tensor esa_update, Tensor previous_esa, "
        "Tensor previous_state, Tensor[] params, bool fused_cuda=True) -> (Tensor, Tensor)");
  m.def("virtual_state_aware_forward_packed(Tensor x, Tensor esa_update, Tensor previous_esa, "
        "Tensor previous_state, Tensor[] params, Tensor[] virtual_params, int refinements, "
        "float rms_eps=1e-06, bool fused_cuda=True) -> (Tensor, Tensor)");
}

// Each pass routes itself: the fused CUDA kernels for CUDA tensors, the ATen
// composition otherwise. On meta tensors (fake tensors of a trace, symbolic
// sizes included) the composition is the shape function: the pass runs its
// own checks, then ATen's meta functions give the result shapes and dtypes,
// so no second copy of the shape logic exists.
#define TESSARN_CORELIB_IMPLS(m)                                                    \
  m.impl("micro_virtual_forward_packed", &densora::micro_virtual_forward_packed); \
  m.impl("micro_virtual_refine_packed", &densora::micro_virtual_refine_packed);   \
  m.impl("state_aware_forward_packed", &densora::state_aware_op);                 \
  m.impl("virtual_state_aware_forward_packed", &densora::virtual_state_aware_op)

TORCH_LIBRARY_IMPL(tessarn_corelib, CPU, m) {
  TESSARN_CORELIB_IMPLS(m);
}
TORCH_LIBRARY_IMPL(tessarn_corelib, CUDA, m) {
  TESSARN_CORELIB_IMPLS(m);
}
TORCH_LIBRARY_IMPL(tessarn_corelib, Meta, m) {
  TESSARN_CORELIB_IMPLS(m);
}

// The passes have no derivative: a call with inputs that require a gradient
// works, and a backward pass through its outputs raises.
TORCH_LIBRARY_IMPL(tessarn_corelib, Autograd, m) {
  for (const char* name : {"micro_virtual_forward_packed", "micro_virtual_refine_packed",
                           "state_aware_forward_packed", "virtual_state_aware_forward_packed"}) {
    m.impl(name, torch::autograd::autogradNotImplementedFallback());
  }
}
