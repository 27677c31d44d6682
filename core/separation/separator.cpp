#include "core/separation/separator.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "core/separation/apply.h"
#include "core/separation/htdemucs.h"

namespace morvelin {

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1) s += ",";
  return s + ")";
}

// Level m and spread s of the channel mean r: s uses the T - 1 divisor and
// gets 1e-8 added, so a silent mix gives s = 1e-8 rather than a division by
// zero. Sums run in double; r itself is float as in the reference.
void level_and_spread(const float* data, std::size_t channels, std::size_t frames, float& m, float& s) {
  if (frames == 0 || channels == 0) {
    m = 0.0f;
    s = 1e-8f;
    return;
  }
  std::vector<float> r(frames);
  for (std::size_t t = 0; t < frames; ++t) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += data[c * frames + t];
    r[t] = sum / static_cast<float>(channels);
  }
  double mean = 0.0;
  for (float v : r) mean += v;
  mean /= static_cast<double>(frames);
  double ss = 0.0;
  for (float v : r) ss += (v - mean) * (v - mean);
  // One frame has no spread (the T - 1 divisor would divide by zero).
  const double stdev = frames > 1 ? std::sqrt(ss / static_cast<double>(frames - 1)) : 0.0;
  m = static_cast<float>(mean);
  s = static_cast<float>(stdev) + 1e-8f;
}

}  // namespace

Separator::Separator(std::optional<SeparatorModel> model) : model_(std::move(model)) {}

void Separator::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancels_;
  }
  idle_.notify_all();  // a call waiting for its turn ends at once
}

bool Separator::cancelled_since(std::uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancels_ != ticket;
}

std::vector<ChannelMajor> Separator::separate(const ChannelMajor& mix, int shifts, double overlap,
                                              const ProgressCallback& progress_cb) {
  return separate(mix.data.data(), {mix.channels, mix.frames}, shifts, overlap, progress_cb);
}

std::vector<ChannelMajor> Separator::separate(const float* data, const std::vector<std::size_t>& shape, int shifts,
                                              double overlap, const ProgressCallback& progress_cb) {
  return run(data, shape, shifts, overlap, progress_cb, {});
}

void Separator::separate_streaming(const ChannelMajor& mix, int shifts, double overlap,
                                   const ProgressCallback& progress_cb, const StemSink& sink) {
  run(mix.data.data(), {mix.channels, mix.frames}, shifts, overlap, progress_cb, sink);
}

std::vector<ChannelMajor> Separator::run(const float* data, const std::vector<std::size_t>& shape, int shifts,
                                         double overlap, const ProgressCallback& progress_cb, const StemSink& sink) {
  // One call at a time: the network and the lazily loaded model are not
  // shared between concurrent runs. A cancel made before this call began is
  // not this call's.
  std::uint64_t ticket = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ticket = cancels_;
    idle_.wait(lock, [&] { return !running_ || cancels_ != ticket; });
    if (cancels_ != ticket) throw SeparationCancelled();
    running_ = true;
  }
  struct EndOfRun {
    Separator& self;
    ~EndOfRun() {
      {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.running_ = false;
      }
      self.idle_.notify_all();
    }
  } end_of_run{*this};

  if (!model_) model_ = load_demucs_model();
  // The working memory goes back to the system however the run ends.
  struct ReleaseOnExit {
    ~ReleaseOnExit() { release_working_memory(); }
  } release_on_exit;

  std::size_t channels = 0, frames = 0;
  if (shape.size() == 2) {
    channels = shape[0];
    frames = shape[1];
  } else if (shape.size() == 3 && shape[0] == 1) {
    channels = shape[1];
    frames = shape[2];
  } else {
    throw std::invalid_argument("Expected input shape (channels, samples), got " + shape_text(shape));
  }

  float m = 0.0f, s = 1.0f;
  level_and_spread(data, channels, frames, m, s);

  // Progress counts the segments the application will run.
  const HTDemucs& network = *model_->model;
  // samplerate x segment, truncated; exact from the stored fraction.
  const std::int64_t segment_length = network.segment_length();
  const auto stride = static_cast<std::int64_t>((1.0 - overlap) * static_cast<double>(segment_length));
  std::int64_t starts = 0;
  if (stride > 0) starts = (static_cast<std::int64_t>(frames) + stride - 1) / stride;
  std::int64_t total = starts * std::max(1, shifts);
  if (total <= 0) total = 1;
  std::int64_t finished = 0;

  ApplyOptions options;
  options.shifts = shifts;
  options.split = true;
  options.overlap = overlap;
  // Every stem gets the spread back in full and one S-th of the level.
  const auto restore_level = [&](std::vector<ChannelMajor>& stems) {
    const float level_share = m / static_cast<float>(stems.size());
    for (ChannelMajor& stem : stems)
      for (float& v : stem.data) v = v * s + level_share;
  };
  std::vector<ChannelMajor> restored;
  if (sink)
    options.sink = [&](std::size_t first_frame, const std::vector<ChannelMajor>& block) {
      restored = block;
      restore_level(restored);
      sink(first_frame, restored);
    };
  const auto callback = [&](const ApplyRecord& record) {
    if (cancelled_since(ticket)) throw SeparationCancelled();
    if (record.state == "end") {
      ++finished;
      if (progress_cb) progress_cb(std::min(1.0, static_cast<double>(finished) / static_cast<double>(total)));
    } else if (record.state == "progress" && progress_cb) {
      // Within a segment: the bar moves every layer, not every segment.
      progress_cb(std::min(1.0, (static_cast<double>(finished) + record.segment_fraction) / static_cast<double>(total)));
    }
  };
  std::vector<ChannelMajor> stems =
      apply_model(network, MixView{data, channels, frames, m, s}, options, callback);

  restore_level(stems);
  if (progress_cb) progress_cb(1.0);
  return stems;
}

}  // namespace morvelin
