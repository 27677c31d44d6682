#include "core/separation/conv_gemm.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ATen/Parallel.h>

#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_layers.h"

namespace morvelin::htdemucs {

namespace {

// Floats of im2col columns one thread builds before multiplying: half a MB
// keeps them in the core's L2 cache (512 KB on Zen) next to the output
// block; 2 MB blocks ran the first frequency encoder 1.6x slower.
constexpr std::int64_t COLUMN_BUDGET = std::int64_t{1} << 17;

struct Geometry {
  std::int64_t N, Ci, H, W, Co, Kh, Kw, sh, sw, ph, pw, dh, dw, Ho, Wo;
  std::int64_t P() const { return Ho * Wo; }
  std::int64_t KK() const { return Ci * Kh * Kw; }
  bool pointwise() const { return Kh == 1 && Kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0; }
};

// Columns (KK, count) for output positions [p0, p0 + count) of one batch
// item: row (ci, kh, kw) holds the input sample each position's kernel tap
// reads, zero where the tap falls into the padding.
void im2col(const Geometry& g, const float* x, std::int64_t p0, std::int64_t count, float* cols) {
  for (std::int64_t ci = 0; ci < g.Ci; ++ci) {
    const float* plane = x + ci * g.H * g.W;
    for (std::int64_t kh = 0; kh < g.Kh; ++kh) {
      for (std::int64_t kw = 0; kw < g.Kw; ++kw) {
        float* dst = cols + ((ci * g.Kh + kh) * g.Kw + kw) * count;
        std::int64_t j = 0, p = p0;
        while (j < count) {
          const std::int64_t oh = p / g.Wo, ow = p % g.Wo;
          const std::int64_t run = std::min(g.Wo - ow, count - j);
          const std::int64_t ih = oh * g.sh - g.ph + kh * g.dh;
          float* d = dst + j;
          if (ih < 0 || ih >= g.H) {
            std::fill_n(d, run, 0.0f);
          } else {
            const float* src = plane + ih * g.W;
            const std::int64_t iw0 = ow * g.sw - g.pw + kw * g.dw;
            if (g.sw == 1) {
              const std::int64_t lo = std::clamp<std::int64_t>(-iw0, 0, run);
              const std::int64_t hi = std::clamp<std::int64_t>(g.W - iw0, lo, run);
              std::fill_n(d, lo, 0.0f);
              if (hi > lo) std::memcpy(d + lo, src + iw0 + lo, static_cast<std::size_t>(hi - lo) * sizeof(float));
              std::fill(d + hi, d + run, 0.0f);
            } else {
              for (std::int64_t q = 0; q < run; ++q) {
                const std::int64_t iw = iw0 + q * g.sw;
                d[q] = (iw >= 0 && iw < g.W) ? src[iw] : 0.0f;
              }
            }
          }
          j += run;
          p += run;
        }
      }
    }
  }
}

float* thread_scratch(std::int64_t floats) {
  thread_local std::vector<float> scratch;
  if (static_cast<std::int64_t>(scratch.size()) < floats) scratch.resize(static_cast<std::size_t>(floats));
  return scratch.data();
}

// A second per-thread buffer: one block of output rows before gating.
float* block_scratch(std::int64_t floats) {
  thread_local std::vector<float> scratch;
  if (static_cast<std::int64_t>(scratch.size()) < floats) scratch.resize(static_cast<std::size_t>(floats));
  return scratch.data();
}

bool takes_fast_path(const at::Tensor& x, const at::Tensor& weight) {
  return fast_gemm() && x.is_cpu() && x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat;
}

// The fast path; with `glu` the output is glu(conv, dim 1), gated block by
// block so that the full convolution output never exists.
at::Tensor conv2d_fast(const at::Tensor& x_in, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                       std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w, std::int64_t dilation_h,
                       std::int64_t dilation_w, bool glu) {
  const at::Tensor x = x_in.contiguous();
  const at::Tensor w = weight.contiguous();
  Geometry g{};
  g.N = x.size(0);
  g.Ci = x.size(1);
  g.H = x.size(2);
  g.W = x.size(3);
  g.Co = w.size(0);
  g.Kh = w.size(2);
  g.Kw = w.size(3);
  g.sh = stride_h;
  g.sw = stride_w;
  g.ph = pad_h;
  g.pw = pad_w;
  g.dh = dilation_h;
  g.dw = dilation_w;
  g.Ho = (g.H + 2 * g.ph - g.dh * (g.Kh - 1) - 1) / g.sh + 1;
  g.Wo = (g.W + 2 * g.pw - g.dw * (g.Kw - 1) - 1) / g.sw + 1;
  TORCH_CHECK(w.size(1) == g.Ci, "conv2d: weight expects ", w.size(1), " input channels, got ", g.Ci);
  TORCH_CHECK(g.Ho > 0 && g.Wo > 0, "conv2d: input too small for the kernel");
  TORCH_CHECK(!glu || g.Co % 2 == 0, "conv2d: GLU needs an even channel count");
  const std::int64_t Cout = glu ? g.Co / 2 : g.Co;
  at::Tensor out = at::empty({g.N, Cout, g.Ho, g.Wo}, x.options());
  const std::int64_t P = g.P(), KK = g.KK();
  const bool pointwise = g.pointwise();

  // Blocks of output positions: small enough for the columns to stay in
  // cache, and at least as many (over the batch) as there are threads.
  std::int64_t block = std::max<std::int64_t>(64, COLUMN_BUDGET / std::max<std::int64_t>(KK, pointwise ? 32 : 1));
  std::int64_t blocks = (P + block - 1) / block;
  const std::int64_t threads = at::get_num_threads();
  if (g.N * blocks < threads) blocks = std::min(P, (threads + g.N - 1) / g.N);
  block = (P + blocks - 1) / blocks;
  blocks = (P + block - 1) / block;

  const float* xp = x.data_ptr<float>();
  if (pointwise && g.N == 1 && !glu) {
    // One product over all positions: oneDNN blocks and threads it itself.
    float* op = out.data_ptr<float>();
    if (bias.defined()) {
      const at::Tensor b = bias.contiguous();
      for (std::int64_t o = 0; o < g.Co; ++o) std::fill_n(op + o * P, P, b.data_ptr<float>()[o]);
    }
    gemm(false, false, g.Co, P, g.Ci, 1.0f, w.data_ptr<float>(), g.Ci, xp, P, bias.defined() ? 1.0f : 0.0f, op, P);
    return out;
  }
  const float* wp = w.data_ptr<float>();
  const float* bp = bias.defined() ? bias.contiguous().data_ptr<float>() : nullptr;
  float* op = out.data_ptr<float>();
  at::parallel_for(0, g.N * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t n = item / blocks;
      const std::int64_t p0 = (item % blocks) * block;
      const std::int64_t count = std::min(block, P - p0);
      const float* xn = xp + n * g.Ci * g.H * g.W;
      // With GLU the product goes to a block buffer, row stride `count`.
      float* on = glu ? block_scratch(g.Co * count) : op + n * g.Co * P + p0;
      const std::int64_t ldo = glu ? count : P;
      if (bp != nullptr)
        for (std::int64_t o = 0; o < g.Co; ++o) std::fill_n(on + o * ldo, count, bp[o]);
      const float beta = bp != nullptr ? 1.0f : 0.0f;
      if (pointwise) {
        gemm(false, false, g.Co, count, g.Ci, 1.0f, wp, g.Ci, xn + p0, P, beta, on, ldo);
      } else {
        float* cols = thread_scratch(KK * count);
        im2col(g, xn, p0, count, cols);
        gemm(false, false, g.Co, count, KK, 1.0f, wp, KK, cols, count, beta, on, ldo);
      }
      if (glu) {
        float* gated = op + n * Cout * P + p0;
        for (std::int64_t o = 0; o < Cout; ++o)
          fused::affine_glu(on + o * count, on + (o + Cout) * count, count, 1.0f, 0.0f, 1.0f, 0.0f, gated + o * P,
                            false, 1.0f);
      }
    }
  });
  return out;
}

}  // namespace

at::Tensor conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                  std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w, std::int64_t dilation_h,
                  std::int64_t dilation_w) {
  if (!takes_fast_path(x, weight))
    return at::conv2d(x, weight, bias, {stride_h, stride_w}, {pad_h, pad_w}, {dilation_h, dilation_w});
  return conv2d_fast(x, weight, bias, stride_h, stride_w, pad_h, pad_w, dilation_h, dilation_w, false);
}

at::Tensor conv1d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride,
                  std::int64_t pad, std::int64_t dilation) {
  if (!takes_fast_path(x, weight)) return at::conv1d(x, weight, bias, stride, pad, dilation);
  return conv2d_fast(x.unsqueeze(2), weight.unsqueeze(2), bias, 1, stride, 0, pad, 1, dilation, false).squeeze(2);
}

at::Tensor conv2d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                      std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w) {
  if (!takes_fast_path(x, weight) || !fused::available())
    return at::glu(at::conv2d(x, weight, bias, {stride_h, stride_w}, {pad_h, pad_w}), 1);
  return conv2d_fast(x, weight, bias, stride_h, stride_w, pad_h, pad_w, 1, 1, true);
}

at::Tensor conv1d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride,
                      std::int64_t pad) {
  if (!takes_fast_path(x, weight) || !fused::available())
    return at::glu(at::conv1d(x, weight, bias, stride, pad), 1);
  return conv2d_fast(x.unsqueeze(2), weight.unsqueeze(2), bias, 1, stride, 0, pad, 1, 1, true).squeeze(2);
}

}  // namespace morvelin::htdemucs
