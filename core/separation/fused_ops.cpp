/*
 * Computes GroupNorm statistics and applies the normalization together with GELU, GLU or softmax,
 * using AVX2/FMA vector kernels over contiguous float rows. norm_affine_all sums each group's
 * floats in double precision, split into pieces that run in parallel, and folds mean, variance,
 * weight and bias into one scale and shift per item and channel. The row passes then apply those
 * values, with GELU in place or with GLU into a fresh tensor or a residual. The public entry
 * points call the *_avx2 kernels only when they were compiled in, and throw otherwise, so callers
 * check available() first.
 */
#include "core/separation/fused_ops.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/base/cpu_features.h"
#include "core/separation/parallel_tasks.h"
#include "core/separation/vector_exp.h"

// The vector kernels are compiled for AVX2 + FMA function by function (the
// rest of the program keeps the baseline instruction set) and only called
// after available() checked the processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVELIN_FUSED_KERNELS
#define MORVELIN_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace morvelin::htdemucs::fused {

namespace {

// Eight floats fill one 256-bit register; every loop steps by V and each Tail holds one vector.
constexpr std::int64_t V = 8;  // floats per vector

#ifdef MORVELIN_FUSED_KERNELS

using vector_exp::exp8;

// erf(x) with an absolute error below 1.5e-7 (Abramowitz and Stegun 7.1.26:
// 1 - t (a1 + a2 t + ... + a5 t^4) exp(-x^2), t = 1 / (1 + p |x|)), the
// sign restored at the end.
MORVELIN_AVX2 inline __m256 erf8(__m256 x) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
  // erf is odd, so the polynomial runs on |x| and the sign bit taken here is ORed back into the
  // result at the end.
  const __m256 sign = _mm256_and_ps(x, sign_bit);
  const __m256 ax = _mm256_andnot_ps(sign_bit, x);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), ax, one));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  // Flipping the sign bit of x*x gives exp(-x^2) without a separate negation.
  const __m256 e = exp8(_mm256_xor_ps(_mm256_mul_ps(ax, ax), sign_bit));
  const __m256 r = _mm256_fnmadd_ps(_mm256_mul_ps(p, t), e, one);
  return _mm256_or_ps(r, sign);
}

// Exact-erf GELU, 0.5 x (1 + erf(x / sqrt 2)).
MORVELIN_AVX2 inline __m256 gelu8(__m256 x) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 alpha = _mm256_set1_ps(static_cast<float>(M_SQRT1_2));
  return _mm256_mul_ps(_mm256_mul_ps(x, half), _mm256_add_ps(one, erf8(_mm256_mul_ps(x, alpha))));
}

MORVELIN_AVX2 inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // Negates x by flipping its sign bit, so the result is 1 / (1 + exp(-x)).
  const __m256 neg = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
  return _mm256_div_ps(one, _mm256_add_ps(one, exp8(neg)));
}

// A tail of fewer than 8 floats goes through the same vector code in a
// zero-padded copy, so that every element sees the same arithmetic.
struct Tail {
  // Zero-initialised, so the unused lanes of a partial tail hold 0 rather than leftover memory.
  alignas(32) float v[V] = {};
};

// Each float is widened to double before it is added, and four double accumulators run side by
// side. They are combined in one fixed pairwise order and the scalar tail is added last, so the
// result depends only on the data and n. For n = 10, eight floats go through the vector loop and
// two through the scalar loop.
MORVELIN_AVX2 void moments_avx2(const float* x, std::int64_t n, double& sum, double& sum_sq) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), q0 = _mm256_setzero_pd(), q1 = _mm256_setzero_pd();
  std::int64_t i = 0;
  for (; i + V <= n; i += V) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    s0 = _mm256_add_pd(s0, lo);
    s1 = _mm256_add_pd(s1, hi);
    q0 = _mm256_fmadd_pd(lo, lo, q0);
    q1 = _mm256_fmadd_pd(hi, hi, q1);
  }
  alignas(32) double a[4], b[4];
  _mm256_store_pd(a, _mm256_add_pd(s0, s1));
  _mm256_store_pd(b, _mm256_add_pd(q0, q1));
  double s = (a[0] + a[1]) + (a[2] + a[3]), q = (b[0] + b[1]) + (b[2] + b[3]);
  for (; i < n; ++i) {
    const double v = x[i];
    s += v;
    q += v * v;
  }
  sum = s;
  sum_sq = q;
}

// x becomes gelu(x * scale + shift) in place; the tail is copied out, run through the same vector
// code and only its n - i real floats copied back.
MORVELIN_AVX2 void affine_gelu_avx2(float* x, std::int64_t n, float scale, float shift) {
  const __m256 s = _mm256_set1_ps(scale), t = _mm256_set1_ps(shift);
  std::int64_t i = 0;
  for (; i + V <= n; i += V) _mm256_storeu_ps(x + i, gelu8(_mm256_fmadd_ps(_mm256_loadu_ps(x + i), s, t)));
  if (i < n) {
    Tail tail;
    std::copy(x + i, x + n, tail.v);
    _mm256_store_ps(tail.v, gelu8(_mm256_fmadd_ps(_mm256_load_ps(tail.v), s, t)));
    std::copy(tail.v, tail.v + (n - i), x + i);
  }
}

// With accumulate set, out += layer_scale * v; otherwise out = v, and out is still loaded only in
// the accumulate case.
MORVELIN_AVX2 inline void glu8(const float* a, const float* g, float* out, __m256 sa, __m256 ta, __m256 sg, __m256 tg,
                               bool accumulate, __m256 layer_scale) {
  const __m256 va = _mm256_fmadd_ps(_mm256_loadu_ps(a), sa, ta);
  const __m256 vg = _mm256_fmadd_ps(_mm256_loadu_ps(g), sg, tg);
  const __m256 v = _mm256_mul_ps(va, sigmoid8(vg));
  _mm256_storeu_ps(out, accumulate ? _mm256_add_ps(_mm256_loadu_ps(out), _mm256_mul_ps(layer_scale, v)) : v);
}

MORVELIN_AVX2 void affine_glu_avx2(const float* a, const float* g, std::int64_t n, float sa, float ta, float sg,
                                   float tg, float* out, bool accumulate, float layer_scale) {
  const __m256 vsa = _mm256_set1_ps(sa), vta = _mm256_set1_ps(ta), vsg = _mm256_set1_ps(sg), vtg = _mm256_set1_ps(tg);
  const __m256 ls = _mm256_set1_ps(layer_scale);
  std::int64_t i = 0;
  for (; i + V <= n; i += V) glu8(a + i, g + i, out + i, vsa, vta, vsg, vtg, accumulate, ls);
  if (i < n) {
    Tail ta8, tg8, to8;
    std::copy(a + i, a + n, ta8.v);
    std::copy(g + i, g + n, tg8.v);
    // The tail of out is copied as well, so the accumulating form adds to the existing values;
    // only the real floats are written back.
    std::copy(out + i, out + n, to8.v);
    glu8(ta8.v, tg8.v, to8.v, vsa, vta, vsg, vtg, accumulate, ls);
    std::copy(to8.v, to8.v + (n - i), out + i);
  }
}

MORVELIN_AVX2 void softmax_avx2(float* x, std::int64_t n) {
  // An empty row is left untouched, which also avoids 1 / 0 below.
  if (n <= 0) return;
  // Maximum, then exp(x - max) with its sum, then times 1/sum, as ATen's
  // last-dimension softmax.
  __m256 m = _mm256_set1_ps(-INFINITY);
  std::int64_t i = 0;
  for (; i + V <= n; i += V) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
  alignas(32) float lanes[V];
  _mm256_store_ps(lanes, m);
  float mx = lanes[0];
  // Reduces the eight lanes and then the scalar tail; for n < 8 the lanes are still -inf and mx
  // comes from the tail alone.
  for (std::int64_t k = 1; k < V; ++k) mx = std::max(mx, lanes[k]);
  for (; i < n; ++i) mx = std::max(mx, x[i]);
  const __m256 vmx = _mm256_set1_ps(mx);
  __m256 acc = _mm256_setzero_ps();
  i = 0;
  for (; i + V <= n; i += V) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmx));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  _mm256_store_ps(lanes, acc);
  float sum = 0.0f;
  // Lanes are added in a fixed order before the tail's values, keeping the sum independent of
  // anything but n and the data.
  for (std::int64_t k = 0; k < V; ++k) sum += lanes[k];
  if (i < n) {
    Tail tail;
    // The tail is padded with -INFINITY rather than zeros, and only its real lanes are written
    // back and summed.
    std::fill(tail.v, tail.v + V, -INFINITY);
    std::copy(x + i, x + n, tail.v);
    _mm256_store_ps(tail.v, exp8(_mm256_sub_ps(_mm256_load_ps(tail.v), vmx)));
    for (std::int64_t k = 0; k < n - i; ++k) {
      x[i + k] = tail.v[k];
      sum += tail.v[k];
    }
  }
  const __m256 inv = _mm256_set1_ps(1.0f / sum);
  i = 0;
  for (; i + V <= n; i += V) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
  // The scalar tail uses the same reciprocal as the vector loop, so every element is scaled by the
  // same float.
  const float s = 1.0f / sum;
  for (; i < n; ++i) x[i] *= s;
}

#endif  // MORVELIN_FUSED_KERNELS

#ifndef MORVELIN_FUSED_KERNELS
[[noreturn]] void unavailable() { throw std::logic_error("fused kernels called on a processor without AVX2"); }
#endif

// Items (N), channels (dim 1) and floats per channel row of a (N, C, ...)
// tensor.
struct Layout {
  std::int64_t N, C, L;
};

// For (2, 6, 4, 5) this gives N = 2, C = 6, L = 20; C = 0 yields L = 0 instead of dividing by
// zero.
Layout layout_of(const at::Tensor& t) {
  TORCH_CHECK(t.dim() >= 2 && t.is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous(),
              "fused: expected a contiguous float CPU tensor");
  return {t.size(0), t.size(1), t.size(1) == 0 ? 0 : t.numel() / (t.size(0) * t.size(1))};
}

// Per item and channel scale and shift of a GroupNorm over `x` (N, C, L),
// the statistics over pieces of each group's span in parallel. groups 0:
// identity.
void norm_affine_all(const float* x, const Layout& s, std::int64_t groups, const at::Tensor& weight,
                     const at::Tensor& bias, std::vector<float>& scale, std::vector<float>& shift) {
  // Defaults of scale 1 and shift 0 make groups == 0 an identity affine.
  scale.assign(static_cast<std::size_t>(s.N * s.C), 1.0f);
  shift.assign(static_cast<std::size_t>(s.N * s.C), 0.0f);
  if (groups == 0) return;
  TORCH_CHECK(s.C % groups == 0, "fused: channels not divisible by the groups");
  const std::int64_t span = s.C / groups * s.L;  // floats per group, contiguous
  constexpr std::int64_t PIECE = std::int64_t{1} << 16;
  // Spans longer than 65536 floats are split; a span of 200000 gives 4 pieces of 50000.
  const std::int64_t pieces = std::max<std::int64_t>(1, (span + PIECE - 1) / PIECE);
  const std::int64_t tasks = s.N * groups * pieces;
  std::vector<double> sums(static_cast<std::size_t>(2 * tasks));
  parallel_tasks(tasks, [&](std::int64_t k) {
    // Here `group` is the flattened index n * groups + g, and (n * groups + g) * span is the
    // group's offset because each item's groups lie one after another.
    const std::int64_t group = k / pieces, p = k % pieces;
    // Integer bounds p * span / pieces tile the span exactly, with no gaps or overlap.
    const std::int64_t lo = p * span / pieces, hi = (p + 1) * span / pieces;
    moments(x + group * span + lo, hi - lo, sums[static_cast<std::size_t>(2 * k)],
            sums[static_cast<std::size_t>(2 * k + 1)]);
  });
  const float* w = weight.defined() ? weight.data_ptr<float>() : nullptr;
  const float* b = bias.defined() ? bias.data_ptr<float>() : nullptr;
  const std::int64_t per_group = s.C / groups;
  for (std::int64_t n = 0; n < s.N; ++n) {
    for (std::int64_t g = 0; g < groups; ++g) {
      double sum = 0.0, sq = 0.0;
      // Pieces are combined in index order after the parallel pass, so the statistics do not
      // depend on which thread ran which piece.
      for (std::int64_t p = 0; p < pieces; ++p) {
        const std::size_t k = static_cast<std::size_t>((n * groups + g) * pieces + p);
        sum += sums[2 * k];
        sq += sums[2 * k + 1];
      }
      const double count = static_cast<double>(span);
      const double mean = sum / count;
      // E[x^2] - mean^2 can come out slightly negative through rounding; the clamp keeps the
      // square root defined.
      const double var = std::max(sq / count - mean * mean, 0.0);
      const double rstd = 1.0 / std::sqrt(var + 1e-5);
      for (std::int64_t c = g * per_group; c < (g + 1) * per_group; ++c) {
        // With scale = rstd * w and shift = b - scale * mean, x * scale + shift equals (x - mean)
        // * rstd * w + b.
        const double sc = rstd * (w != nullptr ? w[c] : 1.0);
        scale[static_cast<std::size_t>(n * s.C + c)] = static_cast<float>(sc);
        shift[static_cast<std::size_t>(n * s.C + c)] = static_cast<float>((b != nullptr ? b[c] : 0.0) - sc * mean);
      }
    }
  }
}

// Rows per parallel task: enough floats to outweigh the task's overhead.
std::int64_t row_grain(std::int64_t L) {
  // Aims at about 16384 floats per task: L = 100 gives 163 rows, and any L of 16384 or more gives
  // one row.
  return std::max<std::int64_t>(1, (std::int64_t{1} << 14) / std::max<std::int64_t>(1, L));
}

// Channels [0, C) of z are the values and [C, 2C) the gates; output row r = n * C + c lies at out
// + r * L, matching an (N, C, L) tensor.
void glu_rows(const at::Tensor& z, std::int64_t groups, const at::Tensor& weight, const at::Tensor& bias, float* out,
              bool accumulate, const float* layer_scale) {
  const Layout s = layout_of(z);
  TORCH_CHECK(s.C % 2 == 0, "fused: GLU needs an even channel count");
  const std::int64_t C = s.C / 2;
  const float* zp = z.data_ptr<float>();
  std::vector<float> scale, shift;
  norm_affine_all(zp, s, groups, weight, bias, scale, shift);
  const std::int64_t grain = row_grain(s.L), rows = s.N * C;
  parallel_tasks((rows + grain - 1) / grain, [&](std::int64_t task) {
    for (std::int64_t r = task * grain; r < std::min(rows, (task + 1) * grain); ++r) {
      const std::int64_t n = r / C, c = r % C;
      const std::size_t ka = static_cast<std::size_t>(n * s.C + c), kg = ka + static_cast<std::size_t>(C);
      // The gate's scale and shift sit C entries after the value's, at index kg.
      affine_glu(zp + (n * s.C + c) * s.L, zp + (n * s.C + C + c) * s.L, s.L, scale[ka], shift[ka], scale[kg],
                 shift[kg], out + r * s.L, accumulate, layer_scale != nullptr ? layer_scale[c] : 1.0f);
    }
  });
}

}  // namespace

bool available() {
#ifdef MORVELIN_FUSED_KERNELS
  return cpu_has_avx2_fma();
#else
  return false;
#endif
}

// The fused kernels need no more than these checks on the tensor itself; shapes are checked by
// each entry point.
bool applies_to(const at::Tensor& x) {
  return available() && x.is_cpu() && x.scalar_type() == at::kFloat && x.is_contiguous();
}

void moments(const float* x, std::int64_t n, double& sum, double& sum_sq) {
#ifdef MORVELIN_FUSED_KERNELS
  moments_avx2(x, n, sum, sum_sq);
#else
  (void)x, (void)n, (void)sum, (void)sum_sq;
  unavailable();
#endif
}

void affine_gelu(float* x, std::int64_t n, float scale, float shift) {
#ifdef MORVELIN_FUSED_KERNELS
  affine_gelu_avx2(x, n, scale, shift);
#else
  (void)x, (void)n, (void)scale, (void)shift;
  unavailable();
#endif
}

void affine_glu(const float* a, const float* g, std::int64_t n, float sa, float ta, float sg, float tg, float* out,
                bool accumulate, float layer_scale) {
#ifdef MORVELIN_FUSED_KERNELS
  affine_glu_avx2(a, g, n, sa, ta, sg, tg, out, accumulate, layer_scale);
#else
  (void)a, (void)g, (void)n, (void)sa, (void)ta, (void)sg, (void)tg, (void)out, (void)accumulate, (void)layer_scale;
  unavailable();
#endif
}

void softmax(float* x, std::int64_t n) {
#ifdef MORVELIN_FUSED_KERNELS
  softmax_avx2(x, n);
#else
  (void)x, (void)n;
  unavailable();
#endif
}

// Computes the same statistics as norm_affine_all for a single item whose channel rows are
// row_stride floats apart, serially and with the caller's eps.
void group_norm_affine(const float* x, std::int64_t channels, std::int64_t length, std::int64_t row_stride,
                       std::int64_t groups, const float* weight, const float* bias, double eps, float* scale,
                       float* shift) {
  const std::int64_t per_group = channels / groups;
  for (std::int64_t g = 0; g < groups; ++g) {
    double sum = 0.0, sq = 0.0;
    for (std::int64_t c = g * per_group; c < (g + 1) * per_group; ++c) {
      double s1 = 0.0, s2 = 0.0;
      moments(x + c * row_stride, length, s1, s2);
      sum += s1;
      sq += s2;
    }
    // The count covers every float of the group, per_group * length.
    const double count = static_cast<double>(per_group * length);
    const double mean = sum / count;
    const double rstd = 1.0 / std::sqrt(std::max(sq / count - mean * mean, 0.0) + eps);
    for (std::int64_t c = g * per_group; c < (g + 1) * per_group; ++c) {
      const double sc = rstd * (weight != nullptr ? weight[c] : 1.0);
      scale[c] = static_cast<float>(sc);
      shift[c] = static_cast<float>((bias != nullptr ? bias[c] : 0.0) - sc * mean);
    }
  }
}

void group_norm_gelu_(at::Tensor& x, std::int64_t groups, const at::Tensor& weight, const at::Tensor& bias) {
  const Layout s = layout_of(x);
  float* xp = x.data_ptr<float>();
  // Without groups each float is independent, so the tensor is cut into flat chunks of 16384
  // floats instead of rows.
  if (groups == 0) {  // plain GELU: the tensor as one flat array
    constexpr std::int64_t CHUNK = std::int64_t{1} << 14;
    const std::int64_t total = x.numel();
    parallel_tasks((total + CHUNK - 1) / CHUNK, [&](std::int64_t k) {
      affine_gelu(xp + k * CHUNK, std::min(CHUNK, total - k * CHUNK), 1.0f, 0.0f);
    });
    return;
  }
  std::vector<float> scale, shift;
  norm_affine_all(xp, s, groups, weight, bias, scale, shift);
  const std::int64_t grain = row_grain(s.L), rows = s.N * s.C;
  parallel_tasks((rows + grain - 1) / grain, [&](std::int64_t task) {
    for (std::int64_t r = task * grain; r < std::min(rows, (task + 1) * grain); ++r)
      affine_gelu(xp + r * s.L, s.L, scale[static_cast<std::size_t>(r)], shift[static_cast<std::size_t>(r)]);
  });
}

at::Tensor group_norm_glu(const at::Tensor& z, std::int64_t groups, const at::Tensor& weight, const at::Tensor& bias) {
  std::vector<std::int64_t> shape = z.sizes().vec();
  // GLU halves dim 1, so (N, 2C, ...) becomes (N, C, ...).
  shape[1] /= 2;
  at::Tensor out = at::empty(shape, z.options());
  glu_rows(z, groups, weight, bias, out.data_ptr<float>(), false, nullptr);
  return out;
}

void group_norm_glu_add_(at::Tensor& x, const at::Tensor& z, std::int64_t groups, const at::Tensor& weight,
                         const at::Tensor& bias, const at::Tensor& layer_scale) {
  const Layout sx = layout_of(x), sz = layout_of(z);
  // The residual must have half of z's channels and the same items and row length, since GLU
  // output row r is added to x's row r.
  TORCH_CHECK(sx.N == sz.N && 2 * sx.C == sz.C && sx.L == sz.L, "fused: GLU input and residual do not match");
  // layer_scale is indexed per output channel c and must hold at least C floats.
  glu_rows(z, groups, weight, bias, x.data_ptr<float>(), true, layer_scale.data_ptr<float>());
}

}  // namespace morvelin::htdemucs::fused
