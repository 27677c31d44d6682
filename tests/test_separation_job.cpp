// The separation job over the tiny fixture network: the stems it delivers
// (held or streamed), the "other" check, cancel, and its failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <c10/util/Exception.h>

#include "core/separation/apply.h"
#include "core/audio/audio_io.h"
#include "core/separation/htdemucs.h"
#include "core/audio/resample.h"
#include "core/separation/models.h"
#include "core/separation/separation_job.h"
#include "tests/classifier_test_util.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

constexpr std::size_t JUDGEABLE_FRAMES = 451584;  // 10.24 s at 44.1 kHz

using test::tiny_model;

// Results depend (within rounding) on the kernels' thread count: every
// comparison runs the job and the direct calls with one thread.
std::shared_ptr<Separator> tiny_separator() {
  set_compute_threads(1);
  return std::make_shared<Separator>(load_demucs_model(tiny_model(), std::string("cpu")));
}

// The first `frames` frames of a channel-major stereo fixture.
std::shared_ptr<ChannelMajor> read_mix(const std::string& name, std::size_t total_frames, std::size_t frames) {
  const std::vector<float> raw = test::read_f32(test::fixture_path("demucs/" + name));
  auto mix = std::make_shared<ChannelMajor>(2, frames);
  for (std::size_t c = 0; c < 2; ++c)
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(c * total_frames), frames, mix->channel(c));
  return mix;
}
std::shared_ptr<ChannelMajor> short_mix() { return read_mix("mix_2p5s.f32", 110250, 110250); }
std::shared_ptr<ChannelMajor> judgeable_mix() { return read_mix("mix_12p5s.f32", 551250, JUDGEABLE_FRAMES + 1000); }

using test::keys_classifier;

// Streams a job and gathers what the sink saw (one row per source and
// channel), checking the stretches come in order without gaps.
struct Streamed {
  std::vector<std::vector<float>> rows;
  std::size_t calls = 0;
  std::vector<float> row(std::size_t source, std::size_t channel) const { return rows.at(source * 2 + channel); }
};
SeparationResult run_streamed(SeparationJob job, Streamed& out) {
  std::size_t next = 0;
  job.sink = [&](std::size_t first, const std::vector<ChannelMajor>& block) {
    EXPECT_EQ(first, next);
    out.rows.resize(block.size() * 2);
    for (std::size_t s = 0; s < block.size(); ++s)
      for (std::size_t c = 0; c < 2; ++c)
        out.rows[s * 2 + c].insert(out.rows[s * 2 + c].end(), block[s].channel(c), block[s].channel(c) + block[s].frames);
    next = first + block[0].frames;
    ++out.calls;
  };
  return run_separation(std::move(job), {}, std::atomic<bool>{false});
}

std::vector<float> row_of(const ChannelMajor& stem, std::size_t c) {
  return std::vector<float>(stem.channel(c), stem.channel(c) + stem.frames);
}

TEST(SeparationJob, HeldStemsAreTheSeparatorsAndTheStemOrderIsChecked) {
  MORVELIN_NEEDS_SHARED();
  const auto mix = short_mix();
  const auto separator = tiny_separator();
  const std::vector<ChannelMajor> expected = separator->separate(*mix, 0, 0.25);

  SeparationJob job;
  job.mix = mix;
  job.separator = separator;
  job.shifts = 0;
  job.threads = 1;
  std::vector<double> progress;
  SeparationEvents events;
  events.progress = [&](double f) { progress.push_back(f); };
  const SeparationResult r = run_separation(job, events, std::atomic<bool>{false});
  ASSERT_EQ(r.end, SeparationEnd::finished) << r.error;
  ASSERT_EQ(r.stems.size(), 6u);
  EXPECT_EQ(r.sources, std::vector<std::string>(SOURCES.begin(), SOURCES.end()));
  for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(r.stems[s]->data, expected[s].data) << SOURCES[s];
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_FALSE(r.separator_built);
  EXPECT_EQ(r.separator, separator);
  // Too short to judge: the check did not run, and says why.
  EXPECT_FALSE(r.repair_ran);
  EXPECT_EQ(r.repair_skipped, "song shorter than 10.24 s");
  EXPECT_FALSE(r.merged_other_into);
}

// The song as loaded at another rate is converted by the job itself, to what
// the window's own conversion gives.
TEST(SeparationJob, ConvertsASongAtItsOwnRate) {
  MORVELIN_NEEDS_SHARED();
  const auto mix = short_mix();
  FrameMajor at_48k = resample_to_original(to_frame_major(*mix), 48000, resampled_length(mix->frames, 44100, 48000));
  auto song = std::make_shared<const FrameMajor>(std::move(at_48k));
  const auto separator = tiny_separator();
  const std::vector<ChannelMajor> expected =
      separator->separate(to_channel_major(*resample_to_44100(song, 48000)), 0, 0.25);

  SeparationJob job;
  job.song = song;
  job.song_rate = 48000;
  job.separator = separator;
  job.shifts = 0;
  job.threads = 1;
  const SeparationResult r = run_separation(job, {}, std::atomic<bool>{false});
  ASSERT_EQ(r.end, SeparationEnd::finished) << r.error;
  for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(r.stems[s]->data, expected[s].data) << SOURCES[s];
}

// Repair on: "other" goes to piano (target + other, other silent); off: the
// stems stay as separated. Streamed, the blocks are as separated and the
// verdict is the same.
TEST(SeparationJob, RepairOnOffHeldAndStreamed) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const auto keys = keys_classifier(dir);
  const auto mix = judgeable_mix();
  const auto separator = tiny_separator();

  SeparationJob job;
  job.mix = mix;
  job.separator = separator;
  job.shifts = 0;
  job.threads = 1;
  job.classifier = keys;

  // Off: the separator's own output (as the first test shows).
  job.repair_other = false;
  const SeparationResult off = run_separation(job, {}, std::atomic<bool>{false});
  ASSERT_EQ(off.end, SeparationEnd::finished) << off.error;
  std::vector<ChannelMajor> separated;
  for (const SharedChannels& stem : off.stems) separated.push_back(*stem);
  EXPECT_FALSE(off.repair_ran);
  EXPECT_EQ(off.repair_skipped, "repair turned off");

  job.repair_other = true;
  const SeparationResult on = run_separation(job, {}, std::atomic<bool>{false});
  ASSERT_EQ(on.end, SeparationEnd::finished) << on.error;
  ASSERT_TRUE(on.repair_ran) << on.repair_skipped;
  ASSERT_EQ(on.merged_other_into, std::optional<std::string>("piano"));
  ASSERT_TRUE(on.scores);
  for (float v : on.stems[2]->data) ASSERT_EQ(v, 0.0f);
  for (std::size_t i = 0; i < separated[5].data.size(); ++i)
    ASSERT_EQ(on.stems[5]->data[i], separated[5].data[i] + separated[2].data[i]) << i;
  for (std::size_t s : {0, 1, 3, 4}) EXPECT_EQ(on.stems[s]->data, separated[s].data) << SOURCES[s];

  Streamed streamed;
  const SeparationResult st = run_streamed(job, streamed);
  ASSERT_EQ(st.end, SeparationEnd::finished) << st.error;
  EXPECT_TRUE(st.stems.empty());
  EXPECT_GT(streamed.calls, 1u);
  EXPECT_TRUE(st.repair_ran);
  EXPECT_EQ(st.merged_other_into, on.merged_other_into);
  EXPECT_EQ(st.scores->windows, on.scores->windows);
  EXPECT_DOUBLE_EQ(st.scores->pianoish, on.scores->pianoish);
  for (std::size_t s = 0; s < 6; ++s)
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(streamed.row(s, c), row_of(separated[s], c)) << SOURCES[s];
}

// A classifier that cannot be built leaves the stems as separated and says
// so; a network of another source count is never judged.
TEST(SeparationJob, RepairSkipsSayWhy) {
  MORVELIN_NEEDS_SHARED();
  instrument_testing::reset_shared_classifier([]() -> std::shared_ptr<const InstrumentClassifier> {
    return std::make_shared<InstrumentClassifier>("/nonexistent/model.onnx", "/nonexistent/labels.json");
  });
  const auto stems_of = [](std::size_t count) {
    std::vector<ChannelMajor> stems;
    for (std::size_t s = 0; s < count; ++s) {
      stems.emplace_back(2, JUDGEABLE_FRAMES);
      std::fill(stems.back().data.begin(), stems.back().data.end(), 0.01f * static_cast<float>(s + 1));
    }
    return stems;
  };
  const RepairedStems missing = repair_separated_stems(stems_of(6), true, nullptr);
  instrument_testing::reset_shared_classifier();
  EXPECT_FALSE(missing.ran);
  EXPECT_EQ(missing.skipped.rfind("classifier unavailable: ", 0), 0u) << missing.skipped;
  EXPECT_FALSE(missing.merged_other_into);
  const std::vector<ChannelMajor> expected = stems_of(6);
  for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(missing.stems[s]->data, expected[s].data);

  const RepairedStems four = repair_separated_stems(stems_of(4), true, nullptr);
  EXPECT_FALSE(four.ran);
  EXPECT_EQ(four.skipped, "the network has 4 sources, not six");
  EXPECT_FALSE(instrument_testing::shared_classifier_built());
}

// The streamed stems equal the held ones value for value, with and without
// shifted passes (the passes take turns when streamed).
TEST(SeparationJob, StreamedApplicationEqualsTheHeldResult) {
  MORVELIN_NEEDS_SHARED();
  // One fixed count for both runs: the default adapts to the machine's load
  // between segments, and the results depend on it within rounding.
  set_compute_threads(1);
  const SeparatorModel model = load_demucs_model(tiny_model(), std::string("cpu"));
  const auto mix = short_mix();
  struct Case {
    int shifts;
    double overlap;
  };
  for (const Case c : {Case{0, 0.25}, Case{1, 0.25}, Case{3, 0.5}}) {
    ApplyOptions options;
    options.shifts = c.shifts;
    options.overlap = c.overlap;
    options.seed = 29;
    const std::vector<ChannelMajor> held = apply_model(*model.model, *mix, options);
    std::vector<std::vector<float>> streamed(held.size() * 2);
    std::size_t next = 0, calls = 0;
    options.sink = [&](std::size_t first, const std::vector<ChannelMajor>& block) {
      ASSERT_EQ(first, next);
      for (std::size_t s = 0; s < block.size(); ++s)
        for (std::size_t ch = 0; ch < 2; ++ch)
          streamed[s * 2 + ch].insert(streamed[s * 2 + ch].end(), block[s].channel(ch),
                                      block[s].channel(ch) + block[s].frames);
      next += block[0].frames;
      ++calls;
    };
    const std::vector<ChannelMajor> none = apply_model(*model.model, *mix, options);
    EXPECT_EQ(none[0].frames, 0u);
    EXPECT_EQ(next, mix->frames) << "shifts " << c.shifts;
    EXPECT_GT(calls, 1u);
    for (std::size_t s = 0; s < held.size(); ++s)
      for (std::size_t ch = 0; ch < 2; ++ch)
        EXPECT_EQ(streamed[s * 2 + ch], std::vector<float>(held[s].channel(ch), held[s].channel(ch) + mix->frames))
            << "shifts " << c.shifts << " source " << s << " channel " << ch;
  }
}

// What a streamed run keeps for the classifier is exactly the windows the
// classifier takes from the whole stem, however the stem is cut.
TEST(SeparationJob, StreamedClassifierWindowsEqualTheWholeStems) {
  MORVELIN_NEEDS_SHARED();
  for (const std::size_t frames : {JUDGEABLE_FRAMES - 1, JUDGEABLE_FRAMES + 1000, std::size_t(8 * JUDGEABLE_FRAMES + 77)}) {
    ChannelMajor other(2, frames);
    std::uint32_t state = 12345;
    for (float& v : other.data) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    const std::vector<float> whole = instrument_internal::mono_16k(other, 44100);
    std::vector<float> expected;
    for (std::size_t w : instrument_internal::choose_windows(whole.size() / instrument_internal::WINDOW))
      expected.insert(expected.end(), whole.begin() + w * instrument_internal::WINDOW,
                      whole.begin() + (w + 1) * instrument_internal::WINDOW);
    for (const std::size_t block : {std::size_t(25725), std::size_t(100000)})
      EXPECT_EQ(separation_testing::streamed_other_windows(other, block), expected) << frames << " / " << block;
  }
}

TEST(SeparationJob, CancelBeforeTheLoadAndDuringTheSeparation) {
  MORVELIN_NEEDS_SHARED();
  // Before: nothing is loaded, no separator is handed out.
  SeparationJob job;
  job.mix = short_mix();
  job.model_path = tiny_model();
  job.device = "cpu";
  bool ready = false;
  SeparationEvents events;
  events.separator_ready = [&](const std::shared_ptr<Separator>&) { ready = true; };
  const SeparationResult before = run_separation(job, events, std::atomic<bool>{true});
  EXPECT_EQ(before.end, SeparationEnd::cancelled);
  EXPECT_FALSE(ready);
  EXPECT_FALSE(before.separator);

  // During: at the first progress report; streamed, no more blocks follow.
  std::atomic<bool> cancel{false};
  events.progress = [&](double) { cancel.store(true); };
  std::size_t blocks_after_cancel = 0;
  job.sink = [&](std::size_t, const std::vector<ChannelMajor>&) { blocks_after_cancel += cancel.load() ? 1 : 0; };
  const SeparationResult during = run_separation(job, events, cancel);
  EXPECT_EQ(during.end, SeparationEnd::cancelled);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(during.stems.empty());
  EXPECT_LE(blocks_after_cancel, 1u);  // at most the stretch finished with that segment
}

TEST(SeparationJob, FailuresCarryNoBacktrace) {
  MORVELIN_NEEDS_SHARED();
  SeparationJob job;
  job.mix = short_mix();
  job.model_path = test::fixture_path("demucs/no_such_model.th");
  const SeparationResult missing = run_separation(job, {}, std::atomic<bool>{false});
  EXPECT_EQ(missing.end, SeparationEnd::failed);
  EXPECT_EQ(missing.error, "Model weight file not found: " + *job.model_path);

  SeparationJob no_audio;
  EXPECT_EQ(run_separation(no_audio, {}, std::atomic<bool>{false}).error, "No audio to separate");

  try {
    TORCH_CHECK(false, "shapes do not fit");
    FAIL() << "no throw";
  } catch (const c10::Error& e) {
    ASSERT_NE(std::string(e.what()).find("Exception raised from"), std::string::npos) << e.what();
    EXPECT_EQ(error_message(e), "shapes do not fit");
  }
  const std::runtime_error wrapped("bad input\nException raised from f at x.cpp:1 (most recent call first):\nframe #0: ...");
  EXPECT_EQ(error_message(wrapped), "bad input");
}

}  // namespace
}  // namespace morvelin
