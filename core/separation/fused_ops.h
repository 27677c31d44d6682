// Private to core/separation/.
// The network's element-wise chains as single passes over contiguous memory:
// GroupNorm followed by GELU or GLU (with LayerScale and the residual add),
// and the attention's row softmax. ATen runs each step as its own operator,
// with a fresh output and a parallel region each; here one loop does the
// chain. The arithmetic follows ATen's (x * scale + shift with scale = rstd
// * weight, GELU's exact erf form x/2 (1 + erf(x / sqrt 2)), GLU as
// a / (1 + exp(-b)), softmax as exp(x - max) / sum), with exp to about one
// unit in the last place and erf to 1.5e-7 absolute, vectorised for AVX2.
//
// Available when the processor has AVX2 and FMA; callers keep the ATen chain
// otherwise.
// Thread-safety: pure over their arguments; the tensor-level functions
// parallelise internally, the row kernels are single-threaded.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

namespace morvelin::htdemucs::fused {

bool available();
// available() and `x` is what the tensor-level functions take: a contiguous
// float32 CPU tensor.
bool applies_to(const at::Tensor& x);

// Row kernels (single-threaded, n contiguous floats).
// Sum and sum of squares, accumulated in double.
void moments(const float* x, std::int64_t n, double& sum, double& sum_sq);
// x = gelu(x * scale + shift).
void affine_gelu(float* x, std::int64_t n, float scale, float shift);
// v = (a * sa + ta) * sigmoid(g * sg + tg); out = v, or out += layer_scale * v
// when `accumulate`.
void affine_glu(const float* a, const float* g, std::int64_t n, float sa, float ta, float sg, float tg, float* out,
                bool accumulate, float layer_scale);
// In place softmax of one row.
void softmax(float* x, std::int64_t n);

// Per-channel scale and shift of a GroupNorm over one item of `channels`
// rows of `length` floats (row c at x + c * row_stride): `scale` and
// `shift` receive `channels` values each. Without weight/bias (undefined
// tensors) the affine part is the identity.
void group_norm_affine(const float* x, std::int64_t channels, std::int64_t length, std::int64_t row_stride,
                       std::int64_t groups, const float* weight, const float* bias, double eps, float* scale,
                       float* shift);

// Tensor level, float32 contiguous CPU tensors (N, C, ...), statistics per
// item and group, parallel over the work. `weight`/`bias` may be undefined
// for no affine part; `groups` 0 means no normalisation at all.
// x = gelu(group_norm(x)) in place.
void group_norm_gelu_(at::Tensor& x, std::int64_t groups, const at::Tensor& weight, const at::Tensor& bias);
// glu(group_norm(z)) over dim 1 of z (N, 2C, ...): returns (N, C, ...).
at::Tensor group_norm_glu(const at::Tensor& z, std::int64_t groups, const at::Tensor& weight, const at::Tensor& bias);
// x += layer_scale[c] * glu(group_norm(z)) for x (N, C, ...), z (N, 2C, ...).
void group_norm_glu_add_(at::Tensor& x, const at::Tensor& z, std::int64_t groups, const at::Tensor& weight,
                         const at::Tensor& bias, const at::Tensor& layer_scale);

}  // namespace morvelin::htdemucs::fused
