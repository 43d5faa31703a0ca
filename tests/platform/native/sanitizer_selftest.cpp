// A CPU loop with an off-by-one bound, as a CPU implementation could have
// one: it reads one element past the end of its input. Built with the flags of
// the sanitizer build of the product modules; the sanitizer pass must abort on
// it, which shows those flags do instrument CPU code.
#include <ATen/Parallel.h>
#include <ATen/ops/empty_like.h>
#include <torch/extension.h>

namespace {

at::Tensor shifted_copy(const at::Tensor& input) {
  TORCH_CHECK(input.scalar_type() == at::kFloat && input.is_contiguous(), "float32 contiguous");
  at::Tensor out = at::empty_like(input);
  const float* in = input.const_data_ptr<float>();
  float* o = out.data_ptr<float>();
  const int64_t n = input.numel();
  at::parallel_for(0, n, 0, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) o[i] = in[i + 1];  // reads in[n]
  });
  return out;
}

}  // namespace

PYBIND11_MODULE(tessarn_sanitizer_selftest, m) {
  m.def("shifted_copy", &shifted_copy);
}
