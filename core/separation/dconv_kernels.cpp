/*
 * Computes dense per-position products and gated residual updates with hand-written AVX2 and
 * AVX-512 vector kernels, choosing the width anew at each call. rows_product forms out[r, t] =
 * bias[r] + sum over j of w[j*R + r] * in[j][t]. It tiles output rows into register blocks and
 * positions into pairs of vectors, and masks the tail so nothing past position n is touched.
 * gated_residual adds layer_scale * (sa*a + ta) * sigmoid(sg*g + tg) into out. The 16-float
 * kernels serve only while the processor has AVX-512F and the process-wide setting is automatic;
 * otherwise the 8-float product or fused::affine_glu runs.
 */
#include "core/separation/dconv_kernels.h"

// GCC 12 takes the AVX-512 intrinsics' undefined pass-through operands for
// uninitialised variables once they are inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/separation/fused_ops.h"
#include "core/separation/vector_exp.h"

// Compiled for AVX2 + FMA function by function, like the fused norms, and
// only called after fused::available() checked the processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVELIN_DCONV_KERNELS
// Per-function target attributes let the rest of the file compile for the baseline architecture
// while only these functions use the wider instructions.
#define MORVELIN_AVX2 __attribute__((target("avx2,fma")))
#define MORVELIN_AVX512 __attribute__((target("avx512f")))
#endif

namespace morvelin::htdemucs::dconv_kernels {

namespace {

#ifdef MORVELIN_DCONV_KERNELS

// Output rows per block: RB rows times two vectors of accumulators, two
// input vectors and one broadcast weight fill the sixteen registers.
constexpr int MAX_RB = 6;

// Lanes [0, count) set.
MORVELIN_AVX2 inline __m256i lane_mask(std::int64_t count) {
  // Signed compare of min(count, 8) against the lane indices: count 11 sets all eight lanes, count
  // 3 sets lanes 0..2, and any count of zero or less sets none, which is how block_tail's upper
  // half goes empty when fewer than 9 positions remain.
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<std::int64_t>(count, 8))), index);
}

// Rows [r0, r0 + RB) of the output over positions [t, t + 16).
template <int RB>
MORVELIN_AVX2 inline void block16(const float* const* in, std::int64_t J, std::int64_t t, const float* w,
                                  const float* bias, std::int64_t R, std::int64_t r0, float* out,
                                  std::int64_t ld_out) {
  // Accumulators start at the bias, so each output is the bias followed by one fused multiply-add
  // per input row j in ascending order; bias must hold R floats because it is read
  // unconditionally.
  __m256 lo[RB], hi[RB];
#pragma GCC unroll 6
  for (int r = 0; r < RB; ++r) lo[r] = hi[r] = _mm256_set1_ps(bias[r0 + r]);
  for (std::int64_t j = 0; j < J; ++j) {
    // These unmasked loads stay in bounds because rows_block calls block16 only while t + 16 <= n.
    const __m256 a = _mm256_loadu_ps(in[j] + t), b = _mm256_loadu_ps(in[j] + t + 8);
    // Weights are j-major: the R weights of input row j are contiguous, so a block's RB weights
    // sit side by side.
    const float* wj = w + j * R + r0;
#pragma GCC unroll 6
    for (int r = 0; r < RB; ++r) {
      const __m256 wr = _mm256_broadcast_ss(wj + r);
      lo[r] = _mm256_fmadd_ps(a, wr, lo[r]);
      hi[r] = _mm256_fmadd_ps(b, wr, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < RB; ++r) {
    _mm256_storeu_ps(out + (r0 + r) * ld_out + t, lo[r]);
    _mm256_storeu_ps(out + (r0 + r) * ld_out + t + 8, hi[r]);
  }
}

// The same over the last count < 16 positions from t, through masked loads
// and stores (nothing beyond the rows' ends is read or written).
template <int RB>
MORVELIN_AVX2 inline void block_tail(const float* const* in, std::int64_t J, std::int64_t t, std::int64_t count,
                                     const float* w, const float* bias, std::int64_t R, std::int64_t r0, float* out,
                                     std::int64_t ld_out) {
  // For count 5, m_lo covers lanes 0..4 and m_hi is empty; for count 13, m_lo is full and m_hi
  // covers lanes 0..4. Masked-off lanes load zero and are never stored.
  const __m256i m_lo = lane_mask(count), m_hi = lane_mask(count - 8);
  __m256 lo[RB], hi[RB];
#pragma GCC unroll 6
  for (int r = 0; r < RB; ++r) lo[r] = hi[r] = _mm256_set1_ps(bias[r0 + r]);
  for (std::int64_t j = 0; j < J; ++j) {
    const __m256 a = _mm256_maskload_ps(in[j] + t, m_lo), b = _mm256_maskload_ps(in[j] + t + 8, m_hi);
    const float* wj = w + j * R + r0;
#pragma GCC unroll 6
    for (int r = 0; r < RB; ++r) {
      const __m256 wr = _mm256_broadcast_ss(wj + r);
      lo[r] = _mm256_fmadd_ps(a, wr, lo[r]);
      hi[r] = _mm256_fmadd_ps(b, wr, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < RB; ++r) {
    _mm256_maskstore_ps(out + (r0 + r) * ld_out + t, m_lo, lo[r]);
    _mm256_maskstore_ps(out + (r0 + r) * ld_out + t + 8, m_hi, hi[r]);
  }
}

template <int RB>
MORVELIN_AVX2 void rows_block(const float* const* in, std::int64_t J, std::int64_t n, const float* w,
                              const float* bias, std::int64_t R, std::int64_t r0, float* out, std::int64_t ld_out) {
  std::int64_t t = 0;
  // For n = 40 this runs full blocks at t = 0 and t = 16, then an 8-position tail at t = 32.
  for (; t + 16 <= n; t += 16) block16<RB>(in, J, t, w, bias, R, r0, out, ld_out);
  if (t < n) block_tail<RB>(in, J, t, n - t, w, bias, R, r0, out, ld_out);
}

MORVELIN_AVX2 void rows_product_avx2(const float* const* in, std::int64_t J, std::int64_t n, const float* w,
                                     const float* bias, std::int64_t R, float* out, std::int64_t ld_out) {
  // Row blocks outermost: the network's inputs (a chunk of up to 48 rows
  // of a few thousand floats, or 6 to 48 rows of a row's length) stay in
  // the second-level cache while every block passes over them.
  for (std::int64_t r0 = 0; r0 < R; r0 += MAX_RB) {
    // R = 14 runs blocks of 6, 6 and 2. The template size keeps the accumulators in registers; the
    // loop ends before R - r0 can reach zero, so the default case only ever sees 1.
    switch (std::min<std::int64_t>(MAX_RB, R - r0)) {
      case 6: rows_block<6>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 5: rows_block<5>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 4: rows_block<4>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 3: rows_block<3>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 2: rows_block<2>(in, J, n, w, bias, R, r0, out, ld_out); break;
      default: rows_block<1>(in, J, n, w, bias, R, r0, out, ld_out); break;
    }
  }
}


// Sixteen floats a vector: up to 12 output rows by two vectors of
// positions (24 accumulators of the 32 registers), every block through
// masked loads and stores.
constexpr int MAX_RB16 = 12;

// Counts of 16 or more take the full mask directly, keeping the shift below 16; count 4 gives 0xf,
// and any count of zero or less is clamped to give 0.
MORVELIN_AVX512 inline __mmask16 mask16(std::int64_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xffff)
                     : static_cast<__mmask16>((1u << static_cast<unsigned>(std::max<std::int64_t>(count, 0))) - 1u);
}

template <int RB>
MORVELIN_AVX512 void rows_block16(const float* const* in, std::int64_t J, std::int64_t n, const float* w,
                                  const float* bias, std::int64_t R, std::int64_t r0, float* out,
                                  std::int64_t ld_out) {
  // Every 32-position step is masked, so no separate tail kernel is needed: for n - t = 20, m_lo
  // is full and m_hi covers 4 lanes; for n - t = 10, m_hi is 0 and the upper half neither loads
  // nor stores.
  for (std::int64_t t = 0; t < n; t += 32) {
    const __mmask16 m_lo = mask16(n - t), m_hi = mask16(n - t - 16);
    __m512 lo[RB], hi[RB];
#pragma GCC unroll 12
    for (int r = 0; r < RB; ++r) lo[r] = hi[r] = _mm512_set1_ps(bias[r0 + r]);
    for (std::int64_t j = 0; j < J; ++j) {
      const __m512 a = _mm512_maskz_loadu_ps(m_lo, in[j] + t), b = _mm512_maskz_loadu_ps(m_hi, in[j] + t + 16);
      const float* wj = w + j * R + r0;
#pragma GCC unroll 12
      for (int r = 0; r < RB; ++r) {
        const __m512 wr = _mm512_set1_ps(wj[r]);
        lo[r] = _mm512_fmadd_ps(a, wr, lo[r]);
        hi[r] = _mm512_fmadd_ps(b, wr, hi[r]);
      }
    }
#pragma GCC unroll 12
    for (int r = 0; r < RB; ++r) {
      _mm512_mask_storeu_ps(out + (r0 + r) * ld_out + t, m_lo, lo[r]);
      _mm512_mask_storeu_ps(out + (r0 + r) * ld_out + t + 16, m_hi, hi[r]);
    }
  }
}

MORVELIN_AVX512 void rows_product_avx512(const float* const* in, std::int64_t J, std::int64_t n, const float* w,
                                         const float* bias, std::int64_t R, float* out, std::int64_t ld_out) {
  for (std::int64_t r0 = 0; r0 < R; r0 += MAX_RB16) {
    // R = 48 runs four blocks of 12; R = 14 runs 12, then 2.
    switch (std::min<std::int64_t>(MAX_RB16, R - r0)) {
      case 12: rows_block16<12>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 11: rows_block16<11>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 10: rows_block16<10>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 9: rows_block16<9>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 8: rows_block16<8>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 7: rows_block16<7>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 6: rows_block16<6>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 5: rows_block16<5>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 4: rows_block16<4>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 3: rows_block16<3>(in, J, n, w, bias, R, r0, out, ld_out); break;
      case 2: rows_block16<2>(in, J, n, w, bias, R, r0, out, ld_out); break;
      default: rows_block16<1>(in, J, n, w, bias, R, r0, out, ld_out); break;
    }
  }
}

// fused::affine_glu's accumulate step on sixteen lanes, the tail masked.
MORVELIN_AVX512 void gated_residual_avx512(const float* a, const float* g, std::int64_t n, float sa, float ta,
                                           float sg, float tg, float* out, float layer_scale) {
  const __m512 vsa = _mm512_set1_ps(sa), vta = _mm512_set1_ps(ta), vsg = _mm512_set1_ps(sg), vtg = _mm512_set1_ps(tg);
  const __m512 ls = _mm512_set1_ps(layer_scale), one = _mm512_set1_ps(1.0f);
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = mask16(n - i);
    // Both operands get their affine transform (scale, then shift) before gating; masked lanes
    // load zero and are never stored.
    const __m512 va = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), vsa, vta);
    const __m512 vg = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, g + i), vsg, vtg);
    // Flipping the sign bit negates vg, giving the exp(-x) in sigmoid(x) = 1 / (1 + exp(-x)).
    const __m512 neg = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(vg), _mm512_set1_epi32(INT32_MIN)));
    const __m512 sig = _mm512_div_ps(one, _mm512_add_ps(one, vector_exp::exp16(neg)));
    const __m512 v = _mm512_mul_ps(va, sig);
    // out is read as well as written, so it must already hold the running residual; lanes beyond n
    // are left untouched.
    _mm512_mask_storeu_ps(out + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, out + i), _mm512_mul_ps(ls, v)));
  }
}

bool ask_avx512f() { return __builtin_cpu_supports("avx512f"); }

#endif  // MORVELIN_DCONV_KERNELS

std::atomic<Kernels> kernel_setting{Kernels::automatic};

// Whether the sixteen-float kernels serve now (the processor asked once).
bool wide() {
#ifdef MORVELIN_DCONV_KERNELS
  // A function-local static, so the processor query runs once on first use with thread-safe
  // initialisation, while the setting is read on every call so that set_kernels takes effect at
  // once.
  static const bool has_avx512f = ask_avx512f();
  return has_avx512f && kernel_setting.load(std::memory_order_relaxed) == Kernels::automatic;
#else
  return false;
#endif
}

}  // namespace

// Returns the previous setting so that a test or benchmark can restore it.
Kernels set_kernels(Kernels kernels) { return kernel_setting.exchange(kernels); }

// in holds J row pointers, each readable for n floats; w holds J * R weights, j-major; out holds R
// rows of n floats at stride ld_out, all overwritten.
void rows_product(const float* const* in, std::int64_t J, std::int64_t n, const float* w, const float* bias,
                  std::int64_t R, float* out, std::int64_t ld_out) {
#ifdef MORVELIN_DCONV_KERNELS
  // Any setting other than automatic, or a processor without AVX-512F, takes the 8-float kernels;
  // the choice is made once per call, so one product never mixes widths.
  if (wide())
    rows_product_avx512(in, J, n, w, bias, R, out, ld_out);
  else
    rows_product_avx2(in, J, n, w, bias, R, out, ld_out);
#else
  (void)in, (void)J, (void)n, (void)w, (void)bias, (void)R, (void)out, (void)ld_out;
  // Builds without the kernels compiled in have no product here at all, so the call throws.
  throw std::logic_error("DConv kernels called on a processor without AVX2");
#endif
}

void gated_residual(const float* a, const float* g, std::int64_t n, float sa, float ta, float sg, float tg, float* out,
                    float layer_scale) {
#ifdef MORVELIN_DCONV_KERNELS
  if (wide()) {
    gated_residual_avx512(a, g, n, sa, ta, sg, tg, out, layer_scale);
    return;
  }
#endif
  // The narrow setting and builds without the kernels hand the whole step to fused::affine_glu
  // with its accumulate flag set.
  fused::affine_glu(a, g, n, sa, ta, sg, tg, out, true, layer_scale);
}

}  // namespace morvelin::htdemucs::dconv_kernels
