#include "core/separation/apply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "core/separation/htdemucs.h"
#include "core/separation/models.h"

namespace morvelin {

namespace {

// Triangle rising from 1 to its peak in the middle and back, divided by its
// peak and raised to `power`; float32 as the reference computes it.
std::vector<float> transition_weights(std::int64_t length, double power) {
  std::vector<float> w(static_cast<std::size_t>(length));
  const std::int64_t half = length / 2;
  for (std::int64_t i = 0; i < half; ++i) w[i] = static_cast<float>(i + 1);
  for (std::int64_t j = 0; j < length - half; ++j) w[half + j] = static_cast<float>(length - half - j);
  const float peak = static_cast<float>(std::max(half, length - half));
  for (float& v : w) {
    v = v / peak;
    if (power != 1.0) v = std::pow(v, static_cast<float>(power));
  }
  return w;
}

// One pass over the (possibly shifted) song. The pass sees a virtual signal
// of `delay` zeros followed by the normalised song; its output is blended in
// a window of one segment that slides along, and every sample that no later
// segment can reach is divided by its weight sum and added to the result.
class Pass {
 public:
  Pass(const HTDemucs& model, const MixView& mix, std::vector<ChannelMajor>& out, const std::vector<float>& weights)
      : model_(model),
        mix_(mix),
        out_(out),
        weights_(weights),
        S_(static_cast<std::int64_t>(out.size())),
        C_(static_cast<std::int64_t>(mix.channels)),
        T_(static_cast<std::int64_t>(mix.frames)),
        L_(model.segment_length()),
        chunk_in_(static_cast<std::size_t>(C_ * L_)),
        chunk_out_(static_cast<std::size_t>(S_ * C_ * L_)),
        acc_(static_cast<std::size_t>(S_ * C_ * L_)),
        weight_sum_(static_cast<std::size_t>(L_)) {}

  void run_split(std::int64_t delay, std::int64_t stride, int shift_idx, const ApplyCallback& callback) {
    start_split(delay, stride, shift_idx);
    while (step_split(callback)) {
    }
  }

  // The same one segment at a time, so that passes can take turns.
  void start_split(std::int64_t delay, std::int64_t stride, int shift_idx) {
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    std::fill(weight_sum_.begin(), weight_sum_.end(), 0.0f);
    delay_ = delay;
    base_ = 0;
    offset_ = 0;
    stride_ = stride;
    shift_idx_ = shift_idx;
    final_end_ = 0;
  }
  // Runs the next segment and finalises every sample no later segment
  // reaches; false once the pass is over.
  bool step_split(const ApplyCallback& callback) {
    const std::int64_t virtual_length = T_ + delay_;
    if (offset_ >= virtual_length) return false;
    const std::int64_t len = std::min(L_, virtual_length - offset_);
    const std::int64_t trim = run_segment(offset_, len, shift_idx_, callback);
    for (std::int64_t row = 0; row < S_ * C_; ++row) {
      float* acc = acc_.data() + row * L_;
      const float* y = chunk_out_.data() + row * L_ + trim;
      for (std::int64_t i = 0; i < len; ++i) acc[i] += weights_[i] * y[i];
    }
    for (std::int64_t i = 0; i < len; ++i) weight_sum_[i] += weights_[i];
    offset_ += stride_;
    flush(std::min(offset_, virtual_length) - base_);
    return offset_ < virtual_length;
  }

  // Streaming: finalised samples are appended to pending() (one row per
  // source and channel) instead of being added to the result.
  void stream_into_pending() { pending_.assign(static_cast<std::size_t>(S_ * C_), {}); }
  std::vector<std::vector<float>>& pending() { return pending_; }
  // Song samples [0, final_end()) are final in this pass.
  std::int64_t final_end() const { return final_end_; }

  // Without splitting: the whole (virtual) signal is one segment, centred.
  void run_whole(std::int64_t delay, int shift_idx, const ApplyCallback& callback) {
    delay_ = delay;
    const std::int64_t virtual_length = T_ + delay;
    if (virtual_length > L_)
      throw std::runtime_error("Given length " + std::to_string(virtual_length) + " is longer than training length " +
                               std::to_string(L_));
    const std::int64_t trim = run_segment(0, virtual_length, shift_idx, callback);
    for (std::int64_t s = 0; s < S_; ++s)
      for (std::int64_t c = 0; c < C_; ++c) {
        const float* y = chunk_out_.data() + (s * C_ + c) * L_ + trim;
        float* dst = out_[s].channel(c);
        for (std::int64_t t = 0; t < T_; ++t) dst[t] += y[t + delay];
      }
  }

 private:
  // Feeds samples [offset, offset + len) of the virtual signal, padded to a
  // full segment around it (real samples where they exist, zeros beyond the
  // signal), and returns where the segment's own samples start in the output.
  std::int64_t run_segment(std::int64_t offset, std::int64_t len, int shift_idx, const ApplyCallback& callback) {
    const std::int64_t delta = L_ - len;
    const std::int64_t start = offset - delta / 2 - delay_;  // in song samples
    for (std::int64_t c = 0; c < C_; ++c) {
      const float* src = mix_.data + c * T_;
      float* dst = chunk_in_.data() + c * L_;
      const std::int64_t lo = std::clamp<std::int64_t>(-start, 0, L_);
      const std::int64_t hi = std::clamp<std::int64_t>(T_ - start, lo, L_);
      std::fill(dst, dst + lo, 0.0f);
      for (std::int64_t i = lo; i < hi; ++i) dst[i] = (src[start + i] - mix_.offset) / mix_.scale;
      std::fill(dst + hi, dst + L_, 0.0f);
    }
    adapt_compute_threads();
    ApplyRecord record;
    record.shift_idx = shift_idx;
    record.segment_offset = offset;
    if (callback) {
      record.state = "start";
      callback(record);
    }
    std::function<void(double)> progress;
    if (callback)
      progress = [&](double fraction) {
        record.state = "progress";
        record.segment_fraction = fraction;
        callback(record);
      };
    model_.forward(chunk_in_.data(), 1, L_, chunk_out_.data(), progress);
    if (callback) {
      record.state = "end";
      record.segment_fraction = 1.0;
      callback(record);
    }
    return delta / 2;
  }

  // Finalises the first `count` samples of the window and slides it on.
  void flush(std::int64_t count) {
    if (count <= 0) return;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t t = base_ + i - delay_;
      if (t < 0 || t >= T_) continue;
      const float sum = weight_sum_[i];
      if (!pending_.empty()) {
        for (std::int64_t row = 0; row < S_ * C_; ++row) pending_[row].push_back(acc_[row * L_ + i] / sum);
        final_end_ = t + 1;
        continue;
      }
      for (std::int64_t s = 0; s < S_; ++s)
        for (std::int64_t c = 0; c < C_; ++c) out_[s].channel(c)[t] += acc_[(s * C_ + c) * L_ + i] / sum;
    }
    const std::int64_t keep = L_ - count;
    for (std::int64_t row = 0; row < S_ * C_; ++row) {
      float* acc = acc_.data() + row * L_;
      if (keep > 0) std::memmove(acc, acc + count, static_cast<std::size_t>(keep) * sizeof(float));
      std::fill(acc + std::max<std::int64_t>(keep, 0), acc + L_, 0.0f);
    }
    if (keep > 0) std::memmove(weight_sum_.data(), weight_sum_.data() + count, static_cast<std::size_t>(keep) * sizeof(float));
    std::fill(weight_sum_.begin() + std::max<std::int64_t>(keep, 0), weight_sum_.end(), 0.0f);
    base_ += count;
  }

  const HTDemucs& model_;
  const MixView& mix_;
  std::vector<ChannelMajor>& out_;
  const std::vector<float>& weights_;
  const std::int64_t S_, C_, T_, L_;
  std::vector<float> chunk_in_, chunk_out_, acc_, weight_sum_;
  std::int64_t delay_ = 0;
  std::int64_t base_ = 0;  // virtual sample at the window's start
  std::int64_t offset_ = 0, stride_ = 1, final_end_ = 0;
  int shift_idx_ = 0;
  std::vector<std::vector<float>> pending_;
};

// The passes of a streamed application take turns segment by segment (the
// one furthest behind goes next), and every stretch that all of them have
// finalised goes to the sink: summed in pass order and averaged exactly as
// the whole result is, so the values are the same.
void stream_passes(const HTDemucs& model, const MixView& mix, const ApplyOptions& options,
                   const std::vector<float>& weights, std::int64_t stride, const ApplyCallback& callback) {
  const std::size_t S = model.sources().size(), C = mix.channels;
  const auto T = static_cast<std::int64_t>(mix.frames);
  const std::int64_t max_shift = static_cast<std::int64_t>(0.5 * model.samplerate());
  const int passes = std::max(1, options.shifts);
  std::vector<std::int64_t> delays(static_cast<std::size_t>(passes), 0);
  if (options.shifts > 0) {  // the same draws, in the same order, as apply_model
    std::mt19937_64 rng(options.seed ? *options.seed : std::random_device{}());
    std::uniform_int_distribution<std::int64_t> draw(0, max_shift);
    for (int p = 0; p < passes; ++p)
      delays[p] = max_shift - (options.shift_offsets.empty() ? draw(rng) : options.shift_offsets[p]);
  }
  std::vector<ChannelMajor> no_result(S);
  std::vector<std::unique_ptr<Pass>> runs;
  for (int p = 0; p < passes; ++p) {
    runs.push_back(std::make_unique<Pass>(model, mix, no_result, weights));
    runs.back()->stream_into_pending();
    runs.back()->start_split(delays[p], stride, p);
  }
  const float n = static_cast<float>(options.shifts);
  std::vector<ChannelMajor> block(S);
  std::int64_t emitted = 0;
  while (emitted < T) {
    std::size_t behind = 0;
    for (std::size_t p = 1; p < runs.size(); ++p)
      if (runs[p]->final_end() < runs[behind]->final_end()) behind = p;
    runs[behind]->step_split(callback);
    std::int64_t ready = T;
    for (const auto& run : runs) ready = std::min(ready, run->final_end());
    if (ready <= emitted) continue;
    const auto count = static_cast<std::size_t>(ready - emitted);
    for (std::size_t s = 0; s < S; ++s) {
      block[s] = ChannelMajor(C, count);
      for (std::size_t c = 0; c < C; ++c) {
        float* dst = block[s].channel(c);
        for (const auto& run : runs) {
          const std::vector<float>& row = run->pending()[s * C + c];
          for (std::size_t k = 0; k < count; ++k) dst[k] += row[k];
        }
        if (options.shifts > 0)
          for (std::size_t k = 0; k < count; ++k) dst[k] /= n;
      }
    }
    for (const auto& run : runs)
      for (auto& row : run->pending()) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(count));
    options.sink(static_cast<std::size_t>(emitted), block);
    emitted = ready;
  }
}

}  // namespace

std::vector<ChannelMajor> apply_model(const HTDemucs& model, const MixView& mix, const ApplyOptions& options,
                                      const ApplyCallback& callback) {
  if (static_cast<int>(mix.channels) != model.audio_channels())
    throw std::invalid_argument("The network expects " + std::to_string(model.audio_channels()) +
                                " audio channels, got " + std::to_string(mix.channels));
  if (options.shifts < 0) throw std::invalid_argument("shifts must be >= 0");
  if (!(options.overlap >= 0.0 && options.overlap < 1.0)) throw std::invalid_argument("overlap must be in [0, 1)");
  if (!(options.transition_power >= 1.0)) throw std::invalid_argument("transition_power must be >= 1");
  const std::int64_t max_shift = static_cast<std::int64_t>(0.5 * model.samplerate());
  if (!options.shift_offsets.empty()) {
    if (options.shift_offsets.size() != static_cast<std::size_t>(options.shifts))
      throw std::invalid_argument("shift_offsets must hold one offset per shifted pass");
    for (std::int64_t o : options.shift_offsets)
      if (o < 0 || o > max_shift) throw std::invalid_argument("shift offset outside 0..max_shift");
  }
  const std::int64_t L = model.segment_length();
  const auto stride = static_cast<std::int64_t>((1.0 - options.overlap) * static_cast<double>(L));
  if (options.split && stride < 1) throw std::invalid_argument("overlap leaves a stride below one frame");

  const bool streaming = options.sink && options.split;
  std::vector<ChannelMajor> out;
  out.reserve(model.sources().size());
  for (std::size_t s = 0; s < model.sources().size(); ++s) out.emplace_back(mix.channels, streaming ? 0 : mix.frames);
  if (mix.frames == 0) return out;

  const std::vector<float> weights = transition_weights(L, options.transition_power);
  if (streaming) {
    stream_passes(model, mix, options, weights, stride, callback);
    return out;
  }
  Pass pass(model, mix, out, weights);
  const auto run = [&](std::int64_t delay, int shift_idx) {
    if (options.split)
      pass.run_split(delay, stride, shift_idx, callback);
    else
      pass.run_whole(delay, shift_idx, callback);
  };

  if (options.shifts == 0) {
    run(0, 0);
    if (options.sink) {  // without splitting there is only the whole result
      options.sink(0, out);
      for (auto& stem : out) stem = ChannelMajor(mix.channels, 0);
    }
    return out;
  }
  // Each pass sees the song behind max_shift - offset zeros, offset drawn in
  // [0, max_shift], and the passes are averaged.
  std::mt19937_64 rng(options.seed ? *options.seed : std::random_device{}());
  std::uniform_int_distribution<std::int64_t> draw(0, max_shift);
  for (int p = 0; p < options.shifts; ++p) {
    const std::int64_t offset = options.shift_offsets.empty() ? draw(rng) : options.shift_offsets[p];
    run(max_shift - offset, p);
  }
  const float n = static_cast<float>(options.shifts);
  for (auto& stem : out)
    for (float& v : stem.data) v /= n;
  if (options.sink) {  // without splitting there is only the whole result
    options.sink(0, out);
    for (auto& stem : out) stem = ChannelMajor(mix.channels, 0);
  }
  return out;
}

}  // namespace morvelin
