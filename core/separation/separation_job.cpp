#include "core/separation/separation_job.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <c10/util/Exception.h>

#include "core/audio/audio_io.h"
#include "core/separation/models.h"

namespace morvelin {

using instrument_internal::SAMPLE_RATE;
using instrument_internal::WINDOW;

namespace {

constexpr std::size_t OTHER_INDEX = 2;  // SOURCES[2] == "other"

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A six-source network must name the stems in stem order; any other count
// is delivered as it comes, without the repair.
void check_sources(const std::vector<std::string>& sources) {
  if (sources.size() != SOURCES.size()) return;
  for (std::size_t i = 0; i < SOURCES.size(); ++i)
    if (sources[i] != SOURCES[i]) {
      std::string names;
      for (const std::string& s : sources) names += (names.empty() ? "" : ", ") + s;
      throw std::runtime_error("The network's sources (" + names +
                               ") are not drums, bass, other, vocals, guitar, piano in this order");
    }
}

// The song at 44.1 kHz, channel-major; the loaded copy is let go as soon as
// it has been converted (when the job held the last reference).
SharedChannels working_mix(SeparationJob& job) {
  if (!job.song) {
    if (!job.mix) throw std::invalid_argument("No audio to separate");
    return job.mix;
  }
  if (job.song_rate <= 0) throw std::invalid_argument("Sample rate must be positive: " + std::to_string(job.song_rate));
  SharedFrames at_44100 = resample_to_44100(job.song, job.song_rate);
  job.song.reset();
  auto mix = std::make_shared<const ChannelMajor>(to_channel_major(*at_44100));
  return mix;
}

// The part of the "other" stem the classifier reads, gathered while the
// stems stream past: the channel mean converted to 16 kHz with libsoxr as the
// classifier does, keeping only the windows it will score. They are known in
// advance from the song's length (libsoxr gives n * 16000 / 44100 samples,
// rounded), so this holds at most MAX_WINDOWS windows whatever the length.
class OtherWindows {
 public:
  explicit OtherWindows(std::size_t frames) {
    const auto expected = static_cast<std::size_t>((static_cast<unsigned long long>(frames) * SAMPLE_RATE +
                                                    MODEL_SAMPLERATE / 2) / MODEL_SAMPLERATE);
    chosen_ = instrument_internal::choose_windows(expected / WINDOW);
    kept_.assign(chosen_.size() * WINDOW, 0.0f);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(MODEL_SAMPLERATE, SAMPLE_RATE, 1, &error, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("libsoxr: ") + error);
    out_.resize(1u << 15);
  }
  ~OtherWindows() { soxr_delete(soxr_); }
  OtherWindows(const OtherWindows&) = delete;
  OtherWindows& operator=(const OtherWindows&) = delete;

  void push(const ChannelMajor& other) {
    // The channel mean as the classifier forms it: summed one channel after
    // another in float, then divided.
    mono_.assign(other.frames, 0.0f);
    for (std::size_t c = 0; c < other.channels; ++c) {
      const float* x = other.channel(c);
      for (std::size_t i = 0; i < other.frames; ++i) mono_[i] += x[i];
    }
    if (other.channels > 1)
      for (float& v : mono_) v /= static_cast<float>(other.channels);
    feed(mono_.data(), mono_.size());
  }

  // The chosen windows one after another: scored as they are, they give the
  // scores of the whole stem.
  std::vector<float> finish() {
    feed(nullptr, 0);
    std::size_t complete = 0;
    while (complete < chosen_.size() && (chosen_[complete] + 1) * WINDOW <= produced_) ++complete;
    kept_.resize(complete * WINDOW);
    return std::move(kept_);
  }

 private:
  void feed(const float* in, std::size_t count) {
    // Null input flushes the filter at the end.
    for (;;) {
      std::size_t used = 0, done = 0;
      const soxr_error_t error = soxr_process(soxr_, in, count, &used, out_.data(), out_.size(), &done);
      if (error) throw std::runtime_error(std::string("libsoxr: ") + error);
      keep(done);
      if (in) {
        in += used;
        count -= used;
        if (count == 0 && done < out_.size()) return;
      } else if (done == 0) {
        return;
      }
    }
  }
  void keep(std::size_t done) {
    for (std::size_t k = 0; k < chosen_.size(); ++k) {
      const std::size_t begin = chosen_[k] * WINDOW, end = begin + WINDOW;
      const std::size_t lo = std::max(begin, produced_), hi = std::min(end, produced_ + done);
      if (lo < hi) std::copy(out_.begin() + (lo - produced_), out_.begin() + (hi - produced_), kept_.begin() + (k * WINDOW + lo - begin));
    }
    produced_ += done;
  }

  soxr_t soxr_ = nullptr;
  std::vector<std::size_t> chosen_;
  std::vector<float> kept_, mono_, out_;
  std::size_t produced_ = 0;
};

const InstrumentClassifier& classifier_for(const SeparationJob& job, std::shared_ptr<const InstrumentClassifier>& held) {
  held = job.classifier ? job.classifier : shared_classifier();
  return *held;
}

}  // namespace

std::string error_message(const std::exception& failure) {
  if (const auto* torch_error = dynamic_cast<const c10::Error*>(&failure)) return torch_error->what_without_backtrace();
  std::string text = failure.what();
  // Any other exception that carries LibTorch's text (rethrown, wrapped).
  const std::size_t backtrace = text.find("Exception raised from ");
  if (backtrace != std::string::npos) {
    text.erase(backtrace);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '(')) text.pop_back();
  }
  return text;
}

RepairedStems repair_separated_stems(std::vector<ChannelMajor> separated, bool repair_other,
                                     const InstrumentClassifier* classifier) {
  RepairedStems out;
  out.stems.reserve(separated.size());
  for (ChannelMajor& stem : separated) out.stems.push_back(std::make_shared<const ChannelMajor>(std::move(stem)));
  if (!repair_other) {
    out.skipped = "repair turned off";
    return out;
  }
  // Only the six-source network has an "other" stem to hand on.
  if (out.stems.size() != SOURCES.size()) {
    out.skipped = "the network has " + std::to_string(out.stems.size()) + " sources, not six";
    return out;
  }
  // Checked before any classifier is asked, so a short song never loads one.
  if (too_short_to_judge(*out.stems[OTHER_INDEX], MODEL_SAMPLERATE)) {
    out.skipped = "song shorter than 10.24 s";
    return out;
  }
  try {
    std::shared_ptr<const InstrumentClassifier> shared;
    if (!classifier) {
      shared = shared_classifier();
      classifier = shared.get();
    }
    out.scores = classifier->scores(*out.stems[OTHER_INDEX], MODEL_SAMPLERATE);
    out.ran = true;
    out.merged_other_into = leak_verdict(*out.scores);
  } catch (const std::exception& e) {
    // A missing or broken classifier only means no repair.
    out.skipped = "classifier unavailable: " + error_message(e);
    return out;
  } catch (...) {
    out.skipped = "classifier unavailable";
    return out;
  }
  if (out.merged_other_into) {
    const auto target_index = static_cast<std::size_t>(
        std::find(SOURCES.begin(), SOURCES.end(), *out.merged_other_into) - SOURCES.begin());
    const ChannelMajor& other = *out.stems[OTHER_INDEX];
    auto merged = std::make_shared<ChannelMajor>(*out.stems[target_index]);
    for (std::size_t i = 0; i < merged->data.size(); ++i) merged->data[i] += other.data[i];
    out.stems[target_index] = std::move(merged);
    out.stems[OTHER_INDEX] = std::make_shared<const ChannelMajor>(other.channels, other.frames);
  }
  return out;
}

SeparationResult run_separation(SeparationJob job, const SeparationEvents& events, const std::atomic<bool>& cancel) {
  SeparationResult result;
  try {
    if (cancel.load()) throw SeparationCancelled();
    if (!job.song && !job.mix) throw std::invalid_argument("No audio to separate");
    if (job.shifts < 0) throw std::invalid_argument("shifts must be >= 0");
    if (!(job.overlap >= 0.0 && job.overlap < 1.0)) throw std::invalid_argument("overlap must be in [0, 1)");
    // 0 leaves the engine its default: the available cores, lowered before
    // each segment while other processes keep cores busy.
    set_compute_threads(job.threads);
    result.threads = compute_threads();

    // The network first (the slow, uninterruptible part), then the song.
    result.separator = job.separator;
    if (!result.separator) {
      const auto t_load = std::chrono::steady_clock::now();
      result.separator = std::make_shared<Separator>(load_demucs_model(job.model_path, job.device));
      result.load_seconds = seconds_since(t_load);
      result.separator_built = true;
      if (events.separator_ready) events.separator_ready(result.separator);
    }
    const SeparatorModel& model = *result.separator->model();
    result.sources = model.sources();
    result.device = model.device;
    check_sources(result.sources);
    if (cancel.load()) throw SeparationCancelled();

    const SharedChannels mix = working_mix(job);
    job.mix.reset();
    result.frames = mix->frames;
    const bool six = result.sources.size() == SOURCES.size();
    const bool judge = job.repair_other && six && !too_short_to_judge(mix->frames, MODEL_SAMPLERATE);

    // The separator clears its own cancel flag when it begins, so a request
    // arriving just before would be lost there: the job's flag is tested at
    // every progress report (once per segment) and after the separation.
    const auto on_progress = [&](double fraction) {
      if (cancel.load()) throw SeparationCancelled();
      if (events.progress) events.progress(fraction);
    };
    if (events.about_to_separate) events.about_to_separate();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<ChannelMajor> separated;
    std::unique_ptr<OtherWindows> other_windows;
    if (job.sink) {
      if (judge) other_windows = std::make_unique<OtherWindows>(mix->frames);
      result.separator->separate_streaming(
          *mix, job.shifts, job.overlap, on_progress,
          [&](std::size_t first_frame, const std::vector<ChannelMajor>& block) {
            if (other_windows) other_windows->push(block[OTHER_INDEX]);
            job.sink(first_frame, block);
          });
    } else {
      separated = result.separator->separate(*mix, job.shifts, job.overlap, on_progress);
    }
    result.separate_seconds = seconds_since(t0);
    if (cancel.load()) throw SeparationCancelled();

    // From here on a cancel has no effect: the stems are delivered.
    if (!job.sink) {
      RepairedStems repaired = repair_separated_stems(std::move(separated), job.repair_other, job.classifier.get());
      result.stems = std::move(repaired.stems);
      result.repair_ran = repaired.ran;
      result.repair_skipped = std::move(repaired.skipped);
      result.scores = repaired.scores;
      result.merged_other_into = repaired.merged_other_into;
    } else if (!judge) {
      result.repair_skipped = !job.repair_other ? "repair turned off"
                              : !six ? "the network has " + std::to_string(result.sources.size()) + " sources, not six"
                                     : "song shorter than 10.24 s";
    } else {
      try {
        const std::vector<float> windows = other_windows->finish();
        std::shared_ptr<const InstrumentClassifier> held;
        const InstrumentClassifier& classifier = classifier_for(job, held);
        result.scores = classifier.scores(windows, SAMPLE_RATE);
        result.repair_ran = true;
        result.merged_other_into = leak_verdict(*result.scores);
      } catch (const std::exception& e) {
        result.repair_skipped = "classifier unavailable: " + error_message(e);
      }
    }
    result.end = SeparationEnd::finished;
  } catch (const SeparationCancelled&) {
    result.end = SeparationEnd::cancelled;
  } catch (const std::exception& e) {
    result.end = SeparationEnd::failed;
    result.error = error_message(e);
  } catch (...) {
    result.end = SeparationEnd::failed;
    result.error = "Unknown error";
  }
  if (result.end != SeparationEnd::finished) result.stems.clear();
  return result;
}

std::vector<float> separation_testing::streamed_other_windows(const ChannelMajor& other, std::size_t block_frames) {
  OtherWindows windows(other.frames);
  for (std::size_t first = 0; first < other.frames; first += block_frames) {
    const std::size_t n = std::min(block_frames, other.frames - first);
    ChannelMajor block(other.channels, n);
    for (std::size_t c = 0; c < other.channels; ++c) std::copy_n(other.channel(c) + first, n, block.channel(c));
    windows.push(block);
  }
  return windows.finish();
}

}  // namespace morvelin
