// The _corelib Python module: the packed forward passes as plain functions.
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/utils/pybind.h>

#include <utility>

#include "densora/csrc/pass_bindings.h"

namespace py = pybind11;

namespace {

// The pass with the warnings of the torch operators it calls (an element
// type's experimental support, say) raised as Python warnings when it
// returns, as torch's own functions do, instead of printed to stderr. When
// the pass fails, they are raised before its error: left for an enclosing
// handler (the dispatcher's, when the pass runs inside a custom operator),
// they would be raised while the error is already set, which Python turns
// into a SystemError.
template <typename Result, typename... Args>
auto with_python_warnings(Result (*pass)(Args...)) {
  return [pass](Args... args) -> Result {
    torch::PyWarningHandler warnings;
    try {
      return pass(std::forward<Args>(args)...);
    } catch (...) {
      warnings.set_in_exception();
      throw;
    }
  };
}

}  // namespace

PYBIND11_MODULE(_corelib, m) {
  m.doc() = "Densora optimized native C++/CUDA inference backend";
  densora::def_passes(m, [](auto pass) { return with_python_warnings(pass); });
}
