// The HTDemucs building blocks declared in htdemucs_layers.h: the weight
// reader, matrix products, linear and transposed-convolution helpers, DConv
// loading and running, and moving weights between devices. The
// cross-transformer's own loading and running live in htdemucs_transformer.cpp.
#include "core/separation/htdemucs_layers.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <ATen/Parallel.h>
#include <immintrin.h>

#include "core/checkpoint/checkpoint.h"
#include "core/separation/models.h"
#include "core/separation/conv_gemm.h"
#include "core/separation/dconv_kernels.h"
#include "core/separation/dnnl_conv.h"
#include "core/separation/fused_ops.h"
#include "core/separation/parallel_tasks.h"

#ifdef MORVELIN_HAVE_DNNL
// The oneDNN LibTorch's CPU build links (Debian: libdnnl2, headers from
// libdnnl-dev of the same version); its C++ API is header-only over the C one.
#include <dnnl.h>
#include <dnnl.hpp>
#endif

namespace morvelin {

// ---------------------------------------------------------------------------
// Weight reading

namespace htdemucs {

WeightReader::WeightReader(const Checkpoint& checkpoint, std::string origin)
    : checkpoint_(checkpoint), origin_(std::move(origin)) {}

void WeightReader::fail(const std::string& what) const {
  throw std::runtime_error("Model weights do not fit the network (" + origin_ + "): " + what);
}

at::Tensor WeightReader::take(const std::string& name, const std::vector<std::int64_t>& shape) {
  const CheckpointTensor* t = checkpoint_.find(name);
  if (t == nullptr) fail("missing tensor '" + name + "'");
  if (t->shape != shape) {
    std::ostringstream os;
    os << "tensor '" << name << "' has shape (";
    for (std::size_t i = 0; i < t->shape.size(); ++i) os << (i ? ", " : "") << t->shape[i];
    os << "), expected (";
    for (std::size_t i = 0; i < shape.size(); ++i) os << (i ? ", " : "") << shape[i];
    os << ")";
    fail(os.str());
  }
  std::int64_t numel = 1;
  for (auto s : shape) numel *= s;
  if (static_cast<std::int64_t>(t->values.size()) != numel) fail("tensor '" + name + "' holds the wrong count");
  taken_.insert(name);
  return at::from_blob(const_cast<float*>(t->values.data()), shape, at::kFloat).clone();
}

void WeightReader::check_all_taken() const {
  for (const auto& entry : checkpoint_.state)
    if (taken_.count(entry.first) == 0) fail("unexpected tensor '" + entry.first + "'");
}

// ---------------------------------------------------------------------------
// Matrix products

namespace {
std::atomic<std::uint64_t> product_flop{0};

#ifdef MORVELIN_HAVE_DNNL
// The library loaded at run time must be the one the header describes: a
// different major version may change the functions' signatures.
bool dnnl_matches_header() {
  static const bool matches = [] {
    const dnnl_version_t* v = dnnl_version();
    return v != nullptr && v->major == DNNL_VERSION_MAJOR;
  }();
  return matches;
}
#endif
}  // namespace

bool fast_gemm() {
#ifdef MORVELIN_HAVE_DNNL
  return dnnl_matches_header();
#else
  return false;
#endif
}

void count_product_flop(std::uint64_t flop) { product_flop.fetch_add(flop, std::memory_order_relaxed); }
void discount_product_flop(std::uint64_t flop) { product_flop.fetch_sub(flop, std::memory_order_relaxed); }

namespace {
std::atomic<bool> bf16_products{false};

#ifdef MORVELIN_HAVE_DNNL
// float32 -> bfloat16, rounded to nearest, ties to even, NaN kept a NaN: the
// processor's own conversion (VCVTNEPS2BF16), which exists wherever these
// products run. Like oneDNN's kernels it reads float32 subnormals as zero.
// Sixteen values an instruction: a scalar loop here cost more than the
// product itself for the network's smaller shapes.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void to_bf16(const float* src, std::int64_t rows,
                                                                             std::int64_t cols, std::int64_t ld,
                                                                             std::uint16_t* dst) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * ld;
    std::uint16_t* d = dst + r * cols;
    std::int64_t c = 0;
    for (; c + 16 <= cols; c += 16) {
      const __m256bh h = _mm512_cvtneps_pbh(_mm512_loadu_ps(s + c));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + c), reinterpret_cast<const __m256i&>(h));
    }
    if (c < cols) {
      const __mmask16 tail = static_cast<__mmask16>((1u << (cols - c)) - 1u);
      const __m256bh h = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(tail, s + c));
      _mm256_mask_storeu_epi16(d + c, tail, reinterpret_cast<const __m256i&>(h));
    }
  }
}

// C = alpha op(A) op(B) + beta C with A and B rounded to bfloat16 and the
// products summed in float32 (oneDNN's matmul; inside a parallel region it
// runs on the calling thread). The operands are converted into per-thread
// buffers in their stored orientation, and the transposes given to oneDNN as
// strides.
void gemm_bf16(bool trans_a, bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
               const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C,
               std::int64_t ldc) {
  using dnnl::memory;
  thread_local dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  thread_local dnnl::stream stream(engine);
  thread_local std::vector<std::uint16_t> a16, b16;
  const std::int64_t a_rows = trans_a ? K : M, a_cols = trans_a ? M : K;
  const std::int64_t b_rows = trans_b ? N : K, b_cols = trans_b ? K : N;
  if (static_cast<std::int64_t>(a16.size()) < a_rows * a_cols) a16.resize(static_cast<std::size_t>(a_rows * a_cols));
  if (static_cast<std::int64_t>(b16.size()) < b_rows * b_cols) b16.resize(static_cast<std::size_t>(b_rows * b_cols));
  to_bf16(A, a_rows, a_cols, lda, a16.data());
  to_bf16(B, b_rows, b_cols, ldb, b16.data());
  const memory::desc a_md({M, K}, memory::data_type::bf16,
                          trans_a ? memory::dims{1, a_cols} : memory::dims{a_cols, 1});
  const memory::desc b_md({K, N}, memory::data_type::bf16,
                          trans_b ? memory::dims{1, b_cols} : memory::dims{b_cols, 1});
  const memory::desc c_md({M, N}, memory::data_type::f32, memory::dims{ldc, 1});
  // Built once per shape, thread and thread count (a primitive splits its
  // work for the count it was built with): building one costs more than
  // running most of the network's small products.
  using Key = std::array<std::int64_t, 11>;
  thread_local std::map<Key, dnnl::matmul> built;
  std::int32_t alpha_bits = 0, beta_bits = 0;
  std::memcpy(&alpha_bits, &alpha, sizeof alpha);
  std::memcpy(&beta_bits, &beta, sizeof beta);
  const Key key{M, N, K, trans_a, trans_b, a_cols, b_cols, ldc, alpha_bits, beta_bits, omp_get_max_threads()};
  auto it = built.find(key);
  if (it == built.end()) {
    dnnl::primitive_attr attr;
    if (alpha != 1.0f) attr.set_output_scales(0, {alpha});
    if (beta != 0.0f) {
      dnnl::post_ops ops;
      ops.append_sum(beta);
      attr.set_post_ops(ops);
    }
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), attr, engine);
    it = built.emplace(key, dnnl::matmul(pd)).first;
  }
  it->second.execute(stream, {{DNNL_ARG_SRC, memory(a_md, engine, a16.data())},
                              {DNNL_ARG_WEIGHTS, memory(b_md, engine, b16.data())},
                              {DNNL_ARG_DST, memory(c_md, engine, C)}});
  stream.wait();
}
#endif
}  // namespace

bool bf16_supported() {
#ifdef MORVELIN_HAVE_DNNL
  if (!dnnl_matches_header()) return false;
  // oneDNN's own reading of the processor (AVX512_BF16, or AMX beyond it).
  const dnnl_cpu_isa_t isa = dnnl_get_effective_cpu_isa();
  return (isa & dnnl_cpu_isa_avx512_core_bf16) == dnnl_cpu_isa_avx512_core_bf16;
#else
  return false;
#endif
}

bool set_bf16_products(bool on) {
  if (on && !bf16_supported()) return false;
  bf16_products.store(on);
  return true;
}

bool bf16_products_on() { return bf16_products.load(std::memory_order_relaxed); }

void gemm(bool trans_a, bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
          std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
  if (M == 0 || N == 0) return;
  count_product_flop(static_cast<std::uint64_t>(2 * M * N * K));
#ifdef MORVELIN_HAVE_DNNL
  if (bf16_products_on()) {
    gemm_bf16(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  if (fast_gemm()) {
    if (dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc) !=
        dnnl_success)
      throw std::runtime_error("HTDemucs: matrix product failed");
    return;
  }
#endif
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  at::Tensor a = trans_a ? at::from_blob(const_cast<float*>(A), {M, K}, {1, lda}, f32)
                         : at::from_blob(const_cast<float*>(A), {M, K}, {lda, 1}, f32);
  at::Tensor b = trans_b ? at::from_blob(const_cast<float*>(B), {K, N}, {1, ldb}, f32)
                         : at::from_blob(const_cast<float*>(B), {K, N}, {ldb, 1}, f32);
  at::Tensor c = at::from_blob(C, {M, N}, {ldc, 1}, f32);
  if (beta == 0.0f) c.zero_();
  c.addmm_(a, b, beta, alpha);
}

at::Tensor linear(const at::Tensor& x, const Conv& p) {
  if (!fast_gemm() || !x.is_cpu()) return at::linear(x, p.weight, p.bias);
  const at::Tensor xc = x.contiguous();
  const std::int64_t in = xc.size(-1), out = p.weight.size(0), rows = xc.numel() / in;
  std::vector<std::int64_t> shape = xc.sizes().vec();
  shape.back() = out;
  at::Tensor y = at::empty(shape, xc.options());
  float* yp = y.data_ptr<float>();
  const float* bp = p.bias.data_ptr<float>();
  // The bias rows are the product's starting values; written over the
  // threads (up to 16 MB for the transformer's feed-forward).
  constexpr std::int64_t ROWS_PER_TASK = 256;
  parallel_tasks((rows + ROWS_PER_TASK - 1) / ROWS_PER_TASK, [&](std::int64_t task) {
    for (std::int64_t r = task * ROWS_PER_TASK; r < std::min(rows, (task + 1) * ROWS_PER_TASK); ++r)
      std::copy_n(bp, out, yp + r * out);
  });
  gemm(false, true, rows, out, in, 1.0f, xc.data_ptr<float>(), in, p.weight.data_ptr<float>(), in, 1.0f, yp, out);
  return y;
}

at::Tensor conv_transpose_rows(const at::Tensor& x_in, const Conv& p, std::int64_t stride, std::int64_t first,
                               std::int64_t count) {
  const bool freq = x_in.dim() == 4;
  // ConvPath::onednn forces oneDNN's primitive for the frequency branch
  // (comparison only: it ran the decoders' shapes 1.7-2.3x slower than these
  // blocked products, `bench_conv --benchmark_filter=BM_transposed`).
  if (freq && p.weight.size(2) >= stride && dnnl_convolutions() && !bf16_products_on() &&
      conv_path_setting() == ConvPath::onednn)
    return dnnl_conv_transpose_rows(x_in, p.weight, p.bias, stride, first, count);
  const at::Tensor x = x_in.contiguous();
  const std::int64_t B = x.size(0), Ci = x.size(1), F = x.size(2), T = freq ? x.size(3) : 1;
  const std::int64_t Co = p.weight.size(1), K = p.weight.size(2);
  at::Tensor out = at::empty(freq ? std::vector<std::int64_t>{B, Co, count, T} : std::vector<std::int64_t>{B, Co, count},
                             x.options());
  float* op = out.data_ptr<float>();
  const float* bias = p.bias.data_ptr<float>();
  const float* w = p.weight.data_ptr<float>();
  // Each task owns a block of output channels and walks the input rows in
  // blocks: the product's columns for its channels (OB * K rows by a few
  // input rows) stay in the second-level cache between being multiplied
  // and overlap-added. (Columns for all channels and many rows at once went
  // out to memory and back.) Output channels are independent, and every
  // block, product shape and sum order is fixed whatever the thread count.
  const std::int64_t OB = std::max<std::int64_t>(1, std::min(Co, 48 / std::max<std::int64_t>(1, K)));
  const std::int64_t FB = std::max<std::int64_t>(1, (std::int64_t{1} << 16) / (OB * K * T));
  const std::int64_t channel_blocks = (Co + OB - 1) / OB;
  for (std::int64_t b = 0; b < B; ++b) {
    const float* xb = x.data_ptr<float>() + b * Ci * F * T;
    parallel_tasks(channel_blocks, [&](std::int64_t task) {
      thread_local std::vector<float> cols;
      const std::int64_t o0 = task * OB, ob = std::min(OB, Co - o0);
      for (std::int64_t o = o0; o < o0 + ob; ++o) std::fill_n(op + (b * Co + o) * count * T, count * T, bias[o]);
      cols.resize(static_cast<std::size_t>(OB * K * FB * T));
      float* cp = cols.data();
      for (std::int64_t f0 = 0; f0 < F; f0 += FB) {
        const std::int64_t fb = std::min(FB, F - f0), n = fb * T;
        gemm(true, false, ob * K, n, Ci, 1.0f, w + o0 * K, Co * K, xb + f0 * T, F * T, 0.0f, cp, n);
        for (std::int64_t o = o0; o < o0 + ob; ++o) {
          float* dst_channel = op + (b * Co + o) * count * T;
          for (std::int64_t k = 0; k < K; ++k) {
            const float* row = cp + ((o - o0) * K + k) * n;
            for (std::int64_t f = 0; f < fb; ++f) {
              const std::int64_t r = (f0 + f) * stride + k - first;
              if (r < 0 || r >= count) continue;
              float* dst = dst_channel + r * T;
              const float* src = row + f * T;
              for (std::int64_t t = 0; t < T; ++t) dst[t] += src[t];
            }
          }
        }
      }
    });
  }
  return out;
}

void move(Conv& c, const at::Device& d) {
  if (c.weight.defined()) c.weight = c.weight.to(d);
  if (c.bias.defined()) c.bias = c.bias.to(d);
}

void move(Norm& n, const at::Device& d) {
  if (n.weight.defined()) n.weight = n.weight.to(d);
  if (n.bias.defined()) n.bias = n.bias.to(d);
}

void move(std::vector<DConvLayer>& layers, const at::Device& d) {
  for (auto& l : layers) {
    move(l.conv1, d);
    move(l.conv2, d);
    move(l.norm1, d);
    move(l.norm2, d);
    l.scale = l.scale.to(d);
  }
}

void load_dconv(WeightReader& reader, const std::string& prefix, std::int64_t channels, int depth,
                double compress, std::vector<DConvLayer>& out) {
  const auto hidden = static_cast<std::int64_t>(static_cast<double>(channels) / compress);
  const bool dilate = depth > 0;
  for (int d = 0; d < std::abs(depth); ++d) {
    const std::string p = prefix + ".layers." + std::to_string(d) + ".";
    DConvLayer l;
    l.dilation = dilate ? (std::int64_t{1} << d) : 1;
    l.conv1 = {reader.take(p + "0.weight", {hidden, channels, 3}), reader.take(p + "0.bias", {hidden})};
    l.norm1 = {reader.take(p + "1.weight", {hidden}), reader.take(p + "1.bias", {hidden})};
    l.conv2 = {reader.take(p + "3.weight", {2 * channels, hidden, 1}), reader.take(p + "3.bias", {2 * channels})};
    l.norm2 = {reader.take(p + "4.weight", {2 * channels}), reader.take(p + "4.bias", {2 * channels})};
    l.scale = reader.take(p + "6.scale", {channels});
    out.push_back(std::move(l));
  }
}

namespace {

// A layer's two convolutions in the order the row kernels read them: conv1
// as (3C) x H, input row c * 3 + k being channel c shifted by (k - 1) *
// dilation; conv2 as H x 2C.
struct PackedDConv {
  std::vector<float> w1, w2;
};

std::vector<PackedDConv> pack_dconv(const std::vector<DConvLayer>& layers) {
  std::vector<PackedDConv> packed(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const DConvLayer& l = layers[i];
    const at::Tensor w1 = l.conv1.weight.contiguous(), w2 = l.conv2.weight.contiguous();
    const std::int64_t H = w1.size(0), C = w1.size(1), R = w2.size(0);
    const float* p1 = w1.data_ptr<float>();
    const float* p2 = w2.data_ptr<float>();
    PackedDConv& p = packed[i];
    p.w1.resize(static_cast<std::size_t>(3 * C * H));
    for (std::int64_t h = 0; h < H; ++h)
      for (std::int64_t ck = 0; ck < 3 * C; ++ck) p.w1[static_cast<std::size_t>(ck * H + h)] = p1[h * 3 * C + ck];
    p.w2.resize(static_cast<std::size_t>(H * R));
    for (std::int64_t r = 0; r < R; ++r)
      for (std::int64_t h = 0; h < H; ++h) p.w2[static_cast<std::size_t>(h * R + r)] = p2[r * H + h];
  }
  return packed;
}

// Channel rows of positions [t0, t0 + n) with `d` positions on each side,
// zero outside [0, T), into `pad` (rows of n + 2d floats), and the 3C row
// pointers of the dilated kernel's shifted views into `rows`.
void padded_views(const float* x, std::int64_t C, std::int64_t T, std::int64_t channel_stride, std::int64_t t0,
                  std::int64_t n, std::int64_t d, float* pad, const float** rows) {
  const std::int64_t width = n + 2 * d;
  const std::int64_t lo = std::max<std::int64_t>(0, t0 - d), hi = std::min(T, t0 + n + d);
  for (std::int64_t c = 0; c < C; ++c) {
    float* dst = pad + c * width;
    const std::int64_t before = lo - (t0 - d);
    std::fill(dst, dst + before, 0.0f);
    std::copy(x + c * channel_stride + lo, x + c * channel_stride + hi, dst + before);
    std::fill(dst + before + (hi - lo), dst + width, 0.0f);
    for (std::int64_t k = 0; k < 3; ++k) rows[c * 3 + k] = dst + k * d;
  }
}

// Per-channel scale and shift of a one-group GroupNorm from the sum and the
// sum of squares of all its `count` values (as fused::group_norm_affine).
void one_group_affine(double sum, double sum_sq, double count, const at::Tensor& weight, const at::Tensor& bias,
                      std::int64_t channels, float* scale, float* shift) {
  const double mean = sum / count;
  const double rstd = 1.0 / std::sqrt(std::max(sum_sq / count - mean * mean, 0.0) + 1e-5);
  const float* w = weight.data_ptr<float>();
  const float* b = bias.data_ptr<float>();
  for (std::int64_t c = 0; c < channels; ++c) {
    const double sc = rstd * w[c];
    scale[c] = static_cast<float>(sc);
    shift[c] = static_cast<float>(b[c] - sc * mean);
  }
}

// Sum and sum of squares of `rows` rows of n floats (row r at x + r * ld),
// row by row in order.
void rows_moments(const float* x, std::int64_t rows, std::int64_t n, std::int64_t ld, double& sum, double& sum_sq) {
  sum = 0.0;
  sum_sq = 0.0;
  for (std::int64_t r = 0; r < rows; ++r) {
    double s = 0.0, q = 0.0;
    fused::moments(x + r * ld, n, s, q);
    sum += s;
    sum_sq += q;
  }
}

// The network's multiply-adds of one layer's two convolutions over
// `positions` (counted as the products through gemm() count theirs; the
// long sequences' second run of conv2 is not the network's work).
void count_dconv_flop(std::int64_t C, std::int64_t H, std::int64_t positions) {
  count_product_flop(static_cast<std::uint64_t>(2 * positions * (H * 3 * C + 2 * C * H)));
}

// Positions per chunk of a long sequence: the chunk's padded channel rows
// (C of them) and its widened output (2C) about 48 K floats each, so that a
// chunk's work stays in the second-level cache. Depends on the channel count
// only: the chunks, and so every sum, are the same on any thread count.
std::int64_t sequence_chunk(std::int64_t channels) {
  return std::clamp<std::int64_t>((std::int64_t{1} << 16) / std::max<std::int64_t>(1, channels) / 16 * 16, 256,
                                  4096);
}

// The whole stack over one long sequence in place (x: C rows of T floats,
// row c at x + c * channel_stride), over the threads in chunks of
// positions. Each norm covers the whole sequence, so every layer takes
// three passes: conv1 with its sums; GELU, conv2 and its sums; conv2 again
// (cheaper than keeping the 2C x T output) with the gated residual add.
// The chunks' sums are added in chunk order.
void run_dconv_sequence(const std::vector<DConvLayer>& layers, const std::vector<PackedDConv>& packed, float* x,
                        std::int64_t C, std::int64_t T, std::int64_t channel_stride) {
  const std::int64_t W = sequence_chunk(C), chunks = (T + W - 1) / W;
  std::vector<float> hidden;
  std::vector<double> sums(static_cast<std::size_t>(2 * chunks));
  for (std::size_t li = 0; li < layers.size(); ++li) {
    const DConvLayer& l = layers[li];
    const PackedDConv& p = packed[li];
    const std::int64_t H = l.conv1.weight.size(0), d = l.dilation;
    count_dconv_flop(C, H, T);
    hidden.resize(static_cast<std::size_t>(H * T));
    float* h = hidden.data();
    parallel_tasks(chunks, [&](std::int64_t k) {
      thread_local std::vector<float> pad;
      thread_local std::vector<const float*> rows;
      const std::int64_t t0 = k * W, n = std::min(W, T - t0);
      pad.resize(static_cast<std::size_t>(C * (n + 2 * d)));
      rows.resize(static_cast<std::size_t>(3 * C));
      padded_views(x, C, T, channel_stride, t0, n, d, pad.data(), rows.data());
      dconv_kernels::rows_product(rows.data(), 3 * C, n, p.w1.data(), l.conv1.bias.data_ptr<float>(), H, h + t0, T);
      rows_moments(h + t0, H, n, T, sums[static_cast<std::size_t>(2 * k)], sums[static_cast<std::size_t>(2 * k + 1)]);
    });
    std::vector<float> scale(static_cast<std::size_t>(2 * std::max(H, C))), shift(scale.size());
    const auto affine = [&](const Norm& norm, std::int64_t channels) {
      double sum = 0.0, sum_sq = 0.0;
      for (std::int64_t k = 0; k < chunks; ++k) {
        sum += sums[static_cast<std::size_t>(2 * k)];
        sum_sq += sums[static_cast<std::size_t>(2 * k + 1)];
      }
      one_group_affine(sum, sum_sq, static_cast<double>(channels * T), norm.weight, norm.bias, channels,
                       scale.data(), shift.data());
    };
    affine(l.norm1, H);
    const float* b2 = l.conv2.bias.data_ptr<float>();
    const auto conv2 = [&](std::int64_t t0, std::int64_t n, float* z) {
      thread_local std::vector<const float*> rows;
      rows.resize(static_cast<std::size_t>(H));
      for (std::int64_t r = 0; r < H; ++r) rows[static_cast<std::size_t>(r)] = h + r * T + t0;
      dconv_kernels::rows_product(rows.data(), H, n, p.w2.data(), b2, 2 * C, z, n);
    };
    parallel_tasks(chunks, [&](std::int64_t k) {
      thread_local std::vector<float> z;
      const std::int64_t t0 = k * W, n = std::min(W, T - t0);
      for (std::int64_t r = 0; r < H; ++r)
        fused::affine_gelu(h + r * T + t0, n, scale[static_cast<std::size_t>(r)], shift[static_cast<std::size_t>(r)]);
      z.resize(static_cast<std::size_t>(2 * C * n));
      conv2(t0, n, z.data());
      rows_moments(z.data(), 2 * C, n, n, sums[static_cast<std::size_t>(2 * k)],
                   sums[static_cast<std::size_t>(2 * k + 1)]);
    });
    affine(l.norm2, 2 * C);
    const float* ls = l.scale.data_ptr<float>();
    parallel_tasks(chunks, [&](std::int64_t k) {
      thread_local std::vector<float> z;
      const std::int64_t t0 = k * W, n = std::min(W, T - t0);
      z.resize(static_cast<std::size_t>(2 * C * n));
      conv2(t0, n, z.data());
      for (std::int64_t c = 0; c < C; ++c) {
        const auto a = static_cast<std::size_t>(c), g = static_cast<std::size_t>(C + c);
        dconv_kernels::gated_residual(z.data() + c * n, z.data() + (C + c) * n, n, scale[a], shift[a], scale[g],
                                      shift[g], x + c * channel_stride + t0, ls[c]);
      }
    });
  }
}

}  // namespace

at::Tensor run_dconv(const std::vector<DConvLayer>& layers, at::Tensor x) {
  const bool fuse = fused::applies_to(x);
  if (fuse && x.dim() == 3 && can_run_dconv_items(layers)) {
    // Each item is one long sequence: its chunks share the threads.
    const std::vector<PackedDConv> packed = pack_dconv(layers);
    const std::int64_t N = x.size(0), C = x.size(1), T = x.size(2);
    for (std::int64_t n = 0; n < N; ++n) run_dconv_sequence(layers, packed, x.data_ptr<float>() + n * C * T, C, T, T);
    return x;
  }
  for (const DConvLayer& l : layers) {
    at::Tensor y = htdemucs::conv1d(x, l.conv1.weight, l.conv1.bias, 1, l.dilation, l.dilation);
    if (fuse) {
      fused::group_norm_gelu_(y, 1, l.norm1.weight, l.norm1.bias);
      y = htdemucs::conv1d(y, l.conv2.weight, l.conv2.bias);
      fused::group_norm_glu_add_(x, y, 1, l.norm2.weight, l.norm2.bias, l.scale);
      continue;
    }
    y = at::group_norm(y, 1, l.norm1.weight, l.norm1.bias, 1e-5);
    at::gelu_(y);
    y = htdemucs::conv1d(y, l.conv2.weight, l.conv2.bias);
    y = at::glu(at::group_norm(y, 1, l.norm2.weight, l.norm2.bias, 1e-5), 1);
    // The branch input is always a fresh tensor of its layer: add in place.
    x.addcmul_(l.scale.view({-1, 1}), y);
  }
  return x;
}

bool can_run_dconv_items(const std::vector<DConvLayer>& layers) {
  if (!fused::available()) return false;
  for (const DConvLayer& l : layers)
    if (!l.conv1.weight.is_cpu() || l.conv1.weight.size(2) != 3 || !l.norm1.defined() || !l.norm2.defined())
      return false;
  return true;
}

void run_dconv_items(const std::vector<DConvLayer>& layers, float* x, std::int64_t items, std::int64_t channels,
                     std::int64_t length, std::int64_t item_stride, std::int64_t channel_stride) {
  const std::int64_t C = channels, T = length;
  const std::vector<PackedDConv> packed = pack_dconv(layers);
  for (const DConvLayer& l : layers) count_dconv_flop(C, l.conv1.weight.size(0), items * T);
  parallel_tasks(items, [&](std::int64_t item) {
    // The padded rows, hidden activations, the widened output and the
    // norms' per-channel scale and shift, reused for every item of this
    // thread.
    thread_local std::vector<float> scratch;
    thread_local std::vector<const float*> rows;
    float* xi = x + item * item_stride;
    for (std::size_t li = 0; li < layers.size(); ++li) {
      const DConvLayer& l = layers[li];
      const PackedDConv& p = packed[li];
      const std::int64_t H = l.conv1.weight.size(0), d = l.dilation;
      const std::int64_t need = C * (T + 2 * d) + H * T + 2 * C * T + 2 * std::max(H, 2 * C);
      if (static_cast<std::int64_t>(scratch.size()) < need) scratch.resize(static_cast<std::size_t>(need));
      rows.resize(static_cast<std::size_t>(std::max(3 * C, H)));
      float* pad = scratch.data();
      float* h = pad + C * (T + 2 * d);
      float* z = h + H * T;
      float* scale = z + 2 * C * T;
      float* shift = scale + std::max(H, 2 * C);
      padded_views(xi, C, T, channel_stride, 0, T, d, pad, rows.data());
      dconv_kernels::rows_product(rows.data(), 3 * C, T, p.w1.data(), l.conv1.bias.data_ptr<float>(), H, h, T);
      fused::group_norm_affine(h, H, T, T, 1, l.norm1.weight.data_ptr<float>(), l.norm1.bias.data_ptr<float>(),
                               1e-5, scale, shift);
      for (std::int64_t r = 0; r < H; ++r) fused::affine_gelu(h + r * T, T, scale[r], shift[r]);
      for (std::int64_t r = 0; r < H; ++r) rows[static_cast<std::size_t>(r)] = h + r * T;
      dconv_kernels::rows_product(rows.data(), H, T, p.w2.data(), l.conv2.bias.data_ptr<float>(), 2 * C, z, T);
      fused::group_norm_affine(z, 2 * C, T, T, 1, l.norm2.weight.data_ptr<float>(), l.norm2.bias.data_ptr<float>(),
                               1e-5, scale, shift);
      const float* ls = l.scale.data_ptr<float>();
      for (std::int64_t c = 0; c < C; ++c)
        dconv_kernels::gated_residual(z + c * T, z + (C + c) * T, T, scale[c], shift[c], scale[C + c], shift[C + c],
                                      xi + c * channel_stride, ls[c]);
    }
  });
}

}  // namespace htdemucs

bool bf16_supported() { return htdemucs::bf16_supported(); }

void set_compute_precision(ComputePrecision precision) {
  if (!htdemucs::set_bf16_products(precision == ComputePrecision::bfloat16))
    throw std::runtime_error(BF16_UNSUPPORTED_MESSAGE);
}

ComputePrecision compute_precision() {
  return htdemucs::bf16_products_on() ? ComputePrecision::bfloat16 : ComputePrecision::float32;
}

std::uint64_t matrix_product_flop() { return htdemucs::product_flop.load(std::memory_order_relaxed); }

}  // namespace morvelin
