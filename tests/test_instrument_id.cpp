/*
 * Tests instrument identification on "other" stems. It checks window selection, the verdict
 * thresholds, the minimum-length bound, labels-file parsing and its errors, feature extraction
 * against recorded model input, scoring of tones and noise, merging a leaked "other" stem into
 * piano or guitar, and the lazily built process-wide classifier. Most tests share one classifier
 * built on first use from a model fixture and the real labels file, so they need the shared data
 * folder. Tests of the process-wide classifier install a factory and reset it afterwards, so no
 * test sees another's state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/paths.h"
#include "core/classify/classifier_labels.h"
#include "core/classify/instrument_id.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

using instrument_internal::WINDOW;
using test::fixture_path;
using test::read_f32;

std::string stand_in() { return fixture_path("ast/ast_stand_in.onnx"); }
// The real labels file sits under the shared data folder, so tests that read it start with
// MORVELIN_NEEDS_SHARED.
std::string real_labels() { return test::shared_dir() + "/models/ast/ast_audioset_labels.json"; }

// One classifier over the stand-in model and the real labels for the file.
const InstrumentClassifier& classifier() {
  // A function-local static is built once, on first call, and C++ makes that first construction
  // thread-safe. Every later test reuses the same instance.
  static const InstrumentClassifier c(stand_in(), real_labels());
  return c;
}

// Stereo audio at `sr`: a sine of `freq` Hz (0: silence) in both channels.
ChannelMajor tone(std::size_t frames, double freq, int sr = 44100, float level = 0.3f) {
  // Channel-major layout puts channel 0 in data[0, frames) and channel 1 in data[frames,
  // 2·frames). Both get the same samples, and freq 0 gives silence.
  ChannelMajor a(2, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = freq > 0.0 ? level * float(std::sin(2.0 * M_PI * freq * double(i) / sr)) : 0.0f;
    a.data[i] = v;
    a.data[frames + i] = v;
  }
  return a;
}

// Wrapping the audio in a shared pointer to const lets the merge tests compare pointer identity to
// prove an array was passed through untouched.
SharedChannels shared(ChannelMajor a) { return std::make_shared<const ChannelMajor>(std::move(a)); }

// ---- constants and small pieces ----

TEST(InstrumentId, DefaultPathsLieInTheModelsFolder) {
  const auto [model, labels] = default_model_paths();
  EXPECT_EQ(model, models_dir() + "/ast_audioset_q4.onnx");
  EXPECT_EQ(labels, models_dir() + "/ast_audioset_labels.json");
}

TEST(InstrumentId, WindowChoice) {
  struct Case {
    std::size_t windows;
    std::vector<std::size_t> chosen;
  };
  // For 6 windows or fewer, every window is chosen. Beyond that, the expected lists are six evenly
  // spread picks, first and last included. For 10 windows the step is 9/5 = 1.8, giving 0, 1.8,
  // 3.6, 5.4, 7.2, 9, which rounds to 0, 2, 4, 5, 7, 9.
  const Case cases[] = {{0, {}},
                        {1, {0}},
                        {3, {0, 1, 2}},
                        {6, {0, 1, 2, 3, 4, 5}},
                        {7, {0, 1, 2, 4, 5, 6}},
                        {10, {0, 2, 4, 5, 7, 9}},
                        {20, {0, 4, 8, 11, 15, 19}}};
  for (const Case& c : cases) EXPECT_EQ(instrument_internal::choose_windows(c.windows), c.chosen) << c.windows;
}

TEST(InstrumentId, VerdictThresholds) {
  struct Case {
    double strings, pianoish, guitarish;
    std::optional<std::string> verdict;
  };
  // The table implies these rules: strings at 0.5 or above give no verdict. Otherwise piano plus
  // guitar must reach 0.16, and the larger of the two wins, with ties going to piano. In the case
  // (0, 0.1, 0.0599), the sum is 0.1599, so there is no verdict.
  const Case cases[] = {
      {0.5, 1.0, 0.0, std::nullopt},    // strings at the threshold win over everything
      {0.4999, 0.16, 0.0, "piano"},     // just below it, keys exactly at the leak threshold
      {0.0, 0.08, 0.08, "piano"},       // the sum exactly 0.16, a tie goes to piano
      {0.0, 0.0, 0.16, "guitar"},
      {0.2, 0.05, 0.2, "guitar"},
      {0.0, 0.1, 0.0599, std::nullopt},  // together below 0.16
      {0.0, 0.0, 0.0, std::nullopt},
      // Non-finite scores never decide (every comparison with NaN is false).
      {NAN, NAN, NAN, std::nullopt},
      {0.0, 0.1, NAN, std::nullopt},
      {NAN, 0.5, 0.0, std::nullopt},
      {0.0, INFINITY, 0.0, std::nullopt},
      {-INFINITY, 0.3, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    GroupScores s;
    s.strings = c.strings, s.pianoish = c.pianoish, s.guitarish = c.guitarish;
    EXPECT_EQ(leak_verdict(s), c.verdict) << c.strings << " " << c.pianoish << " " << c.guitarish;
  }
}

// The bound is one window of 163840 samples at 16 kHz, scaled to the given rate. At 44100 Hz that
// is 163840 × 44100 / 16000 = 451584, so 451583 frames is too short and 451584 is enough.
TEST(InstrumentId, TooShortBoundIsOneWindowAtTheGivenRate) {
  EXPECT_TRUE(too_short_to_judge(451583, 44100));
  EXPECT_FALSE(too_short_to_judge(451584, 44100));
  EXPECT_TRUE(too_short_to_judge(163839, 16000));
  EXPECT_FALSE(too_short_to_judge(163840, 16000));
  // 163840 * 22050 / 16000 = 225792 exactly; 48000 Hz: 491520.
  EXPECT_TRUE(too_short_to_judge(225791, 22050));
  EXPECT_FALSE(too_short_to_judge(491520, 48000));
  // The overload taking audio measures frames, so a silent stereo clip one frame short is also too
  // short.
  EXPECT_TRUE(too_short_to_judge(tone(451583, 0.0), 44100));
}

// ---- construction ----

TEST(InstrumentClassifier, ReadsLabelsAndGroupsInGroupOrder) {
  MORVELIN_NEEDS_SHARED();
  const InstrumentClassifier& c = classifier();
  // Normalisation statistics and the maximum frame count are read from the labels file. The group
  // lists keep the order the classifier defines for each group, not sorted id order.
  EXPECT_DOUBLE_EQ(c.mean(), -4.2677393);
  EXPECT_DOUBLE_EQ(c.std_dev(), 4.5689974);
  EXPECT_EQ(c.max_length(), 1024u);
  EXPECT_EQ(c.group("strings"), (std::vector<std::size_t>{191, 189, 193, 190, 184}));
  EXPECT_EQ(c.group("pianoish"), (std::vector<std::size_t>{154, 155, 156, 157, 160}));
  EXPECT_EQ(c.group("guitarish"), (std::vector<std::size_t>{143, 141, 144, 147, 149, 151}));
}

// A copy of the real labels file with changes, written to a temporary folder.
std::string edited_labels(const test::TempDir& dir, const std::function<void(nlohmann::ordered_json&)>& edit) {
  std::ifstream in(real_labels());
  // ordered_json keeps keys in the order they were read when dumped again, so only the edited
  // entries differ from the real file.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(in);
  edit(json);
  const std::string path = dir.file("labels.json");
  std::ofstream(path) << json.dump();
  return path;
}

TEST(InstrumentClassifier, LabelsWithoutHarpsichordStillScore) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  // Removing id 160 drops it from the pianoish group. The four ids left still score a 200 Hz tone
  // above 0.5, so a missing label does not break scoring.
  const std::string labels = edited_labels(dir, [](auto& j) { j["id2label"].erase("160"); });
  const InstrumentClassifier c(stand_in(), labels);
  EXPECT_EQ(c.group("pianoish"), (std::vector<std::size_t>{154, 155, 156, 157}));
  const GroupScores s = c.scores(tone(451584, 200.0), 44100);
  EXPECT_EQ(s.windows, 1u);
  EXPECT_GT(s.pianoish, 0.5);
}

TEST(InstrumentClassifier, LastIdOfANameInTheFileWins) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  // "99" comes before "155" in the file but after it in text order, and
  // "300" comes after "154" both ways.
  const std::string labels = edited_labels(dir, [](auto& j) {
    j["id2label"]["99"] = "Organ";
    j["id2label"]["300"] = "Electric piano";
  });
  const InstrumentClassifier c(stand_in(), labels);
  EXPECT_EQ(c.group("pianoish"), (std::vector<std::size_t>{300, 155, 156, 157, 160}));
}

// Each source of failure keeps its own exception type. The model loader gives OnnxError, opening
// the labels gives std::system_error with the errno reason and the path, and a missing top-level
// key gives LabelsFileError with an exact message.
TEST(InstrumentClassifier, MissingFilesAndKeysFailWithTheUnderlyingMessage) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string no_model = dir.file("absent.onnx");
  try {
    InstrumentClassifier c(no_model, real_labels());
    ADD_FAILURE() << "built without a model";
  } catch (const OnnxError& e) {
    EXPECT_NE(std::string(e.what()).find("File doesn't exist"), std::string::npos) << e.what();
  }
  const std::string no_labels = dir.file("absent.json");
  try {
    InstrumentClassifier c(stand_in(), no_labels);
    ADD_FAILURE() << "built without labels";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find(no_labels), std::string::npos) << e.what();
  }
  for (const char* key : {"mean", "std", "max_length", "id2label"}) {
    SCOPED_TRACE(key);
    const std::string labels = edited_labels(dir, [&](auto& j) { j.erase(key); });
    try {
      InstrumentClassifier c(stand_in(), labels);
      ADD_FAILURE() << "built without " << key;
    } catch (const LabelsFileError& e) {
      EXPECT_EQ(std::string(e.what()), "labels file " + labels + ": key '" + key + "' not found");
    }
  }
}

// Damaged or hostile labels files fail with one clear message naming the
// file, never with the JSON reader's raw text, a crash or a huge allocation.
TEST(ClassifierLabels, FaultsAreNamedWithTheFile) {
  // Smallest accepted labels text: the four required keys and one id.
  const std::string valid = R"({"mean": -4.2, "std": 4.5, "max_length": 1024, "id2label": {"0": "Speech"}})";
  const ClassifierLabels ok = parse_labels(valid, "x.json");
  EXPECT_EQ(ok.mean, -4.2);
  EXPECT_EQ(ok.std_dev, 4.5);
  EXPECT_EQ(ok.max_length, 1024u);
  EXPECT_EQ(ok.ids.at("Speech"), 0u);

  // Wraps the value of "mean" in `levels` nested arrays. With the outer object, deep(63) reaches
  // 64 levels and still parses, then fails only because an array is not a number. deep(65) passes
  // the limit and is refused before any value is checked.
  auto deep = [](int levels) {
    return R"({"mean": )" + std::string(levels, '[') + std::string(levels, ']') +
           R"(, "std": 1, "max_length": 1, "id2label": {}})";
  };
  struct Case {
    std::string text;
    std::string message;  // after "labels file x.json: "
  };
  const Case cases[] = {
      {deep(100000), "nested deeper than 64 levels"},
      {deep(65), "nested deeper than 64 levels"},
      {deep(63), "'mean' must be a number"},  // deep but within the limit: parsed
      {R"({"mean": 0, "std": 1, "max_length": 1e12, "id2label": {}})",
       "'max_length' must be a whole number from 1 to 65536"},
      {R"({"mean": 0, "std": 1, "max_length": 65537, "id2label": {}})",
       "'max_length' must be a whole number from 1 to 65536"},
      {R"({"mean": 0, "std": 1, "max_length": 0, "id2label": {}})",
       "'max_length' must be a whole number from 1 to 65536"},
      {R"({"mean": 0, "std": 1, "max_length": 10.5, "id2label": {}})",
       "'max_length' must be a whole number from 1 to 65536"},
      {R"({"mean": 0, "std": 0, "max_length": 1, "id2label": {}})", "'std' must be positive"},
      {R"({"mean": "0", "std": 1, "max_length": 1, "id2label": {}})", "'mean' must be a number"},
      {R"({"mean": 0, "std": 1, "max_length": 1, "id2label": []})", "'id2label' must be an object"},
      {R"({"mean": 0, "std": 1, "max_length": 1, "id2label": {"7": 7}})", "id2label '7' must be a text"},
      {R"({"mean": 0, "std": 1, "max_length": 1, "id2label": {"x": "a"}})",
       "id2label key 'x' is not a decimal id"},
      {"[1, 2]", "not a JSON object"},
      {"{\"mean\": ", "parse error at line 1, column 10: syntax error while parsing value - unexpected end of "
                      "input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_labels(c.text, "x.json");
      ADD_FAILURE() << "accepted";
    } catch (const LabelsFileError& e) {
      EXPECT_EQ(std::string(e.what()), "labels file x.json: " + c.message);
    }
  }
  EXPECT_EQ(parse_labels(R"({"mean": 0, "std": 1, "max_length": 65536, "id2label": {}})", "x").max_length, 65536u);
}

// Opening a directory as the labels file fails with is_a_directory, and the message carries the
// path.
TEST(ClassifierLabels, DirectoryIsRefusedWithTheSystemsReason) {
  test::TempDir dir;
  try {
    read_labels_file(dir.path());
    ADD_FAILURE() << "read a directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
  }
}

// ---- features and scores ----

TEST(InstrumentClassifier, FeaturesMatchTheReferenceModelInput) {
  MORVELIN_NEEDS_SHARED();
  const std::vector<float> signal = read_f32(fixture_path("fbank/fbank_163840_input.f32"));
  const std::vector<float> expected = read_f32(fixture_path("ast/input_values_fbank_163840.f32"));
  // Features are 1024 frames × 128 bins, normalised as (value − mean) / (2·std).
  const std::vector<float> got = classifier().features(signal.data());
  ASSERT_EQ(got.size(), 1024u * 128u);
  ASSERT_EQ(expected.size(), got.size());
  // The filter-bank's faint values carry the reference's float32 noise
  // (see the filter-bank test), scaled here by 1 / (2 std).
  double total = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) total += std::fabs(double(got[i]) - double(expected[i]));
  EXPECT_LT(test::max_abs_diff(got.data(), expected.data(), got.size()), 3e-4);
  EXPECT_LT(total / double(got.size()), 1e-6);
  // Padding rows are zeros normalised: -mean / (2 std).
  for (std::size_t i = 1022 * 128; i < got.size(); ++i) ASSERT_NEAR(got[i], 0.4670324f, 1e-6f);
}

// Group sums of the logistic of recorded logits.
GroupScores scores_from_logits(const std::vector<float>& logits) {
  GroupScores s;
  const auto sum = [&](const std::vector<std::size_t>& ids) {
    double total = 0.0;
    for (std::size_t id : ids) total += 1.0 / (1.0 + std::exp(-double(logits[id])));
    return total;
  };
  s.strings = sum(classifier().group("strings"));
  s.pianoish = sum(classifier().group("pianoish"));
  s.guitarish = sum(classifier().group("guitarish"));
  return s;
}

TEST(InstrumentClassifier, ScoresAgreeWithRecordedLogitsOfOneWindow) {
  MORVELIN_NEEDS_SHARED();
  const std::vector<float> signal = read_f32(fixture_path("fbank/fbank_163840_input.f32"));
  const GroupScores want = scores_from_logits(read_f32(fixture_path("ast/logits_fbank_163840.f32")));
  // At 16000 Hz no rate conversion is needed, and 163840 samples make exactly one window.
  const GroupScores got = classifier().scores(signal, 16000);
  EXPECT_EQ(got.windows, 1u);
  EXPECT_NEAR(got.strings, want.strings, 1e-4);
  EXPECT_NEAR(got.pianoish, want.pianoish, 1e-4);
  EXPECT_NEAR(got.guitarish, want.guitarish, 1e-4);
  // The same signal as one-channel channel-major audio gives the same.
  ChannelMajor mono(1, signal.size());
  mono.data = signal;
  EXPECT_DOUBLE_EQ(classifier().scores(mono, 16000).strings, got.strings);
}

TEST(InstrumentClassifier, ShortAudioScoresZeros) {
  MORVELIN_NEEDS_SHARED();
  // Both lengths are under 451584 frames, so no window is scored and every group stays at zero.
  for (std::size_t frames : {std::size_t{0}, std::size_t{44100}}) {
    const GroupScores s = classifier().scores(tone(frames, 200.0), 44100);
    EXPECT_EQ(s.windows, 0u);
    EXPECT_EQ(s.strings, 0.0);
    EXPECT_EQ(s.pianoish, 0.0);
    EXPECT_EQ(s.guitarish, 0.0);
  }
}

TEST(InstrumentClassifier, ElevenSecondsOfStereoNoiseScoreOneWindowAndThreeGroups) {
  MORVELIN_NEEDS_SHARED();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Eleven seconds is 485100 frames: at least one window of 451584 but fewer than two.
  ChannelMajor noise(2, 44100 * 11);
  for (float& v : noise.data) v = 0.1f * normal(rng);
  const GroupScores s = classifier().scores(noise, 44100);
  EXPECT_EQ(s.windows, 1u);
  // items() lists the three groups in a fixed order, and at() finds the same values by name. An
  // unknown name throws std::out_of_range.
  const auto items = s.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].first, "strings");
  EXPECT_EQ(items[1].first, "pianoish");
  EXPECT_EQ(items[2].first, "guitarish");
  for (const auto& [name, score] : items) {
    EXPECT_GE(score, 0.0);
    EXPECT_EQ(s.at(name), score);
  }
  EXPECT_THROW(s.at("drums"), std::out_of_range);
}

TEST(InstrumentClassifier, ChannelsAreAveragedAndTheRateConverted) {
  MORVELIN_NEEDS_SHARED();
  // Left holds the tone, right is silent: the mono mix is the tone at half
  // level, and 44.1 kHz goes through libsoxr to the same 16 kHz signal.
  ChannelMajor left_only = tone(451584, 1600.0);
  // This zeroes the second channel, which begins at index `frames`, so averaging the channels
  // halves the 0.3 tone to 0.15.
  std::fill(left_only.data.begin() + 451584, left_only.data.end(), 0.0f);
  const GroupScores stereo = classifier().scores(left_only, 44100);
  const std::vector<float> both = tone(WINDOW, 1600.0, 16000, 0.15f).data;
  // tone() returns stereo data, so keeping the first WINDOW samples keeps a single channel of the
  // 0.15 tone at 16 kHz.
  const GroupScores mono = classifier().scores(std::vector<float>(both.begin(), both.begin() + WINDOW), 16000);
  EXPECT_EQ(stereo.windows, 1u);
  EXPECT_NEAR(stereo.guitarish, mono.guitarish, 0.02);
  EXPECT_GT(stereo.guitarish, 1.0);
  EXPECT_EQ(instrument_internal::mono_16k(left_only, 44100).size(), 163840u);
  // libsoxr rounds the length: 451583 samples still make 163840.
  EXPECT_EQ(instrument_internal::resample_to_16k(std::vector<float>(451583), 44100).size(), 163840u);
}

TEST(InstrumentClassifier, OnlyTheChosenWindowsCountAndTheirMeanIsTaken) {
  MORVELIN_NEEDS_SHARED();
  // Seven windows at 16 kHz: windows 0, 1, 2, 4, 5, 6 are scored, 3 is not.
  const std::size_t windows = 7;
  const std::vector<float> high = tone(WINDOW, 7000.0, 16000).data;  // strings on the stand-in
  // Builds seven silent windows at 16 kHz and puts the high tone only in window w.
  const auto with_tone_in = [&](std::size_t w) {
    std::vector<float> mono(windows * WINDOW, 0.0f);
    std::copy(high.begin(), high.begin() + WINDOW, mono.begin() + w * WINDOW);
    return classifier().scores(mono, 16000);
  };
  const GroupScores silent = classifier().scores(std::vector<float>(WINDOW, 0.0f), 16000);
  const GroupScores loud = classifier().scores(std::vector<float>(high.begin(), high.begin() + WINDOW), 16000);
  const GroupScores skipped = with_tone_in(3);
  const GroupScores counted = with_tone_in(2);
  EXPECT_EQ(skipped.windows, 6u);
  EXPECT_NEAR(skipped.strings, silent.strings, 1e-9);
  // Window 2 is among the six chosen, so the result is the mean of one loud window and five silent
  // ones. A tone in window 3 is never scored, so it gives the silent score.
  EXPECT_NEAR(counted.strings, (loud.strings + 5.0 * silent.strings) / 6.0, 1e-9);
}

// ---- classify_other, merge_leaked_other, the shared classifier ----

TEST(ClassifyOther, StandInVerdictsOnTones) {
  MORVELIN_NEEDS_SHARED();
  struct Case {
    double freq;
    std::optional<std::string> verdict;
  };
  // On the stand-in, low bands are keyboards, the middle guitars, the top strings.
  const Case cases[] = {{200.0, "piano"}, {1600.0, "guitar"}, {7000.0, std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(classify_other(tone(451584, c.freq), 44100, &classifier()), c.verdict) << c.freq;
}

// Six stems of 2 x 451584 with distinct random content; "other" is `other`.
StemMap six_stems(ChannelMajor other) {
  // A fixed seed with values within ±0.01 gives each of the five other stems distinct, repeatable
  // content, the same length as `other`.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.01f, 0.01f);
  StemMap stems;
  for (const char* name : {"drums", "bass", "vocals", "guitar", "piano"}) {
    ChannelMajor a(2, other.frames);
    for (float& v : a.data) v = u(rng);
    stems[name] = shared(std::move(a));
  }
  stems["other"] = shared(std::move(other));
  return stems;
}

std::vector<double> mix(const StemMap& stems) {
  // Sums every stem sample by sample in double, so the total mix can be compared before and after
  // a merge. The stems must all have the same size.
  std::vector<double> sum(stems.begin()->second->data.size(), 0.0);
  for (const auto& [name, a] : stems)
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += a->data[i];
  return sum;
}

TEST(MergeLeakedOther, MovesOtherIntoTheTargetAndTouchesNothingElse) {
  MORVELIN_NEEDS_SHARED();
  const StemMap stems = six_stems(tone(451584, 200.0));
  StemMap before;  // deep copies to prove nothing passed in was written
  // Deep copies of the inputs, so the end of the test can prove that nothing reachable from the
  // inputs was written.
  for (const auto& [name, a] : stems) before[name] = shared(*a);
  const std::vector<double> mix_before = mix(stems);

  const MergeResult r = merge_leaked_other(stems, 44100, &classifier());
  ASSERT_EQ(r.target, std::optional<std::string>("piano"));
  ASSERT_EQ(r.stems.size(), 6u);
  // Stems the merge does not touch keep the very same shared arrays.
  for (const char* name : {"drums", "bass", "vocals", "guitar"}) EXPECT_EQ(r.stems.at(name), stems.at(name)) << name;
  const ChannelMajor& piano = *r.stems.at("piano");
  const ChannelMajor& other = *r.stems.at("other");
  EXPECT_NE(r.stems.at("piano"), stems.at("piano"));
  EXPECT_NE(r.stems.at("other"), stems.at("other"));
  ASSERT_EQ(piano.channels, 2u);
  ASSERT_EQ(piano.frames, 451584u);
  for (std::size_t i = 0; i < piano.data.size(); ++i)
    ASSERT_EQ(piano.data[i], stems.at("piano")->data[i] + stems.at("other")->data[i]) << i;
  EXPECT_EQ(other.channels, 2u);
  EXPECT_EQ(other.frames, 451584u);
  EXPECT_TRUE(std::all_of(other.data.begin(), other.data.end(), [](float v) { return v == 0.0f; }));

  const std::vector<double> mix_after = mix(r.stems);
  // Moving "other" into piano keeps the total mix, within float rounding.
  for (std::size_t i = 0; i < mix_after.size(); ++i) ASSERT_NEAR(mix_after[i], mix_before[i], 1e-7) << i;
  for (const auto& [name, a] : stems) EXPECT_EQ(a->data, before.at(name)->data) << name;
}

TEST(MergeLeakedOther, NoOtherNoVerdictOrNoTargetKeepsTheSameArrays) {
  MORVELIN_NEEDS_SHARED();
  const StemMap guitar_leak = six_stems(tone(451584, 1600.0));
  StemMap without_other = guitar_leak;
  without_other.erase("other");
  StemMap without_guitar = guitar_leak;
  without_guitar.erase("guitar");
  const StemMap strings = six_stems(tone(451584, 7000.0));
  // Three ways to get no target: no "other" stem, a guitar verdict with no guitar stem, and a tone
  // that gives no verdict. In each, the result compares equal to the input map, which for shared
  // pointers means the same arrays.
  for (const StemMap* stems : std::initializer_list<const StemMap*>{&without_other, &without_guitar, &strings}) {
    const MergeResult r = merge_leaked_other(*stems, 44100, &classifier());
    EXPECT_FALSE(r.target.has_value());
    EXPECT_EQ(r.stems, *stems);  // same keys, the very same arrays
  }
}

TEST(MergeLeakedOther, MismatchedShapesAreRefused) {
  MORVELIN_NEEDS_SHARED();
  StemMap stems = six_stems(tone(451584, 200.0));
  // A piano stem of 1000 frames against 451584 in "other" cannot be added sample by sample, so the
  // merge throws std::invalid_argument.
  stems["piano"] = shared(ChannelMajor(2, 1000));
  EXPECT_THROW(merge_leaked_other(stems, 44100, &classifier()), std::invalid_argument);
}

// Each test below installs its own factory for the process-wide classifier.
class SharedClassifier : public ::testing::Test {
 protected:
  // Resetting with no factory returns to the default files, so a factory installed by one test
  // never reaches the next.
  void TearDown() override { instrument_testing::reset_shared_classifier(); }
};

TEST_F(SharedClassifier, TooShortAudioNeverBuildsIt) {
  MORVELIN_NEEDS_SHARED();
  // The counter is atomic because the factory may run on whichever thread first asks for the
  // classifier.
  std::atomic<int> builds{0};
  instrument_testing::reset_shared_classifier([&] {
    ++builds;
    return std::make_shared<const InstrumentClassifier>(stand_in(), real_labels());
  });
  // 451583 frames is one short of a window, so both calls decide without building the classifier
  // at all.
  EXPECT_EQ(classify_other(tone(451583, 200.0), 44100), std::nullopt);
  const StemMap stems = six_stems(tone(451583, 200.0));
  EXPECT_FALSE(merge_leaked_other(stems, 44100).target.has_value());
  EXPECT_EQ(builds.load(), 0);
  EXPECT_FALSE(instrument_testing::shared_classifier_built());

  // One sample more is enough: the shared classifier is built and judges.
  EXPECT_EQ(classify_other(tone(451584, 200.0), 44100), std::optional<std::string>("piano"));
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(instrument_testing::shared_classifier_built());
}

TEST_F(SharedClassifier, TwoThreadsAtOnceGetOneInstanceBuiltOnce) {
  MORVELIN_NEEDS_SHARED();
  std::atomic<int> builds{0};
  instrument_testing::reset_shared_classifier([&] {
    ++builds;
    // The factory sleeps so that the second thread asks while the first build is still running.
    // Only one build may happen, and both threads must get the same pointer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both callers arrive meanwhile
    return std::make_shared<const InstrumentClassifier>(stand_in(), real_labels());
  });
  std::shared_ptr<const InstrumentClassifier> a, b;
  std::thread first([&] { a = shared_classifier(); });
  std::thread second([&] { b = shared_classifier(); });
  first.join();
  second.join();
  EXPECT_EQ(builds.load(), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // A later call returns the cached instance without building again.
  EXPECT_EQ(shared_classifier(), a);
}

TEST_F(SharedClassifier, FailedBuildLeavesNothingAndTheNextCallRetries) {
  MORVELIN_NEEDS_SHARED();
  int builds = 0;
  instrument_testing::reset_shared_classifier([&] {
    // The first build throws because the model file is absent. The exception reaches the caller,
    // nothing is cached, and the next call runs the factory again.
    if (++builds == 1) return std::make_shared<const InstrumentClassifier>(test::shared_dir() + "/absent.onnx",
                                                                          real_labels());
    return std::make_shared<const InstrumentClassifier>(stand_in(), real_labels());
  });
  EXPECT_THROW(shared_classifier(), OnnxError);
  EXPECT_FALSE(instrument_testing::shared_classifier_built());
  EXPECT_NE(shared_classifier(), nullptr);
  EXPECT_EQ(builds, 2);
}

TEST_F(SharedClassifier, DefaultFilesAreUsedWithoutAFactory) {
  instrument_testing::reset_shared_classifier();
  // Without a factory the default model path is used. If that file really exists the build would
  // succeed, so the test is skipped.
  if (std::filesystem::exists(default_model_paths().first)) GTEST_SKIP() << "the real model is installed";
  try {
    shared_classifier();
    ADD_FAILURE() << "built without a model";
  } catch (const OnnxError& e) {
    // The loader's error names the default model path, and a failed build leaves the classifier
    // unbuilt.
    EXPECT_NE(std::string(e.what()).find(default_model_paths().first), std::string::npos) << e.what();
  }
  EXPECT_FALSE(instrument_testing::shared_classifier_built());
}

}  // namespace
}  // namespace morvelin
