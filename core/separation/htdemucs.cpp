// HTDemucs: configuration, weight loading, the two U-Net branches and the
// spectrogram front and back ends. The cross-transformer at the bottom lives
// in htdemucs_transformer.cpp.
#include "core/separation/htdemucs.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs_layers.h"

#ifdef MORVELIN_HAVE_DNNL_SGEMM
// oneDNN ships with LibTorch's CPU build; only this one entry point is used,
// declared here because its headers are not installed with it.
extern "C" int dnnl_sgemm(char transa, char transb, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                          const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C,
                          std::int64_t ldc);
#endif

namespace morvelin {

using htdemucs::Conv;
using htdemucs::DecoderLayer;
using htdemucs::EncoderLayer;
using htdemucs::Norm;
using htdemucs::WeightReader;

// ---------------------------------------------------------------------------
// Configuration

namespace {

template <typename T>
T kwarg(const nlohmann::json& kwargs, const char* key, T fallback) {
  auto it = kwargs.find(key);
  if (it == kwargs.end() || it->is_null()) return fallback;
  return it->get<T>();
}

[[noreturn]] void unsupported(const std::string& what) {
  throw std::runtime_error("Unsupported HTDemucs configuration: " + what);
}

}  // namespace

HTDemucsConfig HTDemucsConfig::from_kwargs(const nlohmann::json& kwargs) {
  if (!kwargs.is_object()) unsupported("kwargs is not a dictionary");
  HTDemucsConfig c;
  try {
    auto src = kwargs.find("sources");
    if (src == kwargs.end() || !src->is_array() || src->empty()) unsupported("no sources");
    for (const auto& s : *src) c.sources.push_back(s.get<std::string>());
    c.audio_channels = kwarg<int>(kwargs, "audio_channels", 2);
    c.samplerate = kwarg<int>(kwargs, "samplerate", 44100);
    auto seg = kwargs.find("segment");
    if (seg == kwargs.end() || seg->is_null()) {
      c.segment_numerator = 10;
      c.segment_denominator = 1;
    } else if (seg->is_object()) {
      c.segment_numerator = seg->at("numerator").get<std::int64_t>();
      c.segment_denominator = seg->at("denominator").get<std::int64_t>();
    } else if (seg->is_number_integer()) {
      c.segment_numerator = seg->get<std::int64_t>();
      c.segment_denominator = 1;
    } else if (seg->is_number()) {
      // A float segment: keep it as a fraction over a large power of ten;
      // int(samplerate * segment) below still truncates like Python.
      const double s = seg->get<double>();
      c.segment_denominator = 1000000;
      c.segment_numerator = static_cast<std::int64_t>(std::llround(s * 1e6));
    } else {
      unsupported("segment");
    }
    if (c.segment_numerator <= 0 || c.segment_denominator <= 0) unsupported("segment <= 0");
    c.use_train_segment = kwarg<bool>(kwargs, "use_train_segment", true);

    c.channels = kwarg<int>(kwargs, "channels", 48);
    c.growth = kwarg<int>(kwargs, "growth", 2);
    c.nfft = kwarg<int>(kwargs, "nfft", 4096);
    c.depth = kwarg<int>(kwargs, "depth", 4);
    c.rewrite = kwarg<bool>(kwargs, "rewrite", true);
    c.freq_emb = kwarg<double>(kwargs, "freq_emb", 0.2);
    c.emb_scale = kwarg<double>(kwargs, "emb_scale", 10.0);
    c.kernel_size = kwarg<int>(kwargs, "kernel_size", 8);
    c.stride = kwarg<int>(kwargs, "stride", 4);
    c.context = kwarg<int>(kwargs, "context", 1);
    c.context_enc = kwarg<int>(kwargs, "context_enc", 0);
    c.norm_starts = kwarg<int>(kwargs, "norm_starts", 4);
    c.norm_groups = kwarg<int>(kwargs, "norm_groups", 4);
    c.dconv_mode = kwarg<int>(kwargs, "dconv_mode", 1);
    c.dconv_depth = kwarg<int>(kwargs, "dconv_depth", 2);
    c.dconv_comp = kwarg<double>(kwargs, "dconv_comp", 8.0);
    c.bottom_channels = kwarg<int>(kwargs, "bottom_channels", 0);
    c.t_layers = kwarg<int>(kwargs, "t_layers", 5);
    c.t_hidden_scale = kwarg<double>(kwargs, "t_hidden_scale", 4.0);
    c.t_heads = kwarg<int>(kwargs, "t_heads", 8);
    c.t_norm_in = kwarg<bool>(kwargs, "t_norm_in", true);
    c.t_norm_out = kwarg<bool>(kwargs, "t_norm_out", true);
    c.t_layer_scale = kwarg<bool>(kwargs, "t_layer_scale", true);
    c.t_gelu = kwarg<bool>(kwargs, "t_gelu", true);
    c.t_cross_first = kwarg<bool>(kwargs, "t_cross_first", false);
    c.t_max_period = kwarg<double>(kwargs, "t_max_period", 10000.0);
    c.t_weight_pos_embed = kwarg<double>(kwargs, "t_weight_pos_embed", 1.0);

    // Options whose other values change inference in ways not built here.
    if (!kwarg<bool>(kwargs, "cac", true)) unsupported("cac=False (masking / Wiener filtering)");
    auto mf = kwargs.find("multi_freqs");
    if (mf != kwargs.end() && !mf->is_null() && !(mf->is_array() && mf->empty())) unsupported("multi_freqs");
    auto ct = kwargs.find("channels_time");
    if (ct != kwargs.end() && !ct->is_null()) unsupported("channels_time");
    if (kwarg<std::string>(kwargs, "t_emb", "sin") != "sin") unsupported("t_emb");
    if (kwarg<bool>(kwargs, "t_sparse_self_attn", false) || kwarg<bool>(kwargs, "t_sparse_cross_attn", false))
      unsupported("sparse attention");
    if (kwarg<bool>(kwargs, "t_norm_in_group", false)) unsupported("t_norm_in_group");
    if (kwarg<bool>(kwargs, "t_group_norm", false)) unsupported("t_group_norm");
    if (!kwarg<bool>(kwargs, "t_norm_first", true)) unsupported("t_norm_first=False");
    if (kwarg<int>(kwargs, "t_sin_random_shift", 0) != 0) unsupported("t_sin_random_shift");
  } catch (const nlohmann::json::exception& e) {
    unsupported(std::string("malformed kwargs (") + e.what() + ")");
  }
  if (c.audio_channels < 1 || c.samplerate < 1 || c.channels < 1 || c.growth < 1 || c.depth < 1 ||
      c.kernel_size < 4 || c.stride < 1 || c.nfft < 16 || c.nfft % 4 != 0 || c.t_heads < 1)
    unsupported("out-of-range sizes");
  // Every encoder layer must still act on frequencies: the layer that merges
  // the branches (reached only by deeper or narrower-FFT models) is not built.
  std::int64_t freqs = c.nfft / 2;
  for (int i = 0; i < c.depth; ++i) {
    if (freqs <= c.kernel_size) unsupported("depth merges the time and frequency branches");
    freqs /= c.stride;
  }
  return c;
}

std::int64_t HTDemucsConfig::segment_length() const {
  return static_cast<std::int64_t>(samplerate) * segment_numerator / segment_denominator;
}

double HTDemucsConfig::segment_seconds() const {
  return static_cast<double>(segment_numerator) / static_cast<double>(segment_denominator);
}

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

bool fast_gemm() {
#ifdef MORVELIN_HAVE_DNNL_SGEMM
  return true;
#else
  return false;
#endif
}

void gemm(bool trans_a, bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
          std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
  if (M == 0 || N == 0) return;
#ifdef MORVELIN_HAVE_DNNL_SGEMM
  if (dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc) != 0)
    throw std::runtime_error("HTDemucs: matrix product failed");
#else
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  at::Tensor a = trans_a ? at::from_blob(const_cast<float*>(A), {M, K}, {1, lda}, f32)
                         : at::from_blob(const_cast<float*>(A), {M, K}, {lda, 1}, f32);
  at::Tensor b = trans_b ? at::from_blob(const_cast<float*>(B), {K, N}, {1, ldb}, f32)
                         : at::from_blob(const_cast<float*>(B), {K, N}, {ldb, 1}, f32);
  at::Tensor c = at::from_blob(C, {M, N}, {ldc, 1}, f32);
  if (beta == 0.0f) c.zero_();
  c.addmm_(a, b, beta, alpha);
#endif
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
  for (std::int64_t r = 0; r < rows; ++r) std::copy_n(bp, out, yp + r * out);
  gemm(false, true, rows, out, in, 1.0f, xc.data_ptr<float>(), in, p.weight.data_ptr<float>(), in, 1.0f, yp, out);
  return y;
}

at::Tensor conv_transpose_rows(const at::Tensor& x_in, const Conv& p, std::int64_t stride, std::int64_t first,
                               std::int64_t count) {
  const bool freq = x_in.dim() == 4;
  const at::Tensor x = x_in.contiguous();
  const std::int64_t B = x.size(0), Ci = x.size(1), F = x.size(2), T = freq ? x.size(3) : 1;
  const std::int64_t Co = p.weight.size(1), K = p.weight.size(2);
  at::Tensor out = at::empty(freq ? std::vector<std::int64_t>{B, Co, count, T} : std::vector<std::int64_t>{B, Co, count},
                             x.options());
  float* op = out.data_ptr<float>();
  const float* bias = p.bias.data_ptr<float>();
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t o = 0; o < Co; ++o) std::fill_n(op + (b * Co + o) * count * T, count * T, bias[o]);
  // Columns (Co*K, rows*T) for a block of input rows at a time, kept to a
  // few MB, then overlap-added into the output rows they reach.
  const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t{1} << 21) / std::max<std::int64_t>(1, Co * K * T));
  at::Tensor cols = at::empty({Co * K, std::min(block, F) * T}, x.options());
  float* cp = cols.data_ptr<float>();
  const float* w = p.weight.data_ptr<float>();
  for (std::int64_t b = 0; b < B; ++b) {
    const float* xb = x.data_ptr<float>() + b * Ci * F * T;
    for (std::int64_t f0 = 0; f0 < F; f0 += block) {
      const std::int64_t fb = std::min(block, F - f0);
      gemm(true, false, Co * K, fb * T, Ci, 1.0f, w, Co * K, xb + f0 * T, F * T, 0.0f, cp, fb * T);
      for (std::int64_t o = 0; o < Co; ++o) {
        float* ob = op + (b * Co + o) * count * T;
        for (std::int64_t k = 0; k < K; ++k) {
          const float* row = cp + (o * K + k) * fb * T;
          for (std::int64_t f = 0; f < fb; ++f) {
            const std::int64_t r = (f0 + f) * stride + k - first;
            if (r < 0 || r >= count) continue;
            float* dst = ob + r * T;
            const float* src = row + f * T;
            for (std::int64_t t = 0; t < T; ++t) dst[t] += src[t];
          }
        }
      }
    }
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

at::Tensor run_dconv(const std::vector<DConvLayer>& layers, at::Tensor x) {
  for (const DConvLayer& l : layers) {
    at::Tensor y = at::conv1d(x, l.conv1.weight, l.conv1.bias, 1, l.dilation, l.dilation);
    y = at::group_norm(y, 1, l.norm1.weight, l.norm1.bias, 1e-5);
    at::gelu_(y);
    y = at::conv1d(y, l.conv2.weight, l.conv2.bias);
    y = at::glu(at::group_norm(y, 1, l.norm2.weight, l.norm2.bias, 1e-5), 1);
    // The branch input is always a fresh tensor of its layer: add in place.
    x.addcmul_(l.scale.view({-1, 1}), y);
  }
  return x;
}

}  // namespace htdemucs

// ---------------------------------------------------------------------------
// The network

namespace {

std::vector<std::int64_t> kernel_shape(std::int64_t out, std::int64_t in, std::int64_t k, bool freq) {
  if (freq) return {out, in, k, 1};
  return {out, in, k};
}

// Square kernel for the 1+2*context "rewrite" convolutions of the frequency
// branch (demucs passes an int kernel to Conv2d), a line for the time branch.
std::vector<std::int64_t> rewrite_shape(std::int64_t out, std::int64_t in, std::int64_t k, bool freq) {
  if (freq) return {out, in, k, k};
  return {out, in, k};
}

at::Tensor group_norm_or_identity(const at::Tensor& x, const Norm& n, std::int64_t groups) {
  if (!n.defined()) return x;
  return at::group_norm(x, groups, n.weight, n.bias, 1e-5);
}

// DConv over a frequency-branch tensor (B, C, Fr, T): every frequency row is
// one sequence of the batch. Rows are independent (the norms are per row), so
// they go through in blocks to keep the branch's wide intermediates small.
at::Tensor dconv_freq(const std::vector<htdemucs::DConvLayer>& layers, const at::Tensor& y) {
  const auto B = y.size(0), C = y.size(1), Fr = y.size(2), T = y.size(3);
  at::Tensor rows = y.permute({0, 2, 1, 3}).reshape({B * Fr, C, T});
  const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / std::max<std::int64_t>(1, C * T));
  for (std::int64_t r = 0; r < B * Fr; r += block) htdemucs::run_dconv(layers, rows.narrow(0, r, std::min(block, B * Fr - r)));
  return rows.view({B, Fr, C, T}).permute({0, 2, 1, 3});
}

at::Tensor run_encoder(const EncoderLayer& l, at::Tensor x) {
  if (!l.freq) {
    const auto le = x.size(-1);
    if (le % l.stride != 0) x = at::constant_pad_nd(x, {0, l.stride - le % l.stride});
  }
  at::Tensor y;
  if (l.freq)
    y = at::conv2d(x, l.conv.weight, l.conv.bias, {l.stride, 1}, {l.pad, 0});
  else
    y = at::conv1d(x, l.conv.weight, l.conv.bias, l.stride, l.pad);
  x = at::Tensor();
  y = group_norm_or_identity(y, l.norm1, l.norm_groups);
  at::gelu_(y);
  if (!l.dconv.empty()) y = l.freq ? dconv_freq(l.dconv, y) : htdemucs::run_dconv(l.dconv, y);
  if (!l.rewrite.weight.defined()) return y;
  at::Tensor z = l.freq ? at::conv2d(y, l.rewrite.weight, l.rewrite.bias, 1, l.context)
                        : at::conv1d(y, l.rewrite.weight, l.rewrite.bias, 1, l.context);
  return at::glu(group_norm_or_identity(z, l.norm2, l.norm_groups), 1);
}

// Returns the layer output; `length` is the time length to trim the time
// branch back to.
at::Tensor run_decoder(const DecoderLayer& l, at::Tensor x, const at::Tensor& skip, std::int64_t length) {
  x = x + skip;
  at::Tensor y = x;
  if (l.rewrite.weight.defined()) {
    at::Tensor r = l.freq ? at::conv2d(x, l.rewrite.weight, l.rewrite.bias, 1, l.context)
                          : at::conv1d(x, l.rewrite.weight, l.rewrite.bias, 1, l.context);
    y = at::glu(group_norm_or_identity(r, l.norm1, l.norm_groups), 1);
  }
  x = at::Tensor();
  if (!l.dconv.empty()) y = l.freq ? dconv_freq(l.dconv, y) : htdemucs::run_dconv(l.dconv, y);
  at::Tensor z;
  const std::int64_t full = (y.size(2) - 1) * l.stride + l.kernel;
  const std::int64_t keep = l.freq ? full - 2 * l.pad : length;
  if (htdemucs::fast_gemm() && y.is_cpu() && !l.norm2.defined()) {
    z = htdemucs::conv_transpose_rows(y, l.conv_tr, l.stride, l.pad, keep);
  } else {
    z = l.freq ? at::conv_transpose2d(y, l.conv_tr.weight, l.conv_tr.bias, {l.stride, 1})
               : at::conv_transpose1d(y, l.conv_tr.weight, l.conv_tr.bias, l.stride);
    z = group_norm_or_identity(z, l.norm2, l.norm_groups).slice(2, l.pad, l.pad + keep);
  }
  y = at::Tensor();
  if (!l.last) at::gelu_(z);
  return z;
}

}  // namespace

struct HTDemucs::Impl {
  HTDemucsConfig config;
  at::Device device{at::kCPU};
  std::vector<EncoderLayer> encoder, tencoder;
  std::vector<DecoderLayer> decoder, tdecoder;
  at::Tensor freq_emb;  // (1, C, Fr, 1): already scaled, added after encoder 0
  Conv up, down, up_t, down_t;  // bottom_channels projections
  bool has_transformer = false;
  htdemucs::CrossTransformer transformer;
  at::Tensor window;  // periodic Hann, nfft

  void load(WeightReader& reader);
  at::Tensor run(const at::Tensor& mix) const;
  at::Tensor spectrogram(const at::Tensor& x) const;
  void add_inverse_spectrogram(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& std,
                               std::int64_t length, at::Tensor& out) const;
};

void HTDemucs::Impl::load(WeightReader& reader) {
  const HTDemucsConfig& c = config;
  const auto S = static_cast<std::int64_t>(c.sources.size());
  std::int64_t chin = c.audio_channels, chin_z = 2 * chin;
  std::int64_t chout = c.channels, chout_z = c.channels;
  std::int64_t freqs = c.nfft / 2;
  const std::int64_t K = c.kernel_size;
  decoder.resize(c.depth);
  tdecoder.resize(c.depth);

  for (int index = 0; index < c.depth; ++index) {
    const bool norm = index >= c.norm_starts;
    const std::string e = "encoder." + std::to_string(index);
    const std::string te = "tencoder." + std::to_string(index);
    const int dec_pos = c.depth - 1 - index;
    const std::string d = "decoder." + std::to_string(dec_pos);
    const std::string td = "tdecoder." + std::to_string(dec_pos);

    for (int branch = 0; branch < 2; ++branch) {
      const bool freq = branch == 0;
      const std::string& p = freq ? e : te;
      const std::int64_t in = freq ? chin_z : chin, out = freq ? chout_z : chout;
      EncoderLayer l;
      l.freq = freq;
      l.kernel = K;
      l.stride = c.stride;
      l.pad = K / 4;
      l.context = c.context_enc;
      l.norm_groups = c.norm_groups;
      l.conv = {reader.take(p + ".conv.weight", kernel_shape(out, in, K, freq)), reader.take(p + ".conv.bias", {out})};
      if (norm) l.norm1 = {reader.take(p + ".norm1.weight", {out}), reader.take(p + ".norm1.bias", {out})};
      if (c.rewrite) {
        l.rewrite = {reader.take(p + ".rewrite.weight", rewrite_shape(2 * out, out, 1 + 2 * c.context_enc, freq)),
                     reader.take(p + ".rewrite.bias", {2 * out})};
        if (norm) l.norm2 = {reader.take(p + ".norm2.weight", {2 * out}), reader.take(p + ".norm2.bias", {2 * out})};
      }
      if (c.dconv_mode & 1) htdemucs::load_dconv(reader, p + ".dconv", out, c.dconv_depth, c.dconv_comp, l.dconv);
      (freq ? encoder : tencoder).push_back(std::move(l));
    }

    if (index == 0) {
      chin = static_cast<std::int64_t>(c.audio_channels) * S;
      chin_z = 2 * chin;
    }
    for (int branch = 0; branch < 2; ++branch) {
      const bool freq = branch == 0;
      const std::string& p = freq ? d : td;
      const std::int64_t in = freq ? chout_z : chout, out = freq ? chin_z : chin;
      DecoderLayer l;
      l.freq = freq;
      l.last = index == 0;
      l.kernel = K;
      l.stride = c.stride;
      l.pad = K / 4;
      l.context = c.context;
      l.norm_groups = c.norm_groups;
      l.conv_tr = {reader.take(p + ".conv_tr.weight", kernel_shape(in, out, K, freq)),
                   reader.take(p + ".conv_tr.bias", {out})};
      if (norm) l.norm2 = {reader.take(p + ".norm2.weight", {out}), reader.take(p + ".norm2.bias", {out})};
      if (c.rewrite) {
        l.rewrite = {reader.take(p + ".rewrite.weight", rewrite_shape(2 * in, in, 1 + 2 * c.context, freq)),
                     reader.take(p + ".rewrite.bias", {2 * in})};
        if (norm) l.norm1 = {reader.take(p + ".norm1.weight", {2 * in}), reader.take(p + ".norm1.bias", {2 * in})};
      }
      if (c.dconv_mode & 2) htdemucs::load_dconv(reader, p + ".dconv", in, c.dconv_depth, c.dconv_comp, l.dconv);
      (freq ? decoder : tdecoder)[dec_pos] = std::move(l);
    }

    chin = chout;
    chin_z = chout_z;
    chout *= c.growth;
    chout_z *= c.growth;
    freqs /= c.stride;
    if (index == 0 && c.freq_emb != 0.0) {
      at::Tensor w = reader.take("freq_emb.embedding.weight", {freqs, chin_z});
      // As demucs: embedding * emb_scale, then * freq_emb, in float32.
      freq_emb = ((w * c.emb_scale) * c.freq_emb).t().contiguous().view({1, chin_z, freqs, 1});
    }
  }

  std::int64_t tdim = static_cast<std::int64_t>(c.channels);
  for (int i = 1; i < c.depth; ++i) tdim *= c.growth;
  if (c.bottom_channels) {
    const std::int64_t b = c.bottom_channels;
    up = {reader.take("channel_upsampler.weight", {b, tdim, 1}), reader.take("channel_upsampler.bias", {b})};
    down = {reader.take("channel_downsampler.weight", {tdim, b, 1}), reader.take("channel_downsampler.bias", {tdim})};
    up_t = {reader.take("channel_upsampler_t.weight", {b, tdim, 1}), reader.take("channel_upsampler_t.bias", {b})};
    down_t = {reader.take("channel_downsampler_t.weight", {tdim, b, 1}),
              reader.take("channel_downsampler_t.bias", {tdim})};
    tdim = b;
  }
  if (c.t_layers > 0) {
    if (tdim % c.t_heads != 0 || tdim % 4 != 0) throw std::runtime_error("Unsupported HTDemucs configuration: transformer width");
    has_transformer = true;
    htdemucs::load_transformer(reader, "crosstransformer", tdim, c.t_layers, c.t_heads, c.t_hidden_scale,
                               c.t_layer_scale, c.t_norm_in, c.t_norm_out, c.t_gelu, c.t_cross_first,
                               c.t_max_period, c.t_weight_pos_embed, transformer);
  }
  window = at::hann_window(c.nfft, at::TensorOptions().dtype(at::kFloat));
}

// demucs' _spec: reflect-pad so that the frame count is exactly
// ceil(length / hop), normalised STFT, drop the Nyquist bin and the two
// frames of each edge. x: (B, C, L) -> complex (B, C, nfft/2, ceil(L/hop)).
at::Tensor HTDemucs::Impl::spectrogram(const at::Tensor& x) const {
  const std::int64_t nfft = config.nfft, hl = nfft / 4;
  const auto B = x.size(0), C = x.size(1), L = x.size(2);
  const std::int64_t le = (L + hl - 1) / hl;
  const std::int64_t pad = hl / 2 * 3;
  if (L <= pad + le * hl - L) throw std::runtime_error("HTDemucs: input too short for the spectrogram");
  at::Tensor padded = at::reflection_pad1d(x, {pad, pad + le * hl - L});
  at::Tensor z = at::stft(padded.reshape({B * C, -1}), nfft, hl, nfft, window, /*center=*/true, "reflect",
                          /*normalized=*/true, /*onesided=*/true, /*return_complex=*/true);
  z = z.slice(1, 0, nfft / 2).slice(2, 2, 2 + le);
  return z.reshape({B, C, nfft / 2, le});
}

// demucs' _ispec for the complex-as-channels output, with the frequency
// branch's normalisation undone first. x: (B, S*C*2, Fr, T) real, channel
// index (s*C + c)*2 + {real, imag}. Adds the waveforms to `out` (B, S, C,
// length). One source at a time keeps the inverse's buffers small.
void HTDemucs::Impl::add_inverse_spectrogram(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& std,
                                             std::int64_t length, at::Tensor& out) const {
  const std::int64_t nfft = config.nfft, hl = nfft / 4;
  const auto B = x.size(0), Fr = x.size(2), T = x.size(3);
  const auto S = static_cast<std::int64_t>(config.sources.size());
  const std::int64_t C = config.audio_channels;
  const std::int64_t pad = hl / 2 * 3;
  const std::int64_t le = hl * ((length + hl - 1) / hl) + 2 * pad;
  const at::Tensor per_source = x.view({B, S, C, 2, Fr, T});
  for (std::int64_t s = 0; s < S; ++s) {
    // Zero Nyquist bin and two empty frames on each side, then the inverse.
    at::Tensor z = at::zeros({B, C, Fr + 1, T + 4}, x.options().dtype(at::kComplexFloat));
    at::view_as_real(z).slice(2, 0, Fr).slice(3, 2, 2 + T).copy_(
        (per_source.select(1, s) * std.view({B, 1, 1, 1, 1}) + mean.view({B, 1, 1, 1, 1})).permute({0, 1, 3, 4, 2}));
    at::Tensor wave = at::istft(z.view({B * C, Fr + 1, T + 4}), nfft, hl, nfft, window, /*center=*/true,
                                /*normalized=*/true, c10::nullopt, le, false);
    out.select(1, s).add_(wave.slice(1, pad, pad + length).reshape({B, C, length}));
  }
}

at::Tensor HTDemucs::Impl::run(const at::Tensor& input) const {
  const HTDemucsConfig& c = config;
  const auto S = static_cast<std::int64_t>(c.sources.size());
  at::Tensor mix = input;
  const std::int64_t length = mix.size(-1);
  const std::int64_t training_length = c.segment_length();
  std::int64_t length_pre_pad = 0;
  std::int64_t run_length = length;
  if (c.use_train_segment) {
    if (length > training_length)
      throw std::runtime_error("Given length " + std::to_string(length) + " is longer than training length " +
                               std::to_string(training_length));
    if (length < training_length) {
      length_pre_pad = length;
      mix = at::constant_pad_nd(mix, {0, training_length - length});
    }
    run_length = training_length;
  }
  const auto B = mix.size(0);

  // Frequency branch input: complex as channels, normalised.
  at::Tensor x;
  {
    at::Tensor z = spectrogram(mix);
    const auto Cz = z.size(1), Fq = z.size(2), T = z.size(3);
    x = at::view_as_real(z).permute({0, 1, 4, 2, 3}).reshape({B, Cz * 2, Fq, T});
  }
  const at::Tensor mean = x.mean({1, 2, 3}, true);
  const at::Tensor std = x.std({1, 2, 3}, true, true);
  x = (x - mean) / (std + 1e-5);

  // Time branch input, normalised.
  const at::Tensor meant = mix.mean({1, 2}, true);
  const at::Tensor stdt = mix.std({1, 2}, true, true);
  at::Tensor xt = (mix - meant) / (stdt + 1e-5);
  mix = at::Tensor();

  std::vector<at::Tensor> saved, saved_t;
  std::vector<std::int64_t> lengths_t;
  for (std::size_t idx = 0; idx < encoder.size(); ++idx) {
    lengths_t.push_back(xt.size(-1));
    xt = run_encoder(tencoder[idx], xt);
    saved_t.push_back(xt);
    x = run_encoder(encoder[idx], x);
    if (idx == 0 && freq_emb.defined()) x = x + freq_emb;
    saved.push_back(x);
  }

  if (has_transformer) {
    if (up.weight.defined()) {
      const auto b = x.size(0), ch = x.size(1), f = x.size(2), t = x.size(3);
      x = at::conv1d(x.reshape({b, ch, f * t}), up.weight, up.bias).view({b, -1, f, t});
      xt = at::conv1d(xt, up_t.weight, up_t.bias);
      htdemucs::run_transformer(transformer, x, xt);
      x = at::conv1d(x.reshape({b, x.size(1), f * t}), down.weight, down.bias).view({b, -1, f, t});
      xt = at::conv1d(xt, down_t.weight, down_t.bias);
    } else {
      htdemucs::run_transformer(transformer, x, xt);
    }
  }

  for (std::size_t idx = 0; idx < decoder.size(); ++idx) {
    at::Tensor skip = std::move(saved.back());
    saved.pop_back();
    x = run_decoder(decoder[idx], x, skip, 0);
    skip = std::move(saved_t.back());
    saved_t.pop_back();
    const std::int64_t length_t = lengths_t.back();
    lengths_t.pop_back();
    xt = run_decoder(tdecoder[idx], xt, skip, length_t);
  }

  // Both branches back to waveforms, summed: time branch first, then the
  // frequency branch source by source.
  at::Tensor out = xt.view({B, S, -1, run_length}) * stdt.unsqueeze(1) + meant.unsqueeze(1);
  xt = at::Tensor();
  add_inverse_spectrogram(x, mean, std, run_length, out);
  x = at::Tensor();
  if (length_pre_pad) out = out.slice(3, 0, length_pre_pad);
  return out;
}

namespace {

// Every forward allocates and frees the same few hundred MB of tensors. By
// default glibc serves blocks above 32 MB with fresh mmap()s and returns
// them on free, so each segment pays for zeroing new pages again (a third
// of the CPU time went to page faults). Keeping big blocks in the heap and
// not trimming it lets the next segment reuse the same memory; the peak
// stays that of one segment.
void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
  });
#endif
}

}  // namespace

HTDemucs::HTDemucs(const Checkpoint& checkpoint, const std::string& origin) : impl_(std::make_unique<Impl>()) {
  keep_freed_memory_for_reuse();
  const std::string& klass = checkpoint.klass;
  const std::string suffix = "HTDemucs";
  const bool is_htdemucs = klass.size() >= suffix.size() && klass.compare(klass.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                           (klass.size() == suffix.size() || klass[klass.size() - suffix.size() - 1] == '.' ||
                            klass[klass.size() - suffix.size() - 1] == ' ');
  if (!is_htdemucs)
    throw std::runtime_error("Unsupported model class '" + klass + "' in " + origin + " (expected demucs.htdemucs.HTDemucs)");
  if (checkpoint.args.is_array() && !checkpoint.args.empty())
    throw std::runtime_error("Unsupported HTDemucs configuration: positional arguments in " + origin);
  impl_->config = HTDemucsConfig::from_kwargs(checkpoint.kwargs);
  c10::InferenceMode guard;
  WeightReader reader(checkpoint, origin);
  impl_->load(reader);
  reader.check_all_taken();
}

HTDemucs::~HTDemucs() = default;

const HTDemucsConfig& HTDemucs::config() const { return impl_->config; }

void HTDemucs::to(const std::string& device) {
  const at::Device d(device);
  c10::InferenceMode guard;
  Impl& m = *impl_;
  for (auto* list : {&m.encoder, &m.tencoder}) {
    for (auto& l : *list) {
      htdemucs::move(l.conv, d);
      htdemucs::move(l.rewrite, d);
      htdemucs::move(l.norm1, d);
      htdemucs::move(l.norm2, d);
      htdemucs::move(l.dconv, d);
    }
  }
  for (auto* list : {&m.decoder, &m.tdecoder}) {
    for (auto& l : *list) {
      htdemucs::move(l.conv_tr, d);
      htdemucs::move(l.rewrite, d);
      htdemucs::move(l.norm1, d);
      htdemucs::move(l.norm2, d);
      htdemucs::move(l.dconv, d);
    }
  }
  if (m.freq_emb.defined()) m.freq_emb = m.freq_emb.to(d);
  htdemucs::move(m.up, d);
  htdemucs::move(m.down, d);
  htdemucs::move(m.up_t, d);
  htdemucs::move(m.down_t, d);
  if (m.has_transformer) htdemucs::move(m.transformer, d);
  m.window = m.window.to(d);
  m.device = d;
}

std::string HTDemucs::device() const { return impl_->device.str(); }

void HTDemucs::forward(const float* mix, std::int64_t batch, std::int64_t length, float* out) const {
  c10::InferenceMode guard;
  const std::int64_t C = impl_->config.audio_channels;
  const auto S = static_cast<std::int64_t>(impl_->config.sources.size());
  at::Tensor input = at::from_blob(const_cast<float*>(mix), {batch, C, length}, at::kFloat);
  if (!impl_->device.is_cpu()) input = input.to(impl_->device);
  at::Tensor result = impl_->run(input);
  if (!impl_->device.is_cpu()) result = result.to(at::kCPU);
  at::from_blob(out, {batch, S, C, length}, at::kFloat).copy_(result);
}

}  // namespace morvelin
