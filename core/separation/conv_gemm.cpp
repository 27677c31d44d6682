#include "core/separation/conv_gemm.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <ATen/Parallel.h>

#include "core/separation/dnnl_conv.h"
#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_layers.h"

namespace morvelin::htdemucs {

namespace {

// Floats of im2col columns one thread builds before multiplying: half a MB
// keeps them in the core's L2 cache (512 KB on Zen) next to the output
// block; 2 MB blocks ran the first frequency encoder 1.6x slower.
constexpr std::int64_t COLUMN_BUDGET = std::int64_t{1} << 17;

// Blocks a convolution's output is split into at least (over the batch),
// whatever the thread count, so that up to this many threads share it.
constexpr std::int64_t MIN_BLOCKS = 16;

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

// Our blocked im2col + sgemm; with `glu` the output is glu(conv, dim 1),
// gated block by block so that the full convolution output never exists.
at::Tensor conv2d_blocked(const at::Tensor& x_in, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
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
  // cache, and at least MIN_BLOCKS over the batch to share out. The split
  // does not depend on the thread count, and each block's product runs on
  // one thread: the output is the same bits on one thread or many.
  std::int64_t block = std::max<std::int64_t>(64, COLUMN_BUDGET / std::max<std::int64_t>(KK, pointwise ? 32 : 1));
  std::int64_t blocks = (P + block - 1) / block;
  if (g.N * blocks < MIN_BLOCKS) blocks = std::min(P, (MIN_BLOCKS + g.N - 1) / g.N);
  block = (P + blocks - 1) / blocks;
  blocks = (P + block - 1) / block;

  const float* xp = x.data_ptr<float>();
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

// The arguments of one convolution, in the 4-D form every path takes.
struct ConvCall {
  const at::Tensor &x, &weight, &bias;
  std::int64_t sh, sw, ph, pw, dh, dw;
  bool glu;
  bool plane;  // a 2-D convolution (the frequency branch), not a 1-D one
};

// Runs the calling thread's kernels (OpenMP regions, oneDNN's sgemm and
// primitives, ATen's parallel loops) on this thread alone while it lives.
// omp_set_num_threads is per thread and cheap, unlike at::set_num_threads,
// which also rebuilds LibTorch's other pools.
class OneThreadHere {
 public:
  OneThreadHere() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThreadHere() { omp_set_num_threads(previous_); }
  OneThreadHere(const OneThreadHere&) = delete;
  OneThreadHere& operator=(const OneThreadHere&) = delete;

 private:
  int previous_;
};

at::Tensor run_path(ConvPath path, const ConvCall& c) {
  switch (path) {
    case ConvPath::aten: {
      at::Tensor y = at::conv2d(c.x, c.weight, c.bias, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw});
      // Counted as our products are (2 per multiply-add of the output).
      count_product_flop(static_cast<std::uint64_t>(2 * y.numel() * c.weight.size(1) * c.weight.size(2) *
                                                    c.weight.size(3)));
      return c.glu ? at::glu(y, 1) : y;
    }
    case ConvPath::onednn:
      return dnnl_conv2d(c.x, c.weight, c.bias, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw, c.glu);
    case ConvPath::blocked_one_thread: {
      OneThreadHere one;
      return conv2d_blocked(c.x, c.weight, c.bias, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw, c.glu);
    }
    default:
      return conv2d_blocked(c.x, c.weight, c.bias, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw, c.glu);
  }
}

std::atomic<ConvPath> forced_path{ConvPath::measured};
thread_local ConvPath last_path = ConvPath::blocked;

using ShapeKey = std::array<std::int64_t, 18>;
std::mutex choices_mutex;
std::map<ShapeKey, ConvPath> choices;

ShapeKey key_of(const ConvCall& c, int threads) {
  return {c.x.size(0), c.x.size(1), c.x.size(2), c.x.size(3), c.weight.size(0), c.weight.size(2), c.weight.size(3),
          c.sh, c.sw, c.ph, c.pw, c.dh, c.dw, c.glu ? 1 : 0, c.bias.defined() ? 1 : 0, threads, 0, 0};
}

// Outputs (floats) above which a shape is not measured but runs our blocked
// products over the threads: the first use would hold two outputs at once
// (and ATen's own buffers), raising the separation's peak memory by a
// sixth, while these large shapes keep both threads busy on our path.
constexpr std::int64_t MEASURED_OUTPUT_LIMIT = std::int64_t{1} << 22;

std::int64_t output_floats(const ConvCall& c) {
  const std::int64_t ho = (c.x.size(2) + 2 * c.ph - c.dh * (c.weight.size(2) - 1) - 1) / c.sh + 1;
  const std::int64_t wo = (c.x.size(3) + 2 * c.pw - c.dw * (c.weight.size(3) - 1) - 1) / c.sw + 1;
  return c.x.size(0) * c.weight.size(0) * ho * wo;
}

// The measured choice: the first call of a shape runs every candidate, keeps
// the fastest one's output (so it is the output of the path every later call
// takes) and remembers it.
at::Tensor run_measured(const ConvCall& c) {
  if (output_floats(c) > MEASURED_OUTPUT_LIMIT) {
    last_path = ConvPath::blocked;
    return run_path(ConvPath::blocked, c);
  }
  const int threads = omp_get_max_threads();
  const ShapeKey key = key_of(c, threads);
  {
    std::lock_guard<std::mutex> lock(choices_mutex);
    const auto it = choices.find(key);
    if (it != choices.end()) {
      last_path = it->second;
      return run_path(it->second, c);
    }
  }
  std::vector<ConvPath> candidates{ConvPath::blocked};
  if (threads > 1 && !at::in_parallel_region()) candidates.push_back(ConvPath::blocked_one_thread);
  // ATen's convolution sums in another order: choosing it by timing would
  // make the stems differ in their last bits from run to run (and from one
  // process to the next), so it runs only when asked for.
  ConvPath best = ConvPath::blocked;
  std::int64_t runs = static_cast<std::int64_t>(candidates.size());
  at::Tensor best_out;
  double best_seconds = std::numeric_limits<double>::infinity();
  for (ConvPath path : candidates) {
    const auto t0 = std::chrono::steady_clock::now();
    at::Tensor out = run_path(path, c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seconds < best_seconds) {
      best_seconds = seconds;
      best = path;
      best_out = std::move(out);
    }
  }
  {
    std::lock_guard<std::mutex> lock(choices_mutex);
    // Another thread may have measured the same shape meanwhile: the first
    // stored choice stands, and this call returns that path's output.
    const auto stored = choices.emplace(key, best).first->second;
    if (stored != best) {
      best_out = run_path(stored, c);
      runs += 1;
    }
    best = stored;
  }
  // Every candidate counted its products; the network did them once.
  const at::Tensor& y = best_out;
  const std::int64_t out_channels = c.glu ? 2 * y.size(1) : y.size(1);
  discount_product_flop(static_cast<std::uint64_t>((runs - 1) * 2 * y.size(0) * out_channels * y.size(2) * y.size(3) *
                                                   c.weight.size(1) * c.weight.size(2) * c.weight.size(3)));
  last_path = best;
  return best_out;
}

at::Tensor run_conv(const ConvCall& c) {
  // Products in bfloat16 exist only on our path (ATen's would be float32).
  if (bf16_products_on()) {
    last_path = ConvPath::blocked;
    return run_path(ConvPath::blocked, c);
  }
  const ConvPath forced = forced_path.load();
  if (forced == ConvPath::onednn && !dnnl_convolutions()) {
    last_path = ConvPath::blocked;
    return run_path(ConvPath::blocked, c);
  }
  // The frequency branch's 2-D convolutions take oneDNN's primitives
  // wherever they exist: a rule, not a timing, so the stems never depend on
  // how a first use was timed.
  if (forced == ConvPath::measured && c.plane && dnnl_convolutions()) {
    last_path = ConvPath::onednn;
    return run_path(ConvPath::onednn, c);
  }
  if (forced == ConvPath::measured) return run_measured(c);
  last_path = forced;
  return run_path(forced, c);
}

}  // namespace

ConvPath set_conv_path(ConvPath path) { return forced_path.exchange(path); }

ConvPath conv_path_setting() { return forced_path.load(); }

ConvPath last_conv_path() { return last_path; }

at::Tensor conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                  std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w, std::int64_t dilation_h,
                  std::int64_t dilation_w) {
  if (!takes_fast_path(x, weight))
    return at::conv2d(x, weight, bias, {stride_h, stride_w}, {pad_h, pad_w}, {dilation_h, dilation_w});
  return run_conv({x, weight, bias, stride_h, stride_w, pad_h, pad_w, dilation_h, dilation_w, false, true});
}

at::Tensor conv1d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride,
                  std::int64_t pad, std::int64_t dilation) {
  if (!takes_fast_path(x, weight)) return at::conv1d(x, weight, bias, stride, pad, dilation);
  const at::Tensor x4 = x.unsqueeze(2), w4 = weight.unsqueeze(2);
  return run_conv({x4, w4, bias, 1, stride, 0, pad, 1, dilation, false, false}).squeeze(2);
}

at::Tensor conv2d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride_h,
                      std::int64_t stride_w, std::int64_t pad_h, std::int64_t pad_w) {
  if (!takes_fast_path(x, weight) || !fused::available())
    return at::glu(at::conv2d(x, weight, bias, {stride_h, stride_w}, {pad_h, pad_w}), 1);
  return run_conv({x, weight, bias, stride_h, stride_w, pad_h, pad_w, 1, 1, true, true});
}

at::Tensor conv1d_glu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, std::int64_t stride,
                      std::int64_t pad) {
  if (!takes_fast_path(x, weight) || !fused::available())
    return at::glu(at::conv1d(x, weight, bias, stride, pad), 1);
  const at::Tensor x4 = x.unsqueeze(2), w4 = weight.unsqueeze(2);
  return run_conv({x4, w4, bias, 1, stride, 0, pad, 1, 1, true, false}).squeeze(2);
}

}  // namespace morvelin::htdemucs
