#include "core/notes_model/basic_pitch_cqt.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/cpu_features.h"
#include "core/onnx/onnx_graph.h"

#include "core/notes_model/vector_kernels.h"

namespace morvelin::basic_pitch {

namespace {

// --- Dot products --------------------------------------------------------------

// Four dot products of length n: a[i] . b[i]. Callers pass the same pointer
// several times where one side is shared (one signal against four filters,
// four signal positions against one filter).
void dots4_plain(const float* const a[4], const float* const b[4], int n, float out[4]) {
  for (int i = 0; i < 4; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) sum += a[i][j] * b[i][j];
    out[i] = sum;
  }
}

#ifdef MORVELIN_VECTOR_KERNELS
// n a multiple of 8: one running sum per product, the four reduced together.
MORVELIN_AVX2 void dots4_avx2(const float* const a[4], const float* const b[4], int n, float out[4]) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (int j = 0; j < n; j += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a[0] + j), _mm256_loadu_ps(b[0] + j), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a[1] + j), _mm256_loadu_ps(b[1] + j), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a[2] + j), _mm256_loadu_ps(b[2] + j), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a[3] + j), _mm256_loadu_ps(b[3] + j), s3);
  }
  // Horizontal sums of the four at once.
  const __m256 t01 = _mm256_hadd_ps(s0, s1), t23 = _mm256_hadd_ps(s2, s3);
  const __m256 t = _mm256_hadd_ps(t01, t23);
  _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
}
#endif

using Dots4 = void (*)(const float* const[4], const float* const[4], int, float[4]);

Dots4 pick_dots(bool plain, int taps) {
#ifdef MORVELIN_VECTOR_KERNELS
  if (!plain && taps % 8 == 0 && cpu_has_avx2_fma()) return dots4_avx2;
#else
  (void)plain;
  (void)taps;
#endif
  return dots4_plain;
}

struct Scratch {
  std::vector<float> signal, next, padded, re, im;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// --- Recognising the front in the graph ------------------------------------

// Past operators that only rearrange axes.
std::string through_layout(const OnnxGraph& g, std::string tensor) {
  for (;;) {
    const OnnxNode* n = g.producer(tensor);
    if (!n || n->inputs.empty()) return tensor;
    if (n->op_type != "Reshape" && n->op_type != "Unsqueeze" && n->op_type != "Squeeze" &&
        n->op_type != "Transpose" && n->op_type != "Identity")
      return tensor;
    tensor = n->inputs[0];
  }
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Lengths, hops and paddings read from the file are believed only up to
// here (far beyond any window of this network), so sums of them stay ints.
constexpr std::int64_t MAX_EXTENT = 1 << 20;
constexpr std::size_t MAX_OCTAVES = 16;

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Slice(x, starts, ends, axes) that cuts one axis only: its start and end.
bool single_axis_slice(const OnnxGraph& g, const OnnxNode& slice, std::int64_t& start, std::int64_t& end) {
  if (slice.inputs.size() < 3 || slice.inputs.size() > 4) return false;
  const auto* starts = g.int_weight(slice.inputs[1]);
  const auto* ends = g.int_weight(slice.inputs[2]);
  if (!starts || !ends || starts->size() != ends->size()) return false;
  int cut = 0;
  start = 0;
  end = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < starts->size(); ++i) {
    if ((*starts)[i] == 0 && (*ends)[i] >= std::numeric_limits<std::int32_t>::max()) continue;
    start = (*starts)[i];
    end = (*ends)[i];
    ++cut;
  }
  return cut <= 1;
}

// Pad(x, pads): the amounts before and after the one padded axis (all
// others must be 0) and the mode ("constant" when not given).
bool single_axis_pad(const OnnxGraph& g, const OnnxNode& pad, std::int64_t& before, std::int64_t& after,
                     std::string& mode) {
  if (pad.inputs.size() < 2 || pad.inputs.size() > 3) return false;
  if (pad.inputs.size() == 3 && !pad.inputs[2].empty()) {
    const OnnxWeight* value = g.weight(pad.inputs[2]);
    if (!value || !all_zero(value->values)) return false;
  }
  const auto* pads = g.int_weight(pad.inputs[1]);
  if (!pads || pads->size() % 2) return false;
  const std::size_t rank = pads->size() / 2;
  int padded = 0;
  for (std::size_t i = 0; i < rank; ++i) {
    if ((*pads)[i] == 0 && (*pads)[rank + i] == 0) continue;
    before = (*pads)[i];
    after = (*pads)[rank + i];
    ++padded;
  }
  const auto it = pad.strings.find("mode");
  mode = it == pad.strings.end() ? "constant" : it->second;
  return padded == 1;
}

// A 1-D convolution stored as [out, 1, 1, taps] with stride [1, hop], no
// padding of its own.
struct Conv1d {
  const OnnxNode* node = nullptr;
  const OnnxWeight* w = nullptr;
  std::vector<float> bias;
  int hop = 0;
};

std::optional<Conv1d> conv1d(const OnnxGraph& g, const std::string& tensor) {
  const OnnxNode* n = g.producer(tensor, "Conv");
  if (!n || n->inputs.size() < 2) return std::nullopt;
  const OnnxWeight* w = g.weight(n->inputs[1]);
  if (!w || w->dims.size() != 4 || w->dims[1] != 1 || w->dims[2] != 1) return std::nullopt;
  if (w->dims[0] < 1 || w->dims[0] > MAX_EXTENT || w->dims[3] < 1 || w->dims[3] > MAX_EXTENT) return std::nullopt;
  if (!all_finite(w->values)) return std::nullopt;
  if (n->ints_or("group", {1}) != std::vector<std::int64_t>{1}) return std::nullopt;
  if (n->ints_or("dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}) return std::nullopt;
  if (n->ints_or("pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0} || n->ints.count("auto_pad"))
    return std::nullopt;
  const auto strides = n->ints_or("strides", {1, 1});
  if (strides.size() != 2 || strides[0] != 1 || strides[1] < 1 || strides[1] > MAX_EXTENT) return std::nullopt;
  Conv1d c{n, w, std::vector<float>(static_cast<std::size_t>(w->dims[0]), 0.0f), static_cast<int>(strides[1])};
  if (n->inputs.size() > 2 && !n->inputs[2].empty()) {
    const OnnxWeight* b = g.weight(n->inputs[2]);
    if (!b || b->values.size() != c.bias.size() || !all_finite(b->values)) return std::nullopt;
    c.bias = b->values;
  }
  return c;
}

// One octave's bins: Concat over the last axis of two filter halves, each
// maybe negated (the sign does not reach the magnitude).
struct Block {
  Conv1d a, b;
  std::string padded;  // what both read
};

std::optional<Block> octave_block(const OnnxGraph& g, const std::string& tensor) {
  const OnnxNode* concat = g.producer(through_layout(g, tensor), "Concat");
  if (!concat || concat->inputs.size() != 2) return std::nullopt;
  const auto axis = concat->ints_or("axis", {});
  if (axis != std::vector<std::int64_t>{-1} && axis != std::vector<std::int64_t>{3}) return std::nullopt;
  std::optional<Conv1d> halves[2];
  for (int i = 0; i < 2; ++i) {
    std::string t = through_layout(g, concat->inputs[static_cast<std::size_t>(i)]);
    if (const OnnxNode* neg = g.producer(t, "Neg")) t = through_layout(g, neg->inputs[0]);
    halves[i] = conv1d(g, t);
    if (!halves[i]) return std::nullopt;
  }
  const std::string padded = through_layout(g, halves[0]->node->inputs[0]);
  if (through_layout(g, halves[1]->node->inputs[0]) != padded) return std::nullopt;
  if (halves[0]->hop != halves[1]->hop || halves[0]->w->dims != halves[1]->w->dims) return std::nullopt;
  return Block{*halves[0], *halves[1], padded};
}

}  // namespace

std::optional<ConstantQ> ConstantQ::match(const OnnxGraph& g, const std::string& magnitudes,
                                          const std::string& input, int samples, int frames) {
  // magnitudes = Sqrt(ReduceSum((scale * crop(all bins))^2)), looked through axis moves.
  const OnnxNode* root = g.producer(through_layout(g, magnitudes), "Sqrt");
  const OnnxNode* sum = root ? g.producer(through_layout(g, root->inputs[0]), "ReduceSum") : nullptr;
  const OnnxNode* square = sum ? g.producer(through_layout(g, sum->inputs[0]), "Mul") : nullptr;
  if (!square || square->inputs.size() != 2 || square->inputs[0] != square->inputs[1]) return std::nullopt;
  const OnnxNode* scaled = g.producer(through_layout(g, square->inputs[0]), "Mul");
  if (!scaled || scaled->inputs.size() != 2) return std::nullopt;
  const OnnxWeight* scale = g.weight(scaled->inputs[1]);
  if (!scale || scale->values.size() < 2 || !all_finite(scale->values)) return std::nullopt;
  const OnnxNode* crop = g.producer(through_layout(g, scaled->inputs[0]), "Slice");
  std::int64_t start = 0, end = 0;
  if (!crop || !single_axis_slice(g, *crop, start, end) || start >= 0 ||
      end < std::numeric_limits<std::int32_t>::max() || -start != static_cast<std::int64_t>(scale->values.size()))
    return std::nullopt;

  // The octaves' bins, joined pairwise: Concat(lowest octave, Concat(..., Concat(second, highest))).
  std::vector<Block> blocks;  // lowest octave first
  std::string t = through_layout(g, crop->inputs[0]);
  for (;;) {
    const OnnxNode* join = g.producer(t, "Concat");
    if (join && join->inputs.size() == 2 && join->ints_or("axis", {}) == std::vector<std::int64_t>{2}) {
      const auto block = octave_block(g, join->inputs[0]);
      if (!block) return std::nullopt;
      blocks.push_back(*block);
      t = through_layout(g, join->inputs[1]);
      continue;
    }
    const auto last = octave_block(g, t);
    if (!last) return std::nullopt;
    blocks.push_back(*last);
    break;
  }
  if (blocks.size() > MAX_OCTAVES || samples < 1 || samples > MAX_EXTENT || frames < 1) return std::nullopt;
  std::reverse(blocks.begin(), blocks.end());  // highest octave (full rate) first

  ConstantQ q;
  const Block& top = blocks.front();
  q.taps_ = static_cast<int>(top.a.w->dims[3]);
  q.bins_per_octave_ = static_cast<int>(top.a.w->dims[0]);
  if (q.bins_per_octave_ % 2) return std::nullopt;
  q.filters_a_ = top.a.w->values;
  q.filters_b_ = top.b.w->values;
  q.bias_a_ = top.a.bias;
  q.bias_b_ = top.b.bias;
  q.samples_ = samples;
  q.frames_ = frames;
  q.scale_ = scale->values;
  const int all_bins = static_cast<int>(blocks.size()) * q.bins_per_octave_;
  if (scale->values.size() > static_cast<std::size_t>(all_bins)) return std::nullopt;
  q.first_kept_bin_ = all_bins - static_cast<int>(scale->values.size());
  if (q.first_kept_bin_ < 0) return std::nullopt;

  // Every octave: the same two filter halves over the reflect-padded signal,
  // whose rate halves from octave to octave through the same low-pass.
  std::string expected_signal;
  int length = samples;
  for (std::size_t o = 0; o < blocks.size(); ++o) {
    const Block& b = blocks[o];
    if (b.a.w->values != q.filters_a_ || b.b.w->values != q.filters_b_ || b.a.bias != q.bias_a_ ||
        b.b.bias != q.bias_b_)
      return std::nullopt;
    if (b.a.hop != top.a.hop >> o || b.a.hop < 1) return std::nullopt;
    const OnnxNode* reflect = g.producer(b.padded, "Pad");
    std::int64_t before = 0, after = 0;
    std::string mode;
    if (!reflect || !single_axis_pad(g, *reflect, before, after, mode) || mode != "reflect" || before != after ||
        before < 0 || before > MAX_EXTENT)
      return std::nullopt;
    if (o == 0) q.reflect_ = static_cast<int>(before);
    if (before != q.reflect_ || q.reflect_ >= length) return std::nullopt;
    const std::string signal = through_layout(g, reflect->inputs[0]);

    if (o == 0) {
      // The window itself, maybe through a slice that keeps all of it.
      std::string source = signal;
      if (const OnnxNode* whole = g.producer(source, "Slice")) {
        if (!single_axis_slice(g, *whole, start, end) || start != 0 ||
            end < std::numeric_limits<std::int32_t>::max())
          return std::nullopt;
        source = through_layout(g, whole->inputs[0]);
      }
      if (source != input) return std::nullopt;
    } else {
      // signal = low-pass(zero-pad(previous octave's signal)), every other sample.
      const auto lowpass = conv1d(g, signal);
      if (!lowpass || lowpass->w->dims[0] != 1 || lowpass->hop != 2 || !all_zero(lowpass->bias)) return std::nullopt;
      const OnnxNode* zeros = g.producer(through_layout(g, lowpass->node->inputs[0]), "Pad");
      if (!zeros || !single_axis_pad(g, *zeros, before, after, mode) || mode != "constant" || before != after ||
          before < 0 || before > MAX_EXTENT)
        return std::nullopt;
      if (through_layout(g, zeros->inputs[0]) != expected_signal) return std::nullopt;
      if (o == 1) {
        q.lowpass_ = lowpass->w->values;
        q.lowpass_pad_ = static_cast<int>(before);
      } else if (lowpass->w->values != q.lowpass_ || before != q.lowpass_pad_) {
        return std::nullopt;
      }
      const int lowpass_taps = static_cast<int>(q.lowpass_.size());
      length = (length + 2 * q.lowpass_pad_ - lowpass_taps) / 2 + 1;
      if (length <= q.reflect_) return std::nullopt;
    }
    // This octave must give exactly the window's frames.
    if ((length + 2 * q.reflect_ - q.taps_) / b.a.hop + 1 != frames) return std::nullopt;
    q.octaves_.push_back(Octave{b.a.hop});
    expected_signal = signal;
  }
  return q;
}

void ConstantQ::run(const float* window, float* magnitudes) const {
  Scratch& s = scratch();
  const Dots4 dots = pick_dots(plain_, taps_);
  const Dots4 lowpass_dots = pick_dots(plain_, static_cast<int>(lowpass_.size()));
  const int octaves = static_cast<int>(octaves_.size());
  const int all_bins = octaves * bins_per_octave_;
  s.re.resize(static_cast<std::size_t>(frames_) * all_bins);
  s.im.resize(s.re.size());
  s.signal.assign(window, window + samples_);
  int length = samples_;
  for (int o = 0; o < octaves; ++o) {
    // Reflected at both ends (the end samples themselves are not repeated).
    s.padded.resize(static_cast<std::size_t>(length) + 2 * reflect_);
    std::copy(s.signal.begin(), s.signal.begin() + length, s.padded.begin() + reflect_);
    for (int i = 0; i < reflect_; ++i) {
      s.padded[static_cast<std::size_t>(reflect_ - 1 - i)] = s.signal[static_cast<std::size_t>(1 + i)];
      s.padded[static_cast<std::size_t>(reflect_ + length + i)] = s.signal[static_cast<std::size_t>(length - 2 - i)];
    }
    // Octave o sits at block octaves-1-o of the bins, lowest octave first.
    const int first_bin = (octaves - 1 - o) * bins_per_octave_;
    const int hop = octaves_[static_cast<std::size_t>(o)].hop;
    for (int t = 0; t < frames_; ++t) {
      const float* at = s.padded.data() + static_cast<std::size_t>(t) * hop;
      float* re = s.re.data() + static_cast<std::size_t>(t) * all_bins + first_bin;
      float* im = s.im.data() + static_cast<std::size_t>(t) * all_bins + first_bin;
      const float* const signal[4] = {at, at, at, at};
      for (int b = 0; b < bins_per_octave_; b += 2) {
        // Bins b and b + 1 (the count is even, checked when matched), both halves.
        const float* const filters[4] = {filters_a_.data() + static_cast<std::size_t>(b) * taps_,
                                         filters_a_.data() + static_cast<std::size_t>(b + 1) * taps_,
                                         filters_b_.data() + static_cast<std::size_t>(b) * taps_,
                                         filters_b_.data() + static_cast<std::size_t>(b + 1) * taps_};
        float got[4];
        dots(signal, filters, taps_, got);
        re[b] = got[0] + bias_a_[b];
        re[b + 1] = got[1] + bias_a_[b + 1];
        im[b] = got[2] + bias_b_[b];
        im[b + 1] = got[3] + bias_b_[b + 1];
      }
    }
    if (o + 1 == octaves) break;
    // Half the rate for the next octave: zeros at both ends, low-pass, every other sample.
    const int taps = static_cast<int>(lowpass_.size());
    s.padded.assign(static_cast<std::size_t>(length) + 2 * lowpass_pad_, 0.0f);
    std::copy(s.signal.begin(), s.signal.begin() + length, s.padded.begin() + lowpass_pad_);
    const int next = (length + 2 * lowpass_pad_ - taps) / 2 + 1;
    s.next.resize(static_cast<std::size_t>(next) + 3);
    s.padded.resize(s.padded.size() + 8, 0.0f);  // room for the last group of four
    const float* const filter[4] = {lowpass_.data(), lowpass_.data(), lowpass_.data(), lowpass_.data()};
    for (int n = 0; n < next; n += 4) {
      const float* p = s.padded.data() + 2 * n;
      const float* const at4[4] = {p, p + 2, p + 4, p + 6};
      lowpass_dots(at4, filter, taps, &s.next[static_cast<std::size_t>(n)]);
    }
    s.next.resize(static_cast<std::size_t>(next));
    s.signal.swap(s.next);
    length = next;
  }
  // Kept bins, scaled, to magnitudes (in the network's order of rounding).
  const int kept = bins();
  for (int t = 0; t < frames_; ++t) {
    const float* re = s.re.data() + static_cast<std::size_t>(t) * all_bins + first_kept_bin_;
    const float* im = s.im.data() + static_cast<std::size_t>(t) * all_bins + first_kept_bin_;
    float* out = magnitudes + static_cast<std::size_t>(t) * kept;
    for (int k = 0; k < kept; ++k) {
      const float a = scale_[static_cast<std::size_t>(k)] * re[k];
      const float b = scale_[static_cast<std::size_t>(k)] * im[k];
      out[k] = std::sqrt(a * a + b * b);
    }
  }
}

double ConstantQ::relative_difference(const std::vector<float>& ours, const std::vector<float>& reference) {
  if (ours.size() != reference.size()) return std::numeric_limits<double>::infinity();
  double largest = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::abs(reference[i])));
    const double d = std::abs(static_cast<double>(ours[i]) - reference[i]);
    if (!(d <= worst)) worst = d;  // NaN counts as the worst
  }
  return largest > 0.0 ? worst / largest : worst;
}

}  // namespace morvelin::basic_pitch
