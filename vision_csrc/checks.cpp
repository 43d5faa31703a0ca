// Argument checks of the vision operators, shared by the front functions
// (ops.cpp), the meta kernels (ops_meta.cpp) and the CUDA host functions
// (ops_cuda.cu, bolt_backward.cu), which are also called directly and must
// refuse what the front refuses before a kernel indexes memory with the
// arguments.
#include <c10/core/SymInt.h>
#include <c10/util/Exception.h>

#include <initializer_list>

#include "common/device.h"
#include "vision_csrc/bolt.h"
#include "vision_csrc/ops.h"
#include "vision_csrc/sizes.h"

namespace tessarn_vision {
namespace {

// Whether the product of `factors` equals `expected`, the product taken
// exactly: one that overflows 64 bits must not wrap around onto a real size,
// since the kernels index the tensor with the factors. `expected` may be a
// symbolic size; the comparison then records a guard.
bool product_equals(const c10::SymInt& expected, std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (__builtin_mul_overflow(product, f, &product)) return false;
  }
  return product == expected;
}

}  // namespace

void check_add_sincos2d(const Tensor& x, int64_t height, int64_t width) {
  TORCH_CHECK(x.dim() == 3, "x must have shape [B,N,D]");
  TORCH_CHECK(height >= 1 && width >= 1, "height and width must be positive");
  TORCH_CHECK(product_equals(x.sym_size(1), {height, width}),
              "token count must equal height*width");
  TORCH_CHECK(x.is_floating_point(), "imaging core token ops require floating-point tensors");
}

void check_scan_reorder(const Tensor& x, int64_t height, int64_t width, int64_t scan_kind) {
  check_add_sincos2d(x, height, width);  // the same token grid
  TORCH_CHECK(static_cast<uint64_t>(scan_kind) <= 3, "scan_kind must be 0..3");
}

void check_sincos2d(const Tensor& reference, int64_t height, int64_t width) {
  TORCH_CHECK(reference.dim() >= 1, "reference must have at least one dimension");
  TORCH_CHECK(reference.is_floating_point(), "reference must be floating point");
  TORCH_CHECK(height >= 1 && width >= 1, "height and width must be positive");
  TORCH_CHECK(reference.sym_size(-1) >= 1, "embedding dimension must be positive");
  if (auto D = reference.sym_size(-1).maybe_as_int()) sincos2d_table_rows(height, width, *D);
}

void check_unpatchify(const Tensor& patches, int64_t gh, int64_t gw, int64_t patch,
                      int64_t channels) {
  TORCH_CHECK(patches.dim() == 3, "patches must have shape [B,N,P*P*C]");
  TORCH_CHECK(gh >= 1 && gw >= 1 && patch >= 1 && channels >= 1,
              "grid/patch/channels must be positive");
  TORCH_CHECK(product_equals(patches.sym_size(1), {gh, gw}), "patch count must equal grid size");
  TORCH_CHECK(product_equals(patches.sym_size(2), {patch, patch, channels}),
              "patch feature size mismatch");
  TORCH_CHECK(patches.is_floating_point(), "patches must be floating point");
  unpatchify_image_size(gh, gw, patch, channels);
}

void check_patchify_layout(const Tensor& image, int64_t patch, bool whole_patches) {
  TORCH_CHECK(image.dim() == 4, "image must have shape [B,C,H,W]");
  TORCH_CHECK(patch >= 1, "patch must be positive");
  TORCH_CHECK(!whole_patches || (image.sym_size(2) % patch == 0 && image.sym_size(3) % patch == 0),
              "image size must be divisible by patch");
  TORCH_CHECK(image.is_floating_point(), "image must be floating point");
  auto C = image.sym_size(1).maybe_as_int(), H = image.sym_size(2).maybe_as_int(),
       W = image.sym_size(3).maybe_as_int();
  if (C && H && W) patchify_token_shape(*H, *W, patch, *C);
}

void check_bolt_full(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                     int64_t latent_dim, int64_t head_dim) {
  TORCH_CHECK(q.dim() == 3 && u.dim() == 3 && g.dim() == 3, "q/u/g must have shape [B,T,H*R]");
  TORCH_CHECK(u.sym_sizes() == q.sym_sizes() && g.sym_sizes() == q.sym_sizes(),
              "q/u/g shapes must match");
  TORCH_CHECK(latent_dim >= 1 && head_dim >= 1 && heads >= 1, "invalid Bolt dimensions");
  TORCH_CHECK(product_equals(q.sym_size(2), {heads, latent_dim}),
              "last dimension must equal heads*latent_dim");
  TORCH_CHECK(u.device() == q.device() && g.device() == q.device(), "q/u/g devices must match");
  TORCH_CHECK(u.scalar_type() == q.scalar_type() && g.scalar_type() == q.scalar_type(),
              "q/u/g dtypes must match");
}

void check_bolt_fused(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                      int64_t latent_dim, int64_t head_dim) {
  namespace dev = tessarn::device;
  dev::check_device_tensors({&q, &u, &g}, "fused Bolt requires CUDA tensors");
  TORCH_CHECK(q.dim() == 3 && u.sizes() == q.sizes() && g.sizes() == q.sizes(),
              "q/u/g shapes must match [B,T,H*R]");
  TORCH_CHECK(u.scalar_type() == q.scalar_type() && g.scalar_type() == q.scalar_type(),
              "q/u/g dtypes must match");
  TORCH_CHECK(bolt_width_matches(q.size(2), heads, latent_dim), "q last dimension mismatch");
  TORCH_CHECK(latent_dim >= 1 && latent_dim <= kBoltMaxLatentDim, "latent_dim must be in 1..64");
  // What bolt_full also rejects: no heads, or a scale of 1/sqrt(0) or of a
  // negative number; and tensors the kernels would read on another device.
  TORCH_CHECK(heads >= 1 && head_dim >= 1, "invalid Bolt dimensions");
  TORCH_CHECK(u.device() == q.device() && g.device() == q.device(), "q/u/g devices must match");
  const int64_t rows = q.size(0) * q.size(1) * heads;  // at most numel(q)
  // One block per row in the gate kernel: a larger grid cannot be launched,
  // and a part of the rows must not be computed silently either.
  TORCH_CHECK(rows <= dev::kMaxGridX, "fused Bolt supports at most ", dev::kMaxGridX,
              " rows (B*T*heads), got ", rows);
}

void check_bolt_backward(const Tensor& grad_out, const Tensor& q, const Tensor& out,
                         const Tensor& stats, int64_t heads) {
  TORCH_CHECK(grad_out.sym_sizes() == q.sym_sizes() && out.sym_sizes() == q.sym_sizes(),
              "grad_out and out must have the shape of q");
  TORCH_CHECK(grad_out.scalar_type() == q.scalar_type() && out.scalar_type() == q.scalar_type(),
              "grad_out and out must have the dtype of q");
  TORCH_CHECK(stats.dim() == 3 && stats.sym_size(0) == q.sym_size(0) &&
                  stats.sym_size(1) == q.sym_size(1) && stats.sym_size(2) == heads &&
                  stats.scalar_type() == at::kFloat,
              "row statistics must be float32 of shape [B,T,heads]");
}

}  // namespace tessarn_vision
