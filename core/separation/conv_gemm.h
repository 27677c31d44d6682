// Convolutions of the separation network as blocked im2col + matrix
// products through htdemucs::gemm (oneDNN's sgemm when the build found it).
// LibTorch's own convolutions take an im2col + system-BLAS path with one
// thread, which is many times slower with Debian's reference BLAS; these run
// at the same speed whatever the thread count and the BLAS.
//
// Which way a shape runs is decided without timing wherever the candidates
// sum in different orders, so that the stems never depend on how a timing
// came out. The frequency branch's 2-D convolutions take oneDNN's own
// convolution primitives whenever the build and the library have them
// (dnnl_conv.h). The rest (1-D convolutions, or everything without oneDNN)
// is measured: on a shape's first use in the process both candidate paths
// run once (our blocked products over the threads, the same on one thread;
// they give the same bits) and the fastest is kept for that shape, thread
// count and processor for the rest of the process. ATen's convolution is
// not a candidate; set_conv_path(aten) runs it for comparison. Shapes with
// large outputs (over 4 Mi floats) always take the blocked path over the
// threads, so that measuring never holds two large outputs at once.
//
// Private to the separation area. Thread-safety: pure over their arguments
// (the table of choices is shared under a lock); they parallelise internally
// over blocks of output positions (each block's product runs single-threaded
// inside the parallel region).
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

namespace morvelin::htdemucs {

// The ways a convolution can run. `measured` (the default) is the engine's
// own choice (oneDNN for 2-D shapes where it exists, else the faster of the
// blocked ones); the rest force one path (tests, benchmarks). A forced
// `onednn` without oneDNN runs the blocked path.
enum class ConvPath { measured, blocked, blocked_one_thread, aten, onednn };
// Process-wide; returns the previous setting.
ConvPath set_conv_path(ConvPath path);
// The current setting.
ConvPath conv_path_setting();
// The path the last convolution on this thread ran (after a measured
// first use, the one chosen).
ConvPath last_conv_path();

// y = conv2d(x, weight, bias) for x (N, Ci, H, W), weight (Co, Ci, Kh, Kw),
// bias (Co) or undefined, zero padding, no groups. Float32 CPU tensors take
// the fast path; anything else goes to ATen.
at::Tensor conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                  std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w, std::int64_t dilation_h = 1,
                  std::int64_t dilation_w = 1);

// y = conv1d(x, weight, bias) for x (N, Ci, T), weight (Co, Ci, K).
at::Tensor conv1d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride = 1,
                  std::int64_t pad = 0, std::int64_t dilation = 1);

// glu(conv2d(x, ...), dim 1) and glu(conv1d(x, ...), dim 1) (Co even): each
// block of output positions is multiplied into a small buffer and gated from
// there, so that the convolution's full output, twice the result, is never
// held. With no fused kernels on this processor, ATen's two steps.
at::Tensor conv2d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                      std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w);
at::Tensor conv1d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride = 1,
                      std::int64_t pad = 0);

}  // namespace morvelin::htdemucs
