/*
 * Scores audio with an ONNX AudioSet classifier and moves a leaked other stem into the piano or
 * guitar stem. Audio goes through mono_16k (channel average, then libsoxr) to score_16k. score_16k
 * picks up to MAX_WINDOWS windows with choose_windows, turns each into normalised log-mel
 * features, runs the session and averages per-class logistic probabilities into three group sums.
 * leak_verdict turns the sums into the decision that classify_other and merge_leaked_other act on.
 * One process-wide classifier lives in a mutex-guarded Shared, built lazily by shared_classifier
 * and reset by the test hooks.
 */
#include "core/classify/instrument_id.h"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/base/numeric.h"
#include "core/base/paths.h"
#include "core/classify/classifier_labels.h"

namespace morvelin {

using namespace instrument_internal;

namespace {

const char* const INPUT_NAME = "input_values";

// Returns the output index of each group name present in ids, in the group's order. A group whose
// names are all absent comes back empty and always scores 0.
template <std::size_t N>
std::vector<std::size_t> group_indices(const std::array<const char*, N>& names,
                                       const std::map<std::string, std::size_t>& ids) {
  std::vector<std::size_t> indices;
  for (const char* name : names) {
    const auto it = ids.find(name);
    if (it != ids.end()) indices.push_back(it->second);  // names the file lacks are skipped
  }
  return indices;
}

// Each class logit becomes its own probability, with no softmax across classes, so a group's sum
// may exceed 1.
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The process-wide classifier: built under the lock by the first caller,
// cleared again for tests.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<const InstrumentClassifier> instance;
  std::function<std::shared_ptr<const InstrumentClassifier>()> factory;
};

// A function-local static is initialised once, thread-safely since C++11, so every caller shares
// the same mutex and instance.
Shared& shared_state() {
  static Shared state;
  return state;
}

}  // namespace

// ---- internal helpers ----

std::vector<std::size_t> instrument_internal::choose_windows(std::size_t windows) {
  std::vector<std::size_t> chosen;
  const std::size_t count = std::min(windows, MAX_WINDOWS);
  if (count == 0) return chosen;
  // Evenly spaced as linspace does it: i * step, the last point exactly at the end.
  const double last = static_cast<double>(windows - 1);
  // Example: 20 windows gives count 6, last 19 and step 3.8. The points are 0, 3.8, 7.6, 11.4,
  // 15.2 and 19, which round to windows 0, 4, 8, 11, 15 and 19.
  const double step = count > 1 ? last / static_cast<double>(count - 1) : 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // The final point is set to last exactly rather than computed as i * step, so floating-point
    // drift cannot move it off the final window.
    const double point = i + 1 == count ? last : static_cast<double>(i) * step;
    const auto index = static_cast<std::size_t>(round_half_even(point));
    if (chosen.empty() || chosen.back() != index) chosen.push_back(index);  // ascending already
  }
  return chosen;
}

std::vector<float> instrument_internal::resample_to_16k(const std::vector<float>& mono, int sr) {
  if (sr <= 0) throw std::invalid_argument("sample rate must be positive, got " + std::to_string(sr));
  // At 16 kHz the input is returned as a copy without resampling.
  if (sr == SAMPLE_RATE) return mono;
  if (mono.empty()) return {};
  // Room for libsoxr's whole output: it flushes its filter at the end and
  // gives n * 16000 / sr samples rounded to the nearest whole one.
  const auto room = static_cast<std::size_t>(
      static_cast<unsigned long long>(mono.size()) * SAMPLE_RATE / static_cast<unsigned>(sr) + 2);
  std::vector<float> out(room, 0.0f);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  // A non-null error is a message string. done counts the samples written, and out is cut to that
  // length.
  const soxr_error_t error = soxr_oneshot(sr, SAMPLE_RATE, 1, mono.data(), mono.size(), nullptr, out.data(),
                                          out.size(), &done, &io, &quality, nullptr);
  if (error) throw std::runtime_error(std::string("libsoxr: ") + error);
  out.resize(done);
  return out;
}

std::vector<float> instrument_internal::mono_16k(const ChannelMajor& audio, int sr) {
  // With no channels the signal is empty, and resampling keeps it empty.
  std::vector<float> mono(audio.channels > 0 ? audio.frames : 0, 0.0f);
  if (audio.channels == 1) {
    std::copy(audio.channel(0), audio.channel(0) + audio.frames, mono.begin());
  } else if (audio.channels > 1) {
    // Average over the channels in float, one channel after another.
    for (std::size_t c = 0; c < audio.channels; ++c) {
      const float* x = audio.channel(c);
      for (std::size_t i = 0; i < audio.frames; ++i) mono[i] += x[i];
    }
    const auto n = static_cast<float>(audio.channels);
    for (float& v : mono) v /= n;
  }
  return resample_to_16k(mono, sr);
}

// ---- scores ----

std::vector<std::pair<std::string, double>> GroupScores::items() const {
  return {{GROUP_NAMES[0], strings}, {GROUP_NAMES[1], pianoish}, {GROUP_NAMES[2], guitarish}};
}

double GroupScores::at(const std::string& group) const {
  if (group == GROUP_NAMES[0]) return strings;
  if (group == GROUP_NAMES[1]) return pianoish;
  if (group == GROUP_NAMES[2]) return guitarish;
  throw std::out_of_range("no instrument group named '" + group + "'");
}

std::pair<std::string, std::string> default_model_paths() {
  return {join_path(models_dir(), "ast_audioset_q4.onnx"), join_path(models_dir(), "ast_audioset_labels.json")};
}

// ---- the classifier ----

InstrumentClassifier::InstrumentClassifier(const std::optional<std::string>& model_path,
                                           const std::optional<std::string>& labels_path)
    : session_(model_path ? *model_path : default_model_paths().first, OnnxSessionOptions{4, 1}),
      fbank_(FbankOptions{}) {
  // The session is built in the initialiser list first, so a missing model fails before the labels
  // file is opened.
  const ClassifierLabels labels = read_labels_file(labels_path ? *labels_path : default_model_paths().second);
  mean_ = labels.mean;
  std_ = labels.std_dev;
  max_length_ = labels.max_length;
  const std::map<std::string, std::size_t>& ids = labels.ids;
  // Kept in GROUP_NAMES order, which group() and score_16k index by position.
  groups_ = {group_indices(STRINGS, ids), group_indices(PIANOISH, ids), group_indices(GUITARISH, ids)};
}

const std::vector<std::size_t>& InstrumentClassifier::group(const std::string& name) const {
  for (std::size_t g = 0; g < GROUP_NAMES.size(); ++g)
    if (name == GROUP_NAMES[g]) return groups_[g];
  throw std::out_of_range("no instrument group named '" + name + "'");
}

std::vector<float> InstrumentClassifier::features(const float* window) const {
  const std::size_t bins = static_cast<std::size_t>(NUM_MEL_BINS);
  const std::size_t frames = fbank_.num_frames(WINDOW);  // 1022
  // The buffer is at least as long as fbank's output, so compute stays in bounds. It also has at
  // least max_length rows: with max_length 1024, rows 1022 and 1023 stay zero before normalising.
  std::vector<float> values(std::max(frames, max_length_) * bins, 0.0f);
  fbank_.compute(window, WINDOW, values.data());
  // Zero rows pad up to max_length before normalising (so padding holds
  // -mean / (2 std)); then only the first max_length rows count.
  values.resize(max_length_ * bins);
  const double scale = 1.0 / (2.0 * std_);
  for (float& v : values) v = static_cast<float>((v - mean_) * scale);
  return values;
}

GroupScores InstrumentClassifier::scores(const ChannelMajor& audio, int sr) const {
  return score_16k(mono_16k(audio, sr));
}

GroupScores InstrumentClassifier::scores(const std::vector<float>& mono, int sr) const {
  return score_16k(resample_to_16k(mono, sr));
}

GroupScores InstrumentClassifier::score_16k(const std::vector<float>& mono) const {
  GroupScores result;
  // Only whole windows count. 200000 samples give one window at index 0; 100000 give none, so
  // every score stays 0.
  const std::vector<std::size_t> chosen = choose_windows(mono.size() / WINDOW);
  if (chosen.empty()) return result;

  // The session's first declared output is requested by name.
  const std::string& output = session_.outputs().at(0).name;
  const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(max_length_), NUM_MEL_BINS};
  std::vector<double> probability_sum;
  for (std::size_t w : chosen) {
    const std::vector<float> input = features(mono.data() + w * WINDOW);
    const OnnxOutput out = session_.run(INPUT_NAME, input.data(), input.size(), shape, {output}).at(0);
    // First row of the first output: one logit per class.
    std::size_t row = out.data.size();
    // With a batch dimension the data holds shape[0] rows, so dividing gives one row. For example,
    // shape {2, 10} holds 20 values and gives a row of 10.
    if (out.shape.size() > 1 && out.shape[0] > 0) row /= static_cast<std::size_t>(out.shape[0]);
    // probability_sum takes its length from the first window's row.
    if (probability_sum.empty()) probability_sum.assign(row, 0.0);
    for (std::size_t c = 0; c < row; ++c) probability_sum[c] += logistic(out.data[c]);
  }

  double totals[3] = {0.0, 0.0, 0.0};
  for (std::size_t g = 0; g < 3; ++g)
    for (std::size_t index : groups_[g]) {
      // A labels id past the model's outputs means the labels and the model disagree, and it is
      // refused rather than read out of range.
      if (index >= probability_sum.size())
        throw std::runtime_error("the classifier gives " + std::to_string(probability_sum.size()) +
                                 " class scores but its labels file names class id " + std::to_string(index));
      // Dividing by the window count makes a mean: a class at 0.3 and 0.5 in two windows adds 0.4
      // to its group.
      totals[g] += probability_sum[index] / static_cast<double>(chosen.size());
    }
  result.strings = totals[0];
  result.pianoish = totals[1];
  result.guitarish = totals[2];
  result.windows = chosen.size();
  return result;
}

// ---- decisions and the repair ----

std::optional<std::string> leak_verdict(const GroupScores& scores) {
  // Every comparison with NaN is false: without this, NaN scores would read
  // as "no strings, enough leak, more guitar than piano".
  if (!std::isfinite(scores.strings) || !std::isfinite(scores.pianoish) || !std::isfinite(scores.guitarish))
    return std::nullopt;
  if (scores.strings >= STRINGS_THRESHOLD) return std::nullopt;
  if (scores.pianoish + scores.guitarish < LEAK_THRESHOLD) return std::nullopt;
  // Example: pianoish 0.1 and guitarish 0.08 sum to 0.18, which is at least 0.16, so the verdict
  // is piano.
  return scores.pianoish >= scores.guitarish ? "piano" : "guitar";
}

bool too_short_to_judge(std::size_t samples, int sr) {
  // Compared in double so the scaled window is not truncated. At 22050 Hz the limit is 163840 *
  // 22050 / 16000 = 225792 samples.
  return static_cast<double>(samples) < static_cast<double>(WINDOW) * sr / SAMPLE_RATE;
}

bool too_short_to_judge(const ChannelMajor& audio, int sr) { return too_short_to_judge(audio.frames, sr); }

std::shared_ptr<const InstrumentClassifier> shared_classifier() {
  Shared& state = shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Built while holding the lock: concurrent callers wait and get this one.
  // A throwing build leaves `instance` empty for the next caller to retry.
  if (!state.instance)
    state.instance = state.factory ? state.factory() : std::make_shared<const InstrumentClassifier>();
  return state.instance;
}

std::optional<std::string> classify_other(const ChannelMajor& audio, int sr, const InstrumentClassifier* classifier) {
  std::shared_ptr<const InstrumentClassifier> shared;
  // A classifier passed in is used even for short audio. score_16k then returns zero scores, which
  // leak_verdict answers with absent.
  if (!classifier) {
    if (too_short_to_judge(audio, sr)) return std::nullopt;  // before any model is touched
    // shared holds the process-wide instance for this call, even if the test hook drops it in the
    // meantime.
    shared = shared_classifier();
    classifier = shared.get();
  }
  return leak_verdict(classifier->scores(audio, sr));
}

MergeResult merge_leaked_other(const StemMap& stems, int sr, const InstrumentClassifier* classifier) {
  // Copying the map copies only shared pointers, so untouched stems keep the caller's arrays.
  MergeResult result{stems, std::nullopt};
  const auto other = result.stems.find("other");
  // A null "other" entry is treated like a missing one.
  if (other == result.stems.end() || !other->second) return result;
  const std::optional<std::string> verdict = classify_other(*other->second, sr, classifier);
  if (!verdict) return result;
  const auto target = result.stems.find(*verdict);
  if (target == result.stems.end() || !target->second) return result;

  const ChannelMajor& from = *other->second;
  const ChannelMajor& to = *target->second;
  if (from.channels != to.channels || from.frames != to.frames)
    throw std::invalid_argument("cannot merge other (" + std::to_string(from.channels) + " x " +
                                std::to_string(from.frames) + ") into " + *verdict + " (" +
                                std::to_string(to.channels) + " x " + std::to_string(to.frames) + ")");
  auto merged = std::make_shared<ChannelMajor>(to.channels, to.frames);
  for (std::size_t i = 0; i < merged->data.size(); ++i) merged->data[i] = to.data[i] + from.data[i];
  // The map entry is replaced rather than `to` written, so the caller's arrays stay unchanged.
  target->second = std::move(merged);
  other->second = std::make_shared<const ChannelMajor>(from.channels, from.frames);  // zeros
  result.target = verdict;
  return result;
}

// ---- test hooks ----

void instrument_testing::reset_shared_classifier(
    std::function<std::shared_ptr<const InstrumentClassifier>()> factory) {
  Shared& state = shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Classifiers already handed out stay alive through their shared pointers; only the next
  // shared_classifier call builds anew.
  state.instance.reset();
  state.factory = std::move(factory);
}

bool instrument_testing::shared_classifier_built() {
  Shared& state = shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.instance != nullptr;
}

}  // namespace morvelin
