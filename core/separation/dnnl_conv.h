// The frequency branch's convolutions through oneDNN's own convolution
// primitives (direct kernels over channel-blocked layouts), which need no
// im2col copies (nine times the input for a 3x3 kernel), the part of our
// blocked path that is bound by memory bandwidth and does not scale to two
// threads. The transposed convolutions have one too, but it ran the
// decoders' shapes 1.7-2.3x slower than our blocked products, so the engine
// runs it only when forced (comparisons, tests).
//
// Each shape's primitive is built once per process and thread count (a
// primitive splits its work for the count it was built with) and kept, with
// the reorders between the tensors' plain layout and the one the primitive
// asked for. Large outputs run in chunks of rows, so that the blocked copies
// of input and output stay small beside the network's own tensors. Weights
// are reordered once, on their first use, and kept while the weight tensor
// lives.
//
// Whether a convolution runs here is decided by a rule, never by timing:
// these kernels sum in another order than ours, and the stems must not
// depend on how a timing came out. Every kernel here gives the same bits on
// one thread as on several (a test holds it to that), so the per-layer
// thread choice stays invisible in the stems.
//
// Private to the separation area. Thread-safety: pure over their arguments;
// the caches are shared under a lock.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

namespace morvelin::htdemucs {

// Whether the build has oneDNN's headers and the library loaded matches them.
bool dnnl_convolutions();

// y = conv2d(x, weight, bias) for float32 CPU tensors x (N, Ci, H, W),
// weight (Co, Ci, Kh, Kw), bias (Co) or undefined; zero padding, no groups.
// With `glu`, glu(y, dim 1) (Co even).
at::Tensor dnnl_conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                       std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w, std::int64_t dilation_h,
                       std::int64_t dilation_w, bool glu);

// Transposed convolution along the frequency axis of x (B, Ci, F, T) with
// weight (Ci, Co, K, 1) and stride (stride, 1), keeping only output rows
// [first, first + count) (first + count <= (F - 1) * stride + K, K >= stride).
at::Tensor dnnl_conv_transpose_rows(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                    std::int64_t stride, std::int64_t first, std::int64_t count);

}  // namespace morvelin::htdemucs
