#include "core/notes_model/basic_pitch_tail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/cpu_features.h"
#include "core/onnx/onnx_graph.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/fft_row_conv.h"
#include "core/notes_model/vector_kernels.h"


namespace morvelin::basic_pitch {

namespace {

constexpr int STACK_BINS = CONTOUR_BINS;  // the harmonic stack has one bin per contour bin
constexpr int HARMONICS = 8;

enum class Activation { NONE, RELU, SIGMOID };

// A frames x width x channels plane, channels last, inside a border of zeros
// wide enough for the convolutions that read it. The border is written once
// (at allocation) and never again, so a plane can be reused window after
// window.
struct Plane {
  int h = 0, w = 0, c = 0;
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<float> storage;

  void shape(int h_, int w_, int c_, int top_, int left_, int bottom_, int right_) {
    if (h == h_ && w == w_ && c == c_ && top == top_ && left == left_ && bottom == bottom_ && right == right_) return;
    h = h_, w = w_, c = c_, top = top_, left = left_, bottom = bottom_, right = right_;
    storage.assign(static_cast<std::size_t>(h + top + bottom) * (w + left + right) * c, 0.0f);
  }
  std::ptrdiff_t row_stride() const { return static_cast<std::ptrdiff_t>(w + left + right) * c; }
  // (y, x) may lie in the border.
  float* at(int y, int x) {
    return storage.data() + (y + top) * row_stride() + static_cast<std::ptrdiff_t>(x + left) * c;
  }
  const float* at(int y, int x) const { return const_cast<Plane*>(this)->at(y, x); }
};

float activate(float v, Activation a) {
  switch (a) {
    case Activation::RELU: return v > 0.0f ? v : 0.0f;
    case Activation::SIGMOID: return 1.0f / (1.0f + std::exp(-v));
    case Activation::NONE: break;
  }
  return v;
}

// Output positions [x0, x1) of row y: plain loops. Without a bias the sums
// are added to what `out` already holds.
void conv_plain(const ConvWeights& k, const Plane& in, int y, int x0, int x1, Plane& out, Activation act) {
  const int co = k.out_channels, ci = k.in_channels;
  std::vector<float> acc(static_cast<std::size_t>(co));
  for (int x = x0; x < x1; ++x) {
    float* dst = out.at(y, x);
    for (int o = 0; o < co; ++o) acc[o] = k.bias.empty() ? dst[o] : k.bias[o];
    for (int ky = 0; ky < k.kernel_h; ++ky) {
      const float* src = in.at(y + ky - k.pad_top, x * k.stride_x - k.pad_left);
      const float* wk = k.packed.data() + static_cast<std::size_t>(ky) * k.kernel_w * ci * co;
      for (int kx = 0; kx < k.kernel_w; ++kx)
        for (int c = 0; c < ci; ++c) {
          const float v = src[kx * ci + c];
          const float* wo = wk + (kx * ci + c) * co;
          for (int o = 0; o < co; ++o) acc[o] += v * wo[o];
        }
    }
    for (int o = 0; o < co; ++o) dst[o] = activate(acc[o], act);
  }
}

#ifdef MORVELIN_VECTOR_KERNELS

MORVELIN_AVX2 inline __m256 relu8(__m256 v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }

// R positions x NV vectors of 8 output channels, all in registers; every
// weight vector is loaded once per tap and used for all R positions.
template <int NV, int R>
MORVELIN_AVX2 void conv_block_channels(const ConvWeights& k, const Plane& in, int y, int x0, Plane& out,
                                       Activation act) {
  const int ci = k.in_channels;
  const int step = k.stride_x * ci;
  __m256 acc[R][NV];
MORVELIN_UNROLL(16)
  for (int r = 0; r < R; ++r)
MORVELIN_UNROLL(4)
    for (int v = 0; v < NV; ++v)
      acc[r][v] = k.bias.empty() ? _mm256_loadu_ps(out.at(y, x0 + r) + 8 * v) : _mm256_loadu_ps(k.bias.data() + 8 * v);
  for (int ky = 0; ky < k.kernel_h; ++ky) {
    const float* src = in.at(y + ky - k.pad_top, x0 * k.stride_x - k.pad_left);
    const float* wk = k.packed.data() + static_cast<std::size_t>(ky) * k.kernel_w * ci * NV * 8;
    for (int kx = 0; kx < k.kernel_w; ++kx)
      for (int c = 0; c < ci; ++c) {
        const float* wo = wk + (kx * ci + c) * NV * 8;
        __m256 wv[NV];
MORVELIN_UNROLL(4)
        for (int v = 0; v < NV; ++v) wv[v] = _mm256_loadu_ps(wo + 8 * v);
        const float* s = src + kx * ci + c;
MORVELIN_UNROLL(16)
        for (int r = 0; r < R; ++r) {
          const __m256 b = _mm256_broadcast_ss(s + r * step);
MORVELIN_UNROLL(4)
          for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(b, wv[v], acc[r][v]);
        }
      }
  }
  // Stored straight from the registers (a loop over them that the compiler
  // does not unroll would keep the sums in memory all along).
  float* dst = out.at(y, x0);
  const bool relu = act == Activation::RELU;
MORVELIN_UNROLL(16)
  for (int r = 0; r < R; ++r)
MORVELIN_UNROLL(4)
    for (int v = 0; v < NV; ++v)
      _mm256_storeu_ps(dst + r * out.c + 8 * v, relu ? relu8(acc[r][v]) : acc[r][v]);
  if (act == Activation::SIGMOID)
    for (int i = 0; i < R * out.c; ++i) dst[i] = activate(dst[i], act);
}

template <int NV, int R>
MORVELIN_AVX2 void conv_row_channels(const ConvWeights& k, const Plane& in, int y, Plane& out, Activation act) {
  int x = 0;
  for (; x + R <= out.w; x += R) conv_block_channels<NV, R>(k, in, y, x, out, act);
  for (; x < out.w; ++x) conv_block_channels<NV, 1>(k, in, y, x, out, act);
}

MORVELIN_AVX2 inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// One output channel: per position a dot product over taps and input
// channels (8 at a time), four positions side by side to hide the latency of
// the multiply-adds.
template <int NC, int R>
MORVELIN_AVX2 void conv_block_single(const ConvWeights& k, const Plane& in, int y, int x0, Plane& out,
                                     Activation act) {
  const int ci = NC * 8;
  const int step = k.stride_x * ci;
  __m256 acc[R];
MORVELIN_UNROLL(4)
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (int ky = 0; ky < k.kernel_h; ++ky) {
    const float* src = in.at(y + ky - k.pad_top, x0 * k.stride_x - k.pad_left);
    const float* wk = k.packed.data() + static_cast<std::size_t>(ky) * k.kernel_w * ci;
    for (int kx = 0; kx < k.kernel_w; ++kx)
      for (int v = 0; v < NC; ++v) {
        const __m256 wv = _mm256_loadu_ps(wk + kx * ci + 8 * v);
        const float* s = src + kx * ci + 8 * v;
MORVELIN_UNROLL(4)
        for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(s + r * step), wv, acc[r]);
      }
  }
  float sums[R];
MORVELIN_UNROLL(4)
  for (int r = 0; r < R; ++r) sums[r] = sum8(acc[r]);
  for (int r = 0; r < R; ++r) {
    float* dst = out.at(y, x0 + r);
    *dst = activate(sums[r] + (k.bias.empty() ? *dst : k.bias[0]), act);
  }
}

template <int NC>
MORVELIN_AVX2 void conv_row_single(const ConvWeights& k, const Plane& in, int y, Plane& out, Activation act) {
  int x = 0;
  for (; x + 4 <= out.w; x += 4) conv_block_single<NC, 4>(k, in, y, x, out, act);
  for (; x < out.w; ++x) conv_block_single<NC, 1>(k, in, y, x, out, act);
}

// The shapes the vector kernels cover; false leaves the row to conv_plain.
bool conv_row_vector(const ConvWeights& k, const Plane& in, int y, Plane& out, Activation act) {
  if (k.out_channels == 8) {
    conv_row_channels<1, 12>(k, in, y, out, act);
  } else if (k.out_channels == 32) {
    conv_row_channels<4, 3>(k, in, y, out, act);
  } else if (k.out_channels == 1 && k.in_channels == 8) {
    conv_row_single<1>(k, in, y, out, act);
  } else if (k.out_channels == 1 && k.in_channels == 32) {
    conv_row_single<4>(k, in, y, out, act);
  } else {
    return false;
  }
  return true;
}

#endif  // MORVELIN_VECTOR_KERNELS

void convolve(const ConvWeights& k, const Plane& in, Plane& out, Activation act, bool plain) {
  for (int y = 0; y < out.h; ++y) {
#ifdef MORVELIN_VECTOR_KERNELS
    if (!plain && conv_row_vector(k, in, y, out, act)) continue;
#else
    (void)plain;
#endif
    conv_plain(k, in, y, 0, out.w, out, act);
  }
}

void copy_out(const Plane& p, float* dst) {
  for (int y = 0; y < p.h; ++y) std::memcpy(dst + static_cast<std::size_t>(y) * p.w * p.c, p.at(y, 0),
                                            sizeof(float) * p.w * p.c);
}

// The planes of one thread, kept from window to window.
struct Scratch {
  std::vector<float> db;
  Plane stack, contour_wide, contour, note_stack, note, onset_stack, onset;
};

// dB of the magnitudes, scaled to [0, 1] over the window (all 0 when the
// window is flat), batch-normalised, and stacked: harmonic h of bin f is
// bin f + shifts[h] (0 outside the spectrum). Each step rounds to float
// where the network's does.
void stack_harmonics(const HarmonicStacking& st, const float* magnitudes, int frames, std::vector<float>& db,
                     Plane& stack) {
  const std::size_t n = static_cast<std::size_t>(frames) * st.bins;
  db.resize(n);
  float low = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    float power = magnitudes[i] * magnitudes[i];
    power += st.power_floor;
    float v = std::log(power) * st.log_scale;
    v *= st.db_scale;
    db[i] = v;
    low = std::min(low, v);
  }
  float high = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    db[i] -= low;
    high = std::max(high, db[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    float v = high == 0.0f ? 0.0f : db[i] / high;
    v *= st.norm_scale;
    db[i] = v + st.norm_shift;
  }
  const int harmonics = static_cast<int>(st.shifts.size());
  for (int y = 0; y < frames; ++y) {
    const float* row = db.data() + static_cast<std::size_t>(y) * st.bins;
    float* out = stack.at(y, 0);
    for (int f = 0; f < stack.w; ++f)
      for (int h = 0; h < harmonics; ++h) {
        const int src = f + st.shifts[h];
        out[f * harmonics + h] = src >= 0 && src < st.bins ? row[src] : 0.0f;
      }
  }
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// --- Recognising the branches in the graph ---------------------------------

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A 2-D convolution with the expected weight shape, strides and paddings
// ([top, left, bottom, right]), group 1, no dilation, and a bias.
struct FoundConv {
  const OnnxNode* node = nullptr;
  const OnnxWeight* w = nullptr;
  const OnnxWeight* b = nullptr;
};

std::optional<FoundConv> conv_node(const OnnxGraph& g, const std::string& tensor,
                                   const std::vector<std::int64_t>& shape, std::int64_t stride_x,
                                   const std::vector<std::int64_t>& pads) {
  const OnnxNode* n = g.producer(tensor, "Conv");
  if (!n || n->inputs.size() != 3) return std::nullopt;
  const OnnxWeight* w = g.weight(n->inputs[1]);
  const OnnxWeight* b = g.weight(n->inputs[2]);
  if (!w || !b || w->dims != shape || b->dims != std::vector<std::int64_t>{shape[0]}) return std::nullopt;
  // NaN or infinite weights are the runtime's to run (they make every
  // activation NaN there, and ours would not follow them the same way).
  if (!all_finite(w->values) || !all_finite(b->values)) return std::nullopt;
  if (n->ints_or("group", {1}) != std::vector<std::int64_t>{1}) return std::nullopt;
  if (n->ints_or("dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}) return std::nullopt;
  if (n->ints_or("strides", {1, 1}) != std::vector<std::int64_t>{1, stride_x}) return std::nullopt;
  if (n->ints_or("pads", {0, 0, 0, 0}) != pads) return std::nullopt;
  if (n->ints_or("kernel_shape", {shape[2], shape[3]}) != std::vector<std::int64_t>{shape[2], shape[3]})
    return std::nullopt;
  if (n->ints.count("auto_pad")) return std::nullopt;
  return FoundConv{n, w, b};
}

// Graph output <- Reshape <- Sigmoid <- Conv: the convolution's output name.
const OnnxNode* sigmoid_output(const OnnxGraph& g, const std::string& output, std::string& conv_out) {
  const OnnxNode* reshape = g.producer(output, "Reshape");
  if (!reshape) return nullptr;
  const OnnxNode* sigmoid = g.producer(reshape->inputs[0], "Sigmoid");
  if (!sigmoid) return nullptr;
  conv_out = sigmoid->inputs[0];
  return sigmoid;
}

// A finite float constant holding one value.
std::optional<float> scalar(const OnnxGraph& g, const std::string& name) {
  const OnnxWeight* w = g.weight(name);
  if (!w || w->values.size() != 1 || !std::isfinite(w->values[0])) return std::nullopt;
  return w->values[0];
}

// x <- Op(x, constant): the constant, and `x` moved to the node's input.
std::optional<float> constant_step(const OnnxGraph& g, std::string& tensor, const char* op) {
  const OnnxNode* n = g.producer(tensor, op);
  if (!n || n->inputs.size() != 2) return std::nullopt;
  const std::optional<float> c = scalar(g, n->inputs[1]);
  if (c) tensor = n->inputs[0];
  return c;
}

// Slice(x, starts, ends, axes) on a 4-D tensor: the start and end along
// `axis`, with every other axis taken whole.
bool slice_along(const OnnxGraph& g, const OnnxNode& slice, int axis, std::int64_t& start, std::int64_t& end) {
  if (slice.inputs.size() != 4) return false;
  const auto* starts = g.int_weight(slice.inputs[1]);
  const auto* ends = g.int_weight(slice.inputs[2]);
  const auto* axes = g.int_weight(slice.inputs[3]);
  if (!starts || !ends || !axes || starts->size() != axes->size() || ends->size() != axes->size()) return false;
  bool found = false;
  for (std::size_t i = 0; i < axes->size(); ++i) {
    if ((*axes)[i] == axis) {
      start = (*starts)[i];
      end = (*ends)[i];
      found = true;
    } else if ((*starts)[i] != 0 || (*ends)[i] < std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
  }
  return found;
}

// The harmonic stack: Slice(Concat over channels of the normalised dB, each
// shifted along frequency by Slice + Pad), and the normalised dB back to the
// magnitudes. Fills `st` and names the magnitudes; false when the graph is
// built another way.
bool match_stacking(const OnnxGraph& g, const std::string& stack, int bins_kept, HarmonicStacking& st,
                    std::string& magnitudes) {
  const OnnxNode* crop = g.producer(stack, "Slice");
  std::int64_t start = 0, end = 0;
  if (!crop || !slice_along(g, *crop, 2, start, end) || start != 0 || end != bins_kept) return false;
  const OnnxNode* concat = g.producer(crop->inputs[0], "Concat");
  const auto axis = concat ? concat->ints_or("axis", {}) : std::vector<std::int64_t>{};
  if (!concat || (axis != std::vector<std::int64_t>{-1} && axis != std::vector<std::int64_t>{3})) return false;

  // The unshifted input is the batch normalisation's output.
  std::string normalised;
  for (const std::string& in : concat->inputs)
    if (g.producer(in, "Add")) normalised = in;
  if (normalised.empty()) return false;
  for (const std::string& in : concat->inputs) {
    if (in == normalised) {
      st.shifts.push_back(0);
      continue;
    }
    const OnnxNode* pad = g.producer(in, "Pad");
    if (!pad || pad->inputs.size() != 2) return false;
    if (const auto mode = pad->strings.find("mode"); mode != pad->strings.end() && mode->second != "constant")
      return false;
    const OnnxNode* cut = g.producer(pad->inputs[0], "Slice");
    const auto* pads = g.int_weight(pad->inputs[1]);
    if (!cut || cut->inputs[0] != normalised || !slice_along(g, *cut, 2, start, end) || !pads || pads->size() != 8)
      return false;
    // Reading from bin s on and padding s bins at the top shifts by +s;
    // stopping s bins short and padding s at the bottom shifts by -s. A
    // shift reaches across the stack at most (the file may say anything).
    std::vector<std::int64_t> expected(8, 0);
    int shift = 0;
    if (start <= -bins_kept || start >= bins_kept || end <= -bins_kept) return false;
    if (start > 0 && end >= std::numeric_limits<std::int32_t>::max()) {
      shift = static_cast<int>(start);
      expected[6] = start;
    } else if (start == 0 && end < 0) {
      shift = static_cast<int>(end);
      expected[2] = -end;
    } else {
      return false;
    }
    if (*pads != expected) return false;
    st.shifts.push_back(shift);
  }

  // normalised = Mul(x, scale) + shift, x = Unsqueeze(Reshape(Where(max == 0, 0, Div(Sub(dB, min), max))))
  std::string x = normalised;
  const auto norm_shift = constant_step(g, x, "Add");
  const auto norm_scale = norm_shift ? constant_step(g, x, "Mul") : std::nullopt;
  if (!norm_scale) return false;
  const OnnxNode* unsqueeze = g.producer(x, "Unsqueeze");
  const OnnxNode* reshape = unsqueeze ? g.producer(unsqueeze->inputs[0], "Reshape") : nullptr;
  const OnnxNode* where = reshape ? g.producer(reshape->inputs[0], "Where") : nullptr;
  if (!where || where->inputs.size() != 3 || scalar(g, where->inputs[1]) != 0.0f) return false;
  const OnnxNode* div = g.producer(where->inputs[2], "Div");
  const OnnxNode* sub = div ? g.producer(div->inputs[0], "Sub") : nullptr;
  if (!sub || sub->inputs.size() != 2 || div->inputs.size() != 2) return false;
  const OnnxNode* max_shape = g.producer(div->inputs[1], "Reshape");
  const OnnxNode* max = max_shape ? g.producer(max_shape->inputs[0], "ReduceMax") : nullptr;
  const OnnxNode* min_shape = g.producer(sub->inputs[1], "Reshape");
  const OnnxNode* min = min_shape ? g.producer(min_shape->inputs[0], "ReduceMin") : nullptr;
  if (!max || max->inputs[0] != sub->outputs.at(0) || !min || min->inputs[0] != sub->inputs[0]) return false;

  // dB = Mul(Mul(Log(Add(m * m, floor)), log_scale), db_scale)
  std::string db = sub->inputs[0];
  const auto db_scale = constant_step(g, db, "Mul");
  const auto log_scale = db_scale ? constant_step(g, db, "Mul") : std::nullopt;
  const OnnxNode* log = log_scale ? g.producer(db, "Log") : nullptr;
  std::string power = log ? log->inputs[0] : std::string();
  const auto floor = log ? constant_step(g, power, "Add") : std::nullopt;
  const OnnxNode* square = floor ? g.producer(power, "Mul") : nullptr;
  if (!square || square->inputs.size() != 2 || square->inputs[0] != square->inputs[1]) return false;

  st.power_floor = *floor;
  st.log_scale = *log_scale;
  st.db_scale = *db_scale;
  st.norm_scale = *norm_scale;
  st.norm_shift = *norm_shift;
  magnitudes = square->inputs[0];
  return true;
}

ConvWeights weights_of(const FoundConv& f, int first_channel, int channel_count, int stride_x, int pad_top,
                       int pad_left) {
  const auto& d = f.w->dims;
  return ConvWeights::from_onnx(f.w->values, static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2]),
                                static_cast<int>(d[3]), first_channel, channel_count, f.b->values, stride_x, pad_top,
                                pad_left);
}

}  // namespace

ConvWeights ConvWeights::from_onnx(const std::vector<float>& w, int out, int in, int kh, int kw, int first_channel,
                                   int channel_count, const std::vector<float>& bias, int stride_x, int pad_top,
                                   int pad_left) {
  ConvWeights k;
  k.out_channels = out;
  k.in_channels = channel_count;
  k.kernel_h = kh;
  k.kernel_w = kw;
  k.stride_x = stride_x;
  k.pad_top = pad_top;
  k.pad_left = pad_left;
  k.bias = bias;
  k.packed.resize(static_cast<std::size_t>(kh) * kw * channel_count * out);
  for (int o = 0; o < out; ++o)
    for (int c = 0; c < channel_count; ++c)
      for (int ky = 0; ky < kh; ++ky)
        for (int kx = 0; kx < kw; ++kx)
          k.packed[((static_cast<std::size_t>(ky) * kw + kx) * channel_count + c) * out + o] =
              w[((static_cast<std::size_t>(o) * in + first_channel + c) * kh + ky) * kw + kx];
  return k;
}

bool head_vector_kernels_available() {
#ifdef MORVELIN_VECTOR_KERNELS
  return cpu_has_avx2_fma();
#else
  return false;
#endif
}

std::optional<NetworkTail> NetworkTail::match(const OnnxGraph& g, const std::string& contour,
                                              const std::string& note, const std::string& onset,
                                              std::string& magnitude_tensor) {
  // contour = Reshape(Sigmoid(Conv 5x5 8->1 (Relu(Conv 3x39 8->8 (Transpose(stack))))))
  std::string c_out;
  if (!sigmoid_output(g, contour, c_out)) return std::nullopt;
  const auto contour_out = conv_node(g, c_out, {1, 8, 5, 5}, 1, {2, 2, 2, 2});
  if (!contour_out) return std::nullopt;
  const OnnxNode* relu_b = g.producer(contour_out->node->inputs[0], "Relu");
  if (!relu_b) return std::nullopt;
  const auto contour_wide = conv_node(g, relu_b->inputs[0], {8, 8, 3, 39}, 1, {1, 19, 1, 19});
  if (!contour_wide) return std::nullopt;
  const std::string transposed = contour_wide->node->inputs[0];
  const OnnxNode* transpose = g.producer(transposed, "Transpose");
  if (!transpose || transpose->ints_or("perm", {}) != std::vector<std::int64_t>{0, 3, 1, 2}) return std::nullopt;

  // note = Reshape(Sigmoid(Conv 7x3 32->1 (Relu(Conv 7x7 1->32 /3 (Reshape(Unsqueeze(contour)))))))
  std::string n_out;
  const OnnxNode* note_sigmoid = sigmoid_output(g, note, n_out);
  if (!note_sigmoid) return std::nullopt;
  const auto note_out = conv_node(g, n_out, {1, 32, 7, 3}, 1, {3, 1, 3, 1});
  if (!note_out) return std::nullopt;
  const OnnxNode* relu_d = g.producer(note_out->node->inputs[0], "Relu");
  if (!relu_d) return std::nullopt;
  const auto note_stack = conv_node(g, relu_d->inputs[0], {32, 1, 7, 7}, 3, {3, 2, 3, 2});
  if (!note_stack) return std::nullopt;
  const OnnxNode* to_image = g.producer(note_stack->node->inputs[0], "Reshape");
  const OnnxNode* expand = to_image ? g.producer(to_image->inputs[0], "Unsqueeze") : nullptr;
  if (!expand || expand->inputs[0] != contour) return std::nullopt;

  // onset = Reshape(Sigmoid(Conv 3x3 33->1 (Concat(note before its reshape,
  //                                         Relu(Conv 5x5 8->32 /3 (Transpose(stack)))))))
  std::string o_out;
  if (!sigmoid_output(g, onset, o_out)) return std::nullopt;
  const auto onset_out = conv_node(g, o_out, {1, 33, 3, 3}, 1, {1, 1, 1, 1});
  if (!onset_out) return std::nullopt;
  const OnnxNode* concat = g.producer(onset_out->node->inputs[0], "Concat");
  if (!concat || concat->inputs.size() != 2 || concat->ints_or("axis", {}) != std::vector<std::int64_t>{1})
    return std::nullopt;
  if (concat->inputs[0] != note_sigmoid->outputs.at(0)) return std::nullopt;
  const OnnxNode* relu_a = g.producer(concat->inputs[1], "Relu");
  if (!relu_a) return std::nullopt;
  const auto onset_stack = conv_node(g, relu_a->inputs[0], {32, 8, 5, 5}, 3, {2, 1, 2, 1});
  if (!onset_stack || onset_stack->node->inputs[0] != transposed) return std::nullopt;

  NetworkTail head;
  if (!match_stacking(g, transpose->inputs[0], STACK_BINS, head.stacking_, magnitude_tensor)) return std::nullopt;
  if (head.stacking_.shifts.size() != HARMONICS) return std::nullopt;
  head.onset_stack_ = weights_of(*onset_stack, 0, 8, 3, 2, 1);
  head.contour_wide_ = weights_of(*contour_wide, 0, 8, 1, 1, 19);
  head.contour_out_ = weights_of(*contour_out, 0, 8, 1, 2, 2);
  head.note_stack_ = weights_of(*note_stack, 0, 1, 3, 3, 2);
  head.note_out_ = weights_of(*note_out, 0, 32, 1, 3, 1);
  head.onset_from_note_ = weights_of(*onset_out, 0, 1, 1, 1, 1);
  head.onset_from_note_.bias.clear();  // the bias is added once, with the 32 channels
  head.onset_from_stack_ = weights_of(*onset_out, 1, 32, 1, 1, 1);
  head.plain_ = !head_vector_kernels_available();
  if (FftRowConv::suits(head.contour_wide_) && fft_row_conv_available())
    head.contour_wide_fft_ = std::make_shared<const FftRowConv>(head.contour_wide_, STACK_BINS);
  return head;
}

void NetworkTail::run(const float* magnitudes, int frames, float* contour, float* note, float* onset) const {
  Scratch& s = scratch();
  // Borders: the widest reach of the convolutions that read each plane.
  s.stack.shape(frames, STACK_BINS, HARMONICS, 2, 19, 2, 19);
  s.contour_wide.shape(frames, STACK_BINS, 8, 2, 2, 2, 2);
  s.contour.shape(frames, CONTOUR_BINS, 1, 3, 2, 3, 2);
  s.note_stack.shape(frames, NOTE_BINS, 32, 3, 1, 3, 1);
  s.note.shape(frames, NOTE_BINS, 1, 1, 1, 1, 1);
  s.onset_stack.shape(frames, NOTE_BINS, 32, 1, 1, 1, 1);
  s.onset.shape(frames, NOTE_BINS, 1, 0, 0, 0, 0);

  stack_harmonics(stacking_, magnitudes, frames, s.db, s.stack);

  if (contour_wide_fft_ && !plain_)
    contour_wide_fft_->run(s.stack.at(0, 0), s.stack.row_stride(), s.contour_wide.at(0, 0),
                           s.contour_wide.row_stride(), frames);
  else
    convolve(contour_wide_, s.stack, s.contour_wide, Activation::RELU, plain_);
  convolve(contour_out_, s.contour_wide, s.contour, Activation::SIGMOID, plain_);
  convolve(note_stack_, s.contour, s.note_stack, Activation::RELU, plain_);
  convolve(note_out_, s.note_stack, s.note, Activation::SIGMOID, plain_);
  convolve(onset_stack_, s.stack, s.onset_stack, Activation::RELU, plain_);
  convolve(onset_from_stack_, s.onset_stack, s.onset, Activation::NONE, plain_);
  convolve(onset_from_note_, s.note, s.onset, Activation::SIGMOID, true);  // one channel: plain loops

  copy_out(s.contour, contour);
  copy_out(s.note, note);
  copy_out(s.onset, onset);
}

}  // namespace morvelin::basic_pitch
