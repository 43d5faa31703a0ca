// The form a kernel reads its operands in.
#pragma once

#include <ATen/core/Tensor.h>

namespace tessarn {

// Dense, and with any lazy negation applied: contiguous() alone keeps a
// negated view (the imaginary part of a conjugate, say) as it is, whose memory
// holds the values' negatives. No copy when the tensor already is dense.
inline at::Tensor dense(const at::Tensor& t) { return t.resolve_neg().contiguous(); }

}  // namespace tessarn
