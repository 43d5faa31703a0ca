// Declarations shared by the front functions (ops.cpp), the CPU implementations
// (ops_cpu.cpp) and the CUDA host functions (ops_cuda.cu, bolt_backward.cu).
#pragma once

#include <ATen/core/Tensor.h>
#include <cstdint>
#include <tuple>

namespace tessarn_vision {

using at::Tensor;

bool has_cuda();

// Argument checks, one per operator with an explicit kernel (checks.cpp). The
// front function, the meta kernel (ops_meta.cpp) and the CUDA host function
// (which tests call directly) all run it, so that an argument is refused with
// the same message whether the call carries data or only shapes, and by
// whichever door it comes in. Sizes are read as SymInts: under torch.compile
// with dynamic shapes the meta kernels see symbolic sizes.
void check_scan_reorder(const Tensor& x, int64_t height, int64_t width, int64_t scan_kind);
void check_add_sincos2d(const Tensor& x, int64_t height, int64_t width);
void check_sincos2d(const Tensor& reference, int64_t height, int64_t width);
void check_unpatchify(const Tensor& patches, int64_t gh, int64_t gw, int64_t patch,
                      int64_t channels);
// The implementations themselves read an image whose sides are not multiples
// of the patch as cropped to its whole patches; only the operator refuses it.
void check_patchify_layout(const Tensor& image, int64_t patch, bool whole_patches = true);
// The checks of bolt_full, which bolt_full_fused also runs off its fused path.
void check_bolt_full(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                     int64_t latent_dim, int64_t head_dim);

// The checks of every fused Bolt host function, on q, u and g.
void check_bolt_fused(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                      int64_t latent_dim, int64_t head_dim);

// The checks of the fused Bolt backward's other tensors against q (q's own
// are check_bolt_full's, or the CUDA host function's).
void check_bolt_backward(const Tensor& grad_out, const Tensor& q, const Tensor& out,
                         const Tensor& stats, int64_t heads);

// Front functions: validate, then route to the CPU or CUDA implementation.
Tensor scan_reorder(const Tensor& x, int64_t height, int64_t width, int64_t scan_kind,
                    int64_t phase, bool inverse);
Tensor add_sincos2d(const Tensor& x, int64_t height, int64_t width);
Tensor sincos2d(const Tensor& reference, int64_t height, int64_t width);
Tensor unpatchify(const Tensor& patches, int64_t gh, int64_t gw, int64_t patch, int64_t channels);
Tensor patchify_layout(const Tensor& image, int64_t patch);

// Composites of ATen operators: they run on any device and autograd derives
// their gradients from the composition.
Tensor bolt_full(const Tensor& q_in, const Tensor& u_in, const Tensor& g_in, int64_t heads,
                 int64_t latent_dim, int64_t head_dim, double eps, bool causal);
Tensor perspective_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t groups,
                        double eps);

// bolt_full's content and scores, which its training operators' CPU kernels
// share: c [B, heads, T, R] in the dtype of u and the float32 scores
// [B, heads, T, T], scaled, with -inf above the diagonal when causal. The
// caller has checked the arguments.
struct BoltScores {
  Tensor c;
  Tensor scores;
};
BoltScores bolt_scores(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                       int64_t latent_dim, int64_t head_dim, double eps, bool causal);

// The Bolt mixer on its fused CUDA path where it has one, else bolt_full.
Tensor bolt_full_fused(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                       int64_t latent_dim, int64_t head_dim, double eps, bool causal);

// CPU implementations.
Tensor scan_reorder_cpu(const Tensor& x_in, int64_t h, int64_t w, int64_t scan_kind,
                        int64_t phase, bool inverse);
Tensor sincos2d_cpu(const Tensor& reference, int64_t h, int64_t w);
Tensor add_sincos2d_cpu(const Tensor& x, int64_t h, int64_t w);
Tensor unpatchify_cpu(const Tensor& patches_in, int64_t gh, int64_t gw, int64_t p, int64_t c);
Tensor patchify_layout_cpu(const Tensor& image_in, int64_t p);

// CUDA host functions.
Tensor scan_reorder_cuda(const Tensor& x, int64_t h, int64_t w, int64_t scan_kind,
                         int64_t phase, bool inverse);
Tensor sincos2d_cuda(const Tensor& reference, int64_t h, int64_t w);
Tensor add_sincos2d_cuda(const Tensor& x, int64_t h, int64_t w);
Tensor unpatchify_cuda(const Tensor& patches, int64_t gh, int64_t gw, int64_t p, int64_t c);
Tensor patchify_layout_cuda(const Tensor& image, int64_t p);
Tensor bolt_full_fused_cuda(const Tensor& q, const Tensor& u, const Tensor& g, int64_t heads,
                            int64_t latent_dim, int64_t head_dim, double eps, bool causal);
// The fused forward that also returns each row's statistic m + log z
// ([B, T, heads], float32), and the backward that takes it: (dq, du, dg).
std::tuple<Tensor, Tensor> bolt_fused_forward_cuda(const Tensor& q, const Tensor& u,
                                                   const Tensor& g, int64_t heads,
                                                   int64_t latent_dim, int64_t head_dim,
                                                   double eps, bool causal);
std::tuple<Tensor, Tensor, Tensor> bolt_fused_backward_cuda(
    const Tensor& grad_out, const Tensor& q, const Tensor& u, const Tensor& g, const Tensor& out,
    const Tensor& stats, int64_t heads, int64_t latent_dim, int64_t head_dim, double eps,
    bool causal);

}  // namespace tessarn_vision
