#include "core/separation/attention_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/base/cpu_features.h"
#include "core/separation/parallel_tasks.h"
#include "core/separation/vector_exp.h"

// The kernels are compiled for their instruction set function by function
// (the rest of the program keeps the baseline one) and only called after
// the processor was asked.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVELIN_ATTENTION_KERNELS
// GCC 12 takes the AVX-512 intrinsics' undefined pass-through operands for
// uninitialised variables once they are inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

namespace morvelin::htdemucs::attention {

namespace {

std::atomic<Kernels> kernel_setting{Kernels::automatic};

// Query rows per task: their scores (64 x 2720 floats for the frequency
// tokens) stay in a Zen 5 core's 1 MB L2 beside the tiles being read.
constexpr std::int64_t QUERY_BLOCK = 64;
// Query rows are padded to a multiple of every tile's row count.
constexpr std::int64_t ROW_ALIGN = 8;
// Keys per pass of the value product: 128 rows of values (24 KB at 48
// floats) stay in L1 while every row group of the block passes over them.
constexpr std::int64_t VALUE_KEYS = 128;

// One call's sizes: keys, keys padded to whole pairs of panels, head width.
struct Layout {
  std::int64_t Nk, keys_padded, hd;
};

// Floats on a 64-byte boundary, so that no vector load crosses a cache line;
// grows only, and is never cleared: every float is written before it is
// read. Kept per thread across calls, so that the pages are faulted in once
// rather than on every layer (page faults are dear on virtual machines).
class AlignedFloats {
 public:
  float* get(std::size_t count) {
    if (size_ < count) {
      storage_.reset(new float[count + 16]);
      size_ = count;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    return storage_.get() + ((64 - address % 64) % 64) / sizeof(float);
  }

 private:
  std::unique_ptr<float[]> storage_;
  std::size_t size_ = 0;
};

// Rounds up to a multiple of 16 floats (64 bytes).
std::int64_t whole_lines(std::int64_t floats) { return (floats + 15) / 16 * 16; }

// A task's working memory: the scaled queries, the scores, the value
// product before its 1/sum, the row sums.
struct BlockBuffers {
  float *queries, *scores, *values, *sums;
};

BlockBuffers block_buffers(AlignedFloats& storage, const Layout& s) {
  const std::int64_t q = whole_lines(QUERY_BLOCK * s.hd), sc = whole_lines(QUERY_BLOCK * s.keys_padded);
  float* base = storage.get(static_cast<std::size_t>(2 * q + sc + QUERY_BLOCK));
  return {base, base + q, base + q + sc, base + 2 * q + sc};
}

// Runs one call with a namespace's kernels: every head packed once, then
// one task per head and block of query rows. Each task's result depends on
// its own rows only.
template <class PackHead, class HeadBlock>
void run_heads(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
               std::int64_t Nq, std::int64_t heads, float scale, float* out, std::int64_t ldo, const Layout& s,
               PackHead pack_head, HeadBlock head_block) {
  const std::int64_t k_floats = whole_lines(s.keys_padded * s.hd), v_floats = whole_lines(s.Nk * s.hd);
  thread_local AlignedFloats packed_storage;
  float* packed = packed_storage.get(static_cast<std::size_t>(heads * (k_floats + v_floats)));
  parallel_tasks(heads, [&](std::int64_t h) {
    float* kp = packed + h * (k_floats + v_floats);
    pack_head(k + h * s.hd, ldk, v + h * s.hd, ldv, s, kp, kp + k_floats);
  });
  const std::int64_t blocks = (Nq + QUERY_BLOCK - 1) / QUERY_BLOCK;
  parallel_tasks(heads * blocks, [&](std::int64_t task) {
    thread_local AlignedFloats storage;
    const std::int64_t h = task / blocks, r0 = task % blocks * QUERY_BLOCK;
    const std::int64_t n = Nq - r0 < QUERY_BLOCK ? Nq - r0 : QUERY_BLOCK;
    const float* kp = packed + h * (k_floats + v_floats);
    BlockBuffers buf = block_buffers(storage, s);
    head_block(q + r0 * ldq + h * s.hd, ldq, n, kp, kp + k_floats, s, scale, out + r0 * ldo + h * s.hd, ldo, buf);
  });
}

#ifdef MORVELIN_ATTENTION_KERNELS

// exp(x) to about one unit in the last place by vector_exp's polynomial.
namespace avx512 {

#define KERNEL __attribute__((target("avx512f")))
using vf = __m512;
constexpr std::int64_t W = 16;
constexpr int SCORE_ROWS = 8;  // 16 accumulators
constexpr int VALUE_ROWS = 8;  // up to 24 accumulators

KERNEL inline vf vzero() { return _mm512_setzero_ps(); }
KERNEL inline vf vload(const float* p) { return _mm512_loadu_ps(p); }
KERNEL inline void vstore(float* p, vf x) { _mm512_storeu_ps(p, x); }
KERNEL inline vf vset1(float x) { return _mm512_set1_ps(x); }
KERNEL inline vf vfma(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
KERNEL inline vf vmax(vf a, vf b) { return _mm512_max_ps(a, b); }
KERNEL inline vf vmul(vf a, vf b) { return _mm512_mul_ps(a, b); }
KERNEL inline vf vadd(vf a, vf b) { return _mm512_add_ps(a, b); }
KERNEL inline vf vsub(vf a, vf b) { return _mm512_sub_ps(a, b); }
KERNEL inline float hsum(vf x) { return _mm512_reduce_add_ps(x); }
KERNEL inline float hmax(vf x) { return _mm512_reduce_max_ps(x); }
// The softmax's arguments are never positive (the row's maximum is taken
// off), so only a lower clamp is needed; 2^n goes on by VSCALEFPS, which
// rounds into the subnormals and to 0 below them. The clamp at -110 (n =
// -159) gives exactly 0 there, the padding keys' -inf included.
constexpr float EXP_FLOOR = -110.0f;
KERNEL inline vf vexp(vf x) {
  using namespace vector_exp;
  vf n;
  const vf p = exp_reduced16(_mm512_max_ps(x, vset1(EXP_FLOOR)), n);
  return _mm512_scalef_ps(p, n);
}

#include "core/separation/attention_kernels.inc"
#undef KERNEL

}  // namespace avx512

namespace avx2 {

#define KERNEL __attribute__((target("avx2,fma")))
using vf = __m256;
constexpr std::int64_t W = 8;
constexpr int SCORE_ROWS = 4;  // 8 accumulators of the 16 registers
constexpr int VALUE_ROWS = 4;  // up to 12

KERNEL inline vf vzero() { return _mm256_setzero_ps(); }
KERNEL inline vf vload(const float* p) { return _mm256_loadu_ps(p); }
KERNEL inline void vstore(float* p, vf x) { _mm256_storeu_ps(p, x); }
KERNEL inline vf vset1(float x) { return _mm256_set1_ps(x); }
KERNEL inline vf vfma(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
KERNEL inline vf vmax(vf a, vf b) { return _mm256_max_ps(a, b); }
KERNEL inline vf vmul(vf a, vf b) { return _mm256_mul_ps(a, b); }
KERNEL inline vf vadd(vf a, vf b) { return _mm256_add_ps(a, b); }
KERNEL inline vf vsub(vf a, vf b) { return _mm256_sub_ps(a, b); }
KERNEL inline float hsum(vf x) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}
KERNEL inline float hmax(vf x) {
  const __m128 h = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q)));
}
// Inputs below about -87 (the padding keys' -inf among them) give 0.
KERNEL inline vf vexp(vf x) { return vector_exp::exp8(x); }

#include "core/separation/attention_kernels.inc"
#undef KERNEL

}  // namespace avx2

// Products in bfloat16 with float32 sums (VDPBF16PS: two products a lane,
// summed into a float32 accumulator), the softmax between them in float32:
// keys packed as pairs of head columns, values as pairs of rows, the
// queries and the weights rounded to bfloat16 pairs before each product.
namespace bf16 {

#define KERNEL __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
using avx512::vf;
using avx512::W;
constexpr int SCORE_ROWS = 8;
constexpr int VALUE_ROWS = 8;

// float32 -> bfloat16 rounded to nearest, ties to even (the processor's
// VCVTNEPS2BF16, one value at a time for the packing).
KERNEL inline std::uint16_t round_bf16(float x) {
  const __m128bh h = _mm_cvtneps_pbh(_mm_set_ss(x));
  return static_cast<std::uint16_t>(_mm_extract_epi16(reinterpret_cast<const __m128i&>(h), 0));
}

KERNEL inline std::uint32_t pair(float lo, float hi) {
  return static_cast<std::uint32_t>(round_bf16(lo)) | (static_cast<std::uint32_t>(round_bf16(hi)) << 16);
}

KERNEL inline vf dot2(vf acc, std::uint32_t a, const void* b) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(a))),
                          reinterpret_cast<__m512bh>(_mm512_loadu_si512(b)));
}

// Keys: panel p of W keys, column pair e at (p * hd/2 + e) * W pairs, key j
// of the panel at pair j; values: row pair e, column c at e * hd + c. Keys
// and value rows beyond Nk are zero.
KERNEL void pack_head(const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, const Layout& s,
                      std::uint32_t* kp, std::uint32_t* vp) {
  const std::int64_t half = s.hd / 2;
  for (std::int64_t p = 0; p < s.keys_padded / W; ++p)
    for (std::int64_t j = 0; j < W; ++j) {
      const std::int64_t key = p * W + j;
      for (std::int64_t e = 0; e < half; ++e)
        kp[(p * half + e) * W + j] = key < s.Nk ? pair(k[key * ldk + 2 * e], k[key * ldk + 2 * e + 1]) : 0u;
    }
  for (std::int64_t e = 0; e < (s.Nk + 1) / 2; ++e)
    for (std::int64_t c = 0; c < s.hd; ++c)
      vp[e * s.hd + c] = pair(v[2 * e * ldv + c], 2 * e + 1 < s.Nk ? v[(2 * e + 1) * ldv + c] : 0.0f);
}

template <int R>
KERNEL void score_tile(const std::uint32_t* q, std::int64_t half, const std::uint32_t* k0, const std::uint32_t* k1,
                       float* s, std::int64_t lds) {
  vf a0[R], a1[R];
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
  for (std::int64_t e = 0; e < half; ++e)
    for (int r = 0; r < R; ++r) {
      a0[r] = dot2(a0[r], q[r * half + e], k0 + e * W);
      a1[r] = dot2(a1[r], q[r * half + e], k1 + e * W);
    }
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(s + r * lds, a0[r]);
    _mm512_storeu_ps(s + r * lds + W, a1[r]);
  }
}

// o[r, c] += sum over row pairs e in [e0, e1) of the weight pair of row r
// times the value pair, for R rows and C vectors of columns.
template <int R, int C>
KERNEL void value_tile(const std::uint32_t* p, std::int64_t ldp, const std::uint32_t* v, std::int64_t hd,
                       std::int64_t e0, std::int64_t e1, float* o, bool first) {
  vf acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(o + r * hd + c * W);
  for (std::int64_t e = e0; e < e1; ++e)
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) acc[r][c] = dot2(acc[r][c], p[r * ldp + e], v + e * hd + c * W);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(o + r * hd + c * W, acc[r][c]);
}

// A row's weights exp(s - max) rounded to bfloat16 pairs into `w`; returns
// the float32 sum of the weights before rounding.
KERNEL float weights_row(float* s, std::int64_t n, std::uint32_t* w) {
  const float sum = avx512::exp_row(s, n);
  for (std::int64_t i = 0; i < n; i += 2 * W) {
    const __m512bh h = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(s + i + W), _mm512_loadu_ps(s + i));
    _mm512_storeu_si512(w + i / 2, reinterpret_cast<const __m512i&>(h));
  }
  return sum;
}

template <int C>
KERNEL void values_for_block(const std::uint32_t* weights, std::int64_t ldw, const std::uint32_t* vp,
                             std::int64_t rows_padded, const Layout& s, float* o) {
  const std::int64_t pairs = (s.Nk + 1) / 2, step = VALUE_KEYS / 2;
  for (std::int64_t e0 = 0; e0 < pairs; e0 += step) {
    const std::int64_t e1 = e0 + step < pairs ? e0 + step : pairs;
    for (std::int64_t c0 = 0; c0 < s.hd; c0 += C * W)
      for (std::int64_t r0 = 0; r0 < rows_padded; r0 += VALUE_ROWS)
        value_tile<VALUE_ROWS, C>(weights + r0 * ldw, ldw, vp + c0, s.hd, e0, e1, o + r0 * s.hd + c0, e0 == 0);
  }
}

// The task's buffers as float32 ones; the bfloat16 pairs reuse them: the
// queries' pairs take half of theirs, the weights' pairs the value product's
// room is too small for, so they go after the scores in `extra`.
KERNEL void head_block(const float* q, std::int64_t ldq, std::int64_t n, const std::uint32_t* kp,
                       const std::uint32_t* vp, const Layout& s, float scale, float* out, std::int64_t ldo,
                       BlockBuffers& buf, std::uint32_t* weights) {
  const std::int64_t rows_padded = (n + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
  const std::int64_t lds = s.keys_padded, ldw = s.keys_padded / 2, half = s.hd / 2;
  auto* qb = reinterpret_cast<std::uint32_t*>(buf.queries);
  float* scores = buf.scores;
  float* o = buf.values;
  for (std::int64_t r = 0; r < rows_padded; ++r)
    for (std::int64_t e = 0; e < half; ++e)
      qb[r * half + e] = r < n ? pair(q[r * ldq + 2 * e] * scale, q[r * ldq + 2 * e + 1] * scale) : 0u;
  for (std::int64_t j = 0; j < s.keys_padded; j += 2 * W) {
    const std::uint32_t* k0 = kp + j * half;
    for (std::int64_t r0 = 0; r0 < rows_padded; r0 += SCORE_ROWS)
      score_tile<SCORE_ROWS>(qb + r0 * half, half, k0, k0 + W * half, scores + r0 * lds + j, lds);
  }
  for (std::int64_t r = 0; r < rows_padded; ++r) {
    float* row = scores + r * lds;
    if (r >= n) {  // padding rows: zero weights
      for (std::int64_t j = 0; j < ldw; ++j) weights[r * ldw + j] = 0u;
      continue;
    }
    for (std::int64_t j = s.Nk; j < s.keys_padded; ++j) row[j] = -INFINITY;
    buf.sums[r] = weights_row(row, s.keys_padded, weights + r * ldw);
  }
  const std::int64_t vectors = s.hd / W;
  if (vectors % 3 == 0)
    values_for_block<3>(weights, ldw, vp, rows_padded, s, o);
  else if (vectors % 2 == 0)
    values_for_block<2>(weights, ldw, vp, rows_padded, s, o);
  else
    values_for_block<1>(weights, ldw, vp, rows_padded, s, o);
  for (std::int64_t r = 0; r < n; ++r) {
    const vf inv = _mm512_set1_ps(1.0f / buf.sums[r]);
    for (std::int64_t d = 0; d < s.hd; d += W)
      _mm512_storeu_ps(out + r * ldo + d, _mm512_mul_ps(_mm512_loadu_ps(o + r * s.hd + d), inv));
  }
}

#undef KERNEL

}  // namespace bf16

// run_heads() for the bfloat16 kernels: packed pairs, and a task's weights
// as pairs after its float32 buffers.
void run_heads_bf16(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                    std::int64_t ldv, std::int64_t Nq, std::int64_t heads, float scale, float* out, std::int64_t ldo,
                    const Layout& s) {
  const std::int64_t k_words = whole_lines(s.keys_padded * s.hd / 2), v_words = whole_lines((s.Nk + 1) / 2 * s.hd);
  thread_local AlignedFloats packed_storage;
  auto* packed = reinterpret_cast<std::uint32_t*>(packed_storage.get(static_cast<std::size_t>(heads * (k_words + v_words))));
  parallel_tasks(heads, [&](std::int64_t h) {
    std::uint32_t* kp = packed + h * (k_words + v_words);
    bf16::pack_head(k + h * s.hd, ldk, v + h * s.hd, ldv, s, kp, kp + k_words);
  });
  const std::int64_t blocks = (Nq + QUERY_BLOCK - 1) / QUERY_BLOCK;
  parallel_tasks(heads * blocks, [&](std::int64_t task) {
    thread_local AlignedFloats storage, weight_storage;
    const std::int64_t h = task / blocks, r0 = task % blocks * QUERY_BLOCK;
    const std::int64_t n = Nq - r0 < QUERY_BLOCK ? Nq - r0 : QUERY_BLOCK;
    const std::uint32_t* kp = packed + h * (k_words + v_words);
    BlockBuffers buf = block_buffers(storage, s);
    auto* weights = reinterpret_cast<std::uint32_t*>(
        weight_storage.get(static_cast<std::size_t>(QUERY_BLOCK * s.keys_padded / 2)));
    bf16::head_block(q + r0 * ldq + h * s.hd, ldq, n, kp, kp + k_words, s, scale, out + r0 * ldo + h * s.hd, ldo,
                     buf, weights);
  });
}

bool ask_avx512f() { return __builtin_cpu_supports("avx512f"); }
bool ask_avx512bf16() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16"); }

#endif  // MORVELIN_ATTENTION_KERNELS

// The processor's support, asked once.
bool has_avx512f() {
#ifdef MORVELIN_ATTENTION_KERNELS
  static const bool yes = ask_avx512f();
  return yes;
#else
  return false;
#endif
}

bool has_avx512bf16() {
#ifdef MORVELIN_ATTENTION_KERNELS
  static const bool yes = ask_avx512bf16();
  return yes;
#else
  return false;
#endif
}

// Floats per vector of the kernels serving heads of `hd` (0: none).
std::int64_t width_for(std::int64_t hd, Products products) {
#ifdef MORVELIN_ATTENTION_KERNELS
  const Kernels setting = kernel_setting.load(std::memory_order_relaxed);
  if (setting == Kernels::off || hd <= 0) return 0;
  if (products == Products::bfloat16) return setting == Kernels::automatic && has_avx512bf16() && hd % 16 == 0 ? 16 : 0;
  if (setting == Kernels::automatic && has_avx512f() && hd % 16 == 0) return 16;
  if (cpu_has_avx2_fma() && hd % 8 == 0) return 8;
#else
  (void)hd, (void)products;
#endif
  return 0;
}

}  // namespace

Kernels set_kernels(Kernels kernels) { return kernel_setting.exchange(kernels); }

bool applies(std::int64_t head_dim, Products products) { return width_for(head_dim, products) != 0; }

void multi_head(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                std::int64_t ldv, std::int64_t Nq, std::int64_t Nk, std::int64_t heads, std::int64_t hd, float scale,
                float* out, std::int64_t ldo, Products products) {
  if (Nq <= 0 || heads <= 0) return;
  if (Nk <= 0) throw std::invalid_argument("attention: no keys");
  const std::int64_t width = width_for(hd, products);
#ifdef MORVELIN_ATTENTION_KERNELS
  if (width == 16 && products == Products::bfloat16) {
    const Layout s{Nk, (Nk + 31) / 32 * 32, hd};
    run_heads_bf16(q, ldq, k, ldk, v, ldv, Nq, heads, scale, out, ldo, s);
    return;
  }
  if (width == 16) {
    const Layout s{Nk, (Nk + 31) / 32 * 32, hd};
    run_heads(q, ldq, k, ldk, v, ldv, Nq, heads, scale, out, ldo, s, avx512::pack_head, avx512::head_block);
    return;
  }
  if (width == 8) {
    const Layout s{Nk, (Nk + 15) / 16 * 16, hd};
    run_heads(q, ldq, k, ldk, v, ldv, Nq, heads, scale, out, ldo, s, avx2::pack_head, avx2::head_block);
    return;
  }
#else
  (void)q, (void)ldq, (void)k, (void)ldk, (void)v, (void)ldv, (void)scale, (void)out, (void)ldo, (void)width;
#endif
  throw std::logic_error("attention: no kernels for these heads on this processor");
}

}  // namespace morvelin::htdemucs::attention
