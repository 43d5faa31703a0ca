// Whether autograd records a call: one of its tensors carries a forward-mode
// tangent, or grad mode is on and one requires a gradient. The operators
// decide with it whether to record a differentiable path or run kernels that
// autograd cannot see into: a tangent that went down to those kernels would
// be dropped without a word, so it takes the recorded path too, which either
// carries it (compositions of ATen operators) or refuses it (a custom
// autograd Function has no forward-mode formula).
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/core/grad_mode.h>

#include <initializer_list>
#include <vector>

namespace tessarn {

inline bool records_gradient(std::initializer_list<const at::Tensor*> tensors,
                             std::initializer_list<const std::vector<at::Tensor>*> lists = {}) {
  // Forward-mode AD runs in no-grad mode too; level 0 is the one ATen's own
  // derivatives use.
  const bool grad_mode = at::GradMode::is_enabled();
  const auto records = [grad_mode](const at::Tensor& t) {
    return t.defined() && ((grad_mode && t.requires_grad()) || t._fw_grad(0).defined());
  };
  for (const at::Tensor* t : tensors) {
    if (records(*t)) return true;
  }
  for (const std::vector<at::Tensor>* list : lists) {
    for (const at::Tensor& t : *list) {
      if (records(t)) return true;
    }
  }
  return false;
}

}  // namespace tessarn
