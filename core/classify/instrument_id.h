// Instrument classifier and the leak repair of the "other" stem. The
// six-source network files electric pianos, organs and guitars in the other
// stem often enough; an AudioSet classifier (Audio Spectrogram Transformer as
// ONNX, run on the CPU) scores that stem, and when it hears keyboards or
// guitars and no strings the whole other stem is handed to the piano or the
// guitar stem.
//
// Thread-safety: an InstrumentClassifier is immutable once built; scores()
// may run on several threads at once. shared_classifier() may be called from
// any thread: the first caller builds the process-wide instance under a lock
// and concurrent callers wait for it. classify_other and merge_leaked_other
// run on the caller's thread and never write to the arrays they are given.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/audio_types.h"
#include "core/dsp/fbank.h"
#include "core/onnx/onnx.h"

namespace morvelin {

// AudioSet class names of the three groups, matched exactly.
inline const std::array<const char*, 5> STRINGS = {"Violin, fiddle", "Bowed string instrument", "Cello",
                                                   "String section", "Orchestra"};
inline const std::array<const char*, 5> PIANOISH = {"Electric piano", "Organ", "Electronic organ", "Hammond organ",
                                                    "Harpsichord"};
inline const std::array<const char*, 6> GUITARISH = {"Acoustic guitar", "Electric guitar",
                                                     "Steel guitar, slide guitar", "Banjo", "Mandolin", "Ukulele"};

// Group names, in order.
inline const std::array<const char*, 3> GROUP_NAMES = {"strings", "pianoish", "guitarish"};

// A strings score at or above this leaves the other stem alone.
constexpr double STRINGS_THRESHOLD = 0.5;
// Keyboards and guitars together must reach this for a merge.
constexpr double LEAK_THRESHOLD = 0.16;
// Most windows scored per stem (61.44 s of audio).
constexpr std::size_t MAX_WINDOWS = 6;

namespace instrument_internal {
constexpr int SAMPLE_RATE = 16000;      // the classifier's input rate, Hz
constexpr std::size_t WINDOW = 163840;  // samples per scored window (10.24 s)
constexpr int NUM_MEL_BINS = 128;

// Indices of the windows to score out of `windows` whole ones: min(windows,
// MAX_WINDOWS) evenly spaced points from 0 to windows - 1, rounded half to
// even, without duplicates, ascending.
std::vector<std::size_t> choose_windows(std::size_t windows);

// Mono 32-bit float at SAMPLE_RATE: channels averaged, then libsoxr (high
// quality) when `sr` differs, which gives samples * 16000 / sr rounded to the
// nearest whole number of samples.
std::vector<float> mono_16k(const ChannelMajor& audio, int sr);
std::vector<float> resample_to_16k(const std::vector<float>& mono, int sr);
}  // namespace instrument_internal

// Scores per group: the sums of the mean per-class probabilities of each
// group's classes; non-negative, may exceed 1.
struct GroupScores {
  double strings = 0.0;
  double pianoish = 0.0;
  double guitarish = 0.0;
  std::size_t windows = 0;  // windows scored (0 when the audio is shorter than one)

  // (group name, score) in the order strings, pianoish, guitarish.
  std::vector<std::pair<std::string, double>> items() const;
  // The score of a group by name; throws std::out_of_range for another name.
  double at(const std::string& group) const;
};

// (model path, labels path) under models_dir(): ast_audioset_q4.onnx and
// ast_audioset_labels.json.
std::pair<std::string, std::string> default_model_paths();

class InstrumentClassifier {
 public:
  // Absent paths take default_model_paths(). A missing or unreadable model
  // fails with ONNX Runtime's message (OnnxError), a missing labels file with
  // the file system's (std::system_error), a labels file that is no valid
  // JSON or lacks one of mean, std, max_length, id2label with
  // LabelsFileError ("labels file <path>: ...", core/classify/classifier_labels.h).
  explicit InstrumentClassifier(const std::optional<std::string>& model_path = std::nullopt,
                                const std::optional<std::string>& labels_path = std::nullopt);

  // Group scores of channel-major audio (channels are averaged) or of one
  // mono signal, at rate `sr`.
  GroupScores scores(const ChannelMajor& audio, int sr) const;
  GroupScores scores(const std::vector<float>& mono, int sr) const;

  // The model input of one window of WINDOW mono samples at 16 kHz:
  // 1 x max_length x 128 normalised log-mel values.
  std::vector<float> features(const float* window) const;

  double mean() const { return mean_; }
  double std_dev() const { return std_; }
  std::size_t max_length() const { return max_length_; }
  // Output indices of a group's class names found in the labels file, in the
  // group's order ("strings", "pianoish" or "guitarish").
  const std::vector<std::size_t>& group(const std::string& name) const;
  const OnnxSession& session() const { return session_; }

 private:
  GroupScores score_16k(const std::vector<float>& mono) const;

  OnnxSession session_;
  KaldiFbank fbank_;
  double mean_ = 0.0;
  double std_ = 1.0;
  std::size_t max_length_ = 0;
  std::vector<std::vector<std::size_t>> groups_;  // in GROUP_NAMES order
};

// The verdict of a set of scores: absent when strings >= STRINGS_THRESHOLD
// (checked first: a song with strings is left alone), absent when pianoish +
// guitarish < LEAK_THRESHOLD, else "piano" when pianoish >= guitarish (ties
// go to piano), else "guitar". Absent whenever a score is NaN or infinite.
std::optional<std::string> leak_verdict(const GroupScores& scores);

// True when the audio holds less than one window: samples < 163840 * sr /
// 16000 (at 44100 Hz: fewer than 451584 samples).
bool too_short_to_judge(std::size_t samples, int sr);
bool too_short_to_judge(const ChannelMajor& audio, int sr);

// The process-wide classifier with the default files, built on first demand.
// A failed build leaves nothing behind (the next call tries again) and
// throws to the caller that triggered it.
std::shared_ptr<const InstrumentClassifier> shared_classifier();

// "piano", "guitar" or absent for an other stem. Without a classifier,
// too-short audio answers absent at once without building any model;
// otherwise the shared classifier is used.
std::optional<std::string> classify_other(const ChannelMajor& audio, int sr,
                                          const InstrumentClassifier* classifier = nullptr);

// Stems by lower-case name; the arrays are shared, never copied or written.
using StemMap = std::map<std::string, SharedChannels>;

struct MergeResult {
  StemMap stems;                      // a new map; unchanged entries share the caller's arrays
  std::optional<std::string> target;  // the stem that received the other stem
};

// Hands the whole "other" stem to the stem classify_other names: that
// entry becomes a new array target + other, "other" a new all-zero array of
// the same shape. Without "other", without a verdict, or when the map lacks
// the named target, the new map holds the same arrays and no target.
// Throws std::invalid_argument when target and other differ in shape.
MergeResult merge_leaked_other(const StemMap& stems, int sr, const InstrumentClassifier* classifier = nullptr);

namespace instrument_testing {
// Drops the process-wide classifier and sets how the next one is built (an
// empty factory: the default files). For tests only.
void reset_shared_classifier(std::function<std::shared_ptr<const InstrumentClassifier>()> factory = {});
// Whether the process-wide classifier currently exists.
bool shared_classifier_built();
}  // namespace instrument_testing

}  // namespace morvelin
