#include "core/separation/dconv_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

// Compiled for AVX2 + FMA function by function, like the fused norms, and
// only called after fused::available() checked the processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVELIN_DCONV_KERNELS
#define MORVELIN_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace morvelin::htdemucs::dconv_kernels {

namespace {

#ifdef MORVELIN_DCONV_KERNELS

// Output rows per block: RB rows times two vectors of accumulators, two
// input vectors and one broadcast weight fill the sixteen registers.
constexpr int MAX_RB = 6;

// Lanes [0, count) set.
MORVELIN_AVX2 inline __m256i lane_mask(std::int64_t count) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<std::int64_t>(count, 8))), index);
}

// Rows [r0, r0 + RB) of the output over positions [t, t + 16).
template <int RB>
MORVELIN_AVX2 inline void block16(const float* const* in, std::int64_t J, std::int64_t t, const float* w,
                                  const float* bias, std::int64_t R, std::int64_t r0, float* out,
                                  std::int64_t ld_out) {
  __m256 lo[RB], hi[RB];
#pragma GCC unroll 6
  for (int r = 0; r < RB; ++r) lo[r] = hi[r] = _mm256_set1_ps(bias[r0 + r]);
  for (std::int64_t j = 0; j < J; ++j) {
    const __m256 a = _mm256_loadu_ps(in[j] + t), b = _mm256_loadu_ps(in[j] + t + 8);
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
  for (; t + 16 <= n; t += 16) block16<RB>(in, J, t, w, bias, R, r0, out, ld_out);
  if (t < n) block_tail<RB>(in, J, t, n - t, w, bias, R, r0, out, ld_out);
}

MORVELIN_AVX2 void rows_product_avx2(const float* const* in, std::int64_t J, std::int64_t n, const float* w,
                                     const float* bias, std::int64_t R, float* out, std::int64_t ld_out) {
  // Row blocks outermost: the network's inputs (a chunk of up to 48 rows
  // of a few thousand floats, or 6 to 48 rows of a row's length) stay in
  // the second-level cache while every block passes over them.
  for (std::int64_t r0 = 0; r0 < R; r0 += MAX_RB) {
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

#endif  // MORVELIN_DCONV_KERNELS

}  // namespace

void rows_product(const float* const* in, std::int64_t J, std::int64_t n, const float* w, const float* bias,
                  std::int64_t R, float* out, std::int64_t ld_out) {
#ifdef MORVELIN_DCONV_KERNELS
  rows_product_avx2(in, J, n, w, bias, R, out, ld_out);
#else
  (void)in, (void)J, (void)n, (void)w, (void)bias, (void)R, (void)out, (void)ld_out;
  throw std::logic_error("DConv kernels called on a processor without AVX2");
#endif
}

}  // namespace morvelin::htdemucs::dconv_kernels
