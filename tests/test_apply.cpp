// The segmented application against the reference implementation's
// apply_model, and its contract: records per segment, callback failures,
// shifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/separation/apply.h"
#include "core/separation/models.h"
#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

std::string demucs_fixture(const std::string& name) { return test::fixture_path("demucs/" + name); }

const HTDemucs& tiny_model() {
  static const HTDemucs* model = [] {
    const std::string path = demucs_fixture("htdemucs_tiny_random.th");
    return new HTDemucs(load_checkpoint(path), path);
  }();
  return *model;
}

ChannelMajor load_mix(const std::string& name, std::size_t frames) {
  const auto data = test::read_f32(demucs_fixture(name));
  EXPECT_EQ(data.size(), 2 * frames);
  ChannelMajor mix(2, frames);
  mix.data = data;
  return mix;
}

// Largest difference between the stems and a (sources, channels, frames)
// reference, optionally comparing every `step`-th sample only.
double worst_diff(const std::vector<ChannelMajor>& stems, const std::vector<float>& ref, std::size_t step = 1) {
  double worst = 0.0;
  std::size_t i = 0;
  for (const auto& stem : stems)
    for (std::size_t c = 0; c < stem.channels; ++c)
      for (std::size_t t = 0; t < stem.frames; t += step) worst = std::max(worst, std::fabs(double(stem.channel(c)[t]) - ref.at(i++)));
  EXPECT_EQ(i, ref.size());
  return worst;
}

TEST(Apply, TinyMatchesReferenceAtBothOverlaps) {
  MORVELIN_NEEDS_SHARED();
  const ChannelMajor mix = load_mix("mix_2p5s.f32", 110250);
  struct Case {
    double overlap;
    const char* reference;
    int segments;
  };
  for (const Case& c : {Case{0.25, "apply_tiny_ov25.f32", 5}, Case{0.5, "apply_tiny_ov50.f32", 7}}) {
    ApplyOptions options;
    options.shifts = 0;
    options.overlap = c.overlap;
    int ends = 0;
    const auto stems = apply_model(tiny_model(), mix, options, [&](const ApplyRecord& r) { ends += r.state == "end"; });
    ASSERT_EQ(stems.size(), 6u);
    EXPECT_EQ(ends, c.segments) << c.overlap;
    EXPECT_LT(worst_diff(stems, test::read_f32(demucs_fixture(c.reference))), 1e-5) << c.overlap;
  }
}

TEST(Apply, RecordsStartAndEndAroundEverySegmentInOrder) {
  MORVELIN_NEEDS_SHARED();
  const ChannelMajor mix = load_mix("mix_2p5s.f32", 110250);
  ApplyOptions options;
  options.shifts = 0;
  std::vector<ApplyRecord> records;
  std::vector<double> fractions;  // "progress" records, per segment
  double last = 0.0;
  apply_model(tiny_model(), mix, options, [&](const ApplyRecord& r) {
    if (r.state != "progress") {
      records.push_back(r);
      if (r.state == "start") last = 0.0;
      return;
    }
    // Within a segment, after every layer: 4 encoders, 5 transformer
    // layers, 4 decoders; rising, strictly inside (0, 1).
    EXPECT_EQ(records.back().state, "start");
    EXPECT_EQ(r.segment_offset, records.back().segment_offset);
    EXPECT_GT(r.segment_fraction, last);
    EXPECT_LT(r.segment_fraction, 1.0);
    last = r.segment_fraction;
    fractions.push_back(r.segment_fraction);
  });
  ASSERT_EQ(records.size(), 10u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].state, i % 2 == 0 ? "start" : "end");
    EXPECT_EQ(records[i].segment_offset, static_cast<std::int64_t>(i / 2) * 25798);  // stride int(0.75 * 34398)
    EXPECT_EQ(records[i].shift_idx, 0);
  }
  EXPECT_EQ(fractions.size(), 5u * 13u);
}

TEST(Apply, ShiftedPassesAreCountedAndDeterministicForOneSeed) {
  MORVELIN_NEEDS_SHARED();
  // One fixed count for both runs: the default adapts to the machine's load
  // between segments, and the results depend on it within rounding.
  set_compute_threads(1);
  const ChannelMajor mix = load_mix("mix_2p5s.f32", 110250);
  ApplyOptions options;
  options.shifts = 2;
  options.seed = 7;
  std::vector<ApplyRecord> records;
  const auto a = apply_model(tiny_model(), mix, options, [&](const ApplyRecord& r) { records.push_back(r); });
  const auto b = apply_model(tiny_model(), mix, options);
  // Each pass sees the song behind 0..22050 zeros: 5 or 6 segments.
  int ends[2] = {0, 0};
  for (const auto& r : records)
    if (r.state == "end") ++ends[r.shift_idx];
  for (int e : ends) EXPECT_TRUE(e == 5 || e == 6) << e;
  EXPECT_EQ(records.front().shift_idx, 0);
  EXPECT_EQ(records.back().shift_idx, 1);
  for (std::size_t s = 0; s < a.size(); ++s) EXPECT_EQ(a[s].data, b[s].data);
}

// A pass shifted by offset o sees the song behind 22050 - o zeros and is
// realigned before the passes are averaged: the same as one unshifted run
// on the song with those zeros in front, cut back.
TEST(Apply, ShiftedPassesAreUnshiftedRunsBehindZerosAveraged) {
  MORVELIN_NEEDS_SHARED();
  const ChannelMajor mix = load_mix("mix_2p5s.f32", 110250);
  const std::int64_t offsets[2] = {5000, 17000};
  std::vector<std::vector<ChannelMajor>> singles;
  for (std::int64_t o : offsets) {
    const std::size_t d = static_cast<std::size_t>(22050 - o);
    ChannelMajor delayed(2, mix.frames + d);
    for (std::size_t c = 0; c < 2; ++c) std::copy_n(mix.channel(c), mix.frames, delayed.channel(c) + d);
    ApplyOptions plain;
    plain.shifts = 0;
    auto out = apply_model(tiny_model(), delayed, plain);
    for (auto& stem : out) {
      ChannelMajor cut(2, mix.frames);
      for (std::size_t c = 0; c < 2; ++c) std::copy_n(stem.channel(c) + d, mix.frames, cut.channel(c));
      stem = std::move(cut);
    }
    singles.push_back(std::move(out));
  }
  ApplyOptions shifted;
  shifted.shifts = 2;
  shifted.shift_offsets = {offsets[0], offsets[1]};
  const auto both = apply_model(tiny_model(), mix, shifted);
  double worst = 0;
  for (std::size_t s = 0; s < 6; ++s)
    for (std::size_t i = 0; i < both[s].data.size(); ++i)
      worst = std::max(worst, std::fabs(double(both[s].data[i]) - 0.5 * (double(singles[0][s].data[i]) + singles[1][s].data[i])));
  EXPECT_LT(worst, 1e-6);
}

TEST(Apply, CallbackFailurePropagatesUnchangedAndStopsTheRun) {
  MORVELIN_NEEDS_SHARED();
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop here") {}
  };
  const ChannelMajor mix = load_mix("mix_2p5s.f32", 110250);
  ApplyOptions options;
  options.shifts = 0;
  // Thrown at a segment's end, or within a segment (a cancel need not wait
  // for the segment to finish).
  for (const char* where : {"end", "progress"}) {
    SCOPED_TRACE(where);
    std::vector<std::string> records;
    try {
      apply_model(tiny_model(), mix, options, [&](const ApplyRecord& r) {
        if (r.state != "progress") records.push_back(r.state);
        if (r.state == where && r.segment_offset > 0) throw Stop();
      });
      ADD_FAILURE() << "no exception";
    } catch (const Stop& e) {
      EXPECT_STREQ(e.what(), "stop here");
    }
    // start/end of segment 0, then segment 1 up to the throw.
    if (std::string(where) == "end")
      EXPECT_EQ(records, (std::vector<std::string>{"start", "end", "start", "end"}));
    else
      EXPECT_EQ(records, (std::vector<std::string>{"start", "end", "start"}));
  }
}

TEST(Apply, ShortSongsAndEdgeArguments) {
  MORVELIN_NEEDS_SHARED();
  // One frame and a song shorter than a segment: centred padding, same length out.
  for (std::size_t frames : {std::size_t{1}, std::size_t{1000}}) {
    ChannelMajor mix(2, frames);
    for (std::size_t i = 0; i < mix.data.size(); ++i) mix.data[i] = 0.1f * std::sin(0.01f * float(i));
    ApplyOptions options;
    options.shifts = 0;
    const auto stems = apply_model(tiny_model(), mix, options);
    ASSERT_EQ(stems.size(), 6u);
    for (const auto& s : stems) {
      EXPECT_EQ(s.frames, frames);
      for (float v : s.data) EXPECT_TRUE(std::isfinite(v));
    }
  }
  EXPECT_TRUE(apply_model(tiny_model(), ChannelMajor(2, 0), ApplyOptions{})[0].data.empty());

  const ChannelMajor mix(2, 100);
  ApplyOptions bad;
  bad.overlap = 1.0;
  EXPECT_THROW(apply_model(tiny_model(), mix, bad), std::invalid_argument);
  bad = ApplyOptions{};
  bad.shifts = -1;
  EXPECT_THROW(apply_model(tiny_model(), mix, bad), std::invalid_argument);
  EXPECT_THROW(apply_model(tiny_model(), ChannelMajor(1, 100), ApplyOptions{}), std::invalid_argument);
}

// Full-size six-source model over 12.5 s at overlap 0.25: three segments of
// 7.8 s, the last one short and centred. Slow (tens of seconds on two
// cores). The reference keeps every 29th sample plus float64 statistics of
// the whole output.
TEST(ApplyFullSize, MatchesReferenceOnTwelveAndAHalfSeconds) {
  MORVELIN_NEEDS_SHARED();
  const std::string path = demucs_fixture("htdemucs_6s_random.th");
  const HTDemucs model(load_checkpoint(path), path);
  const ChannelMajor mix = load_mix("mix_12p5s.f32", 551250);
  ApplyOptions options;
  options.shifts = 0;
  options.overlap = 0.25;
  const auto stems = apply_model(model, mix, options);
  EXPECT_LT(worst_diff(stems, test::read_f32(demucs_fixture("apply_6s_ov25_s29.f32")), 29), 1e-5);
  const auto stats = test::read_json(demucs_fixture("apply_6s_ov25_s29.json"))["full_output_stats"]["per_source_channel"];
  for (const auto& entry : stats) {
    const float* x = stems.at(entry["source"].get<std::size_t>()).channel(entry["channel"].get<std::size_t>());
    double sum = 0, sum_sq = 0;
    for (std::size_t t = 0; t < 551250; ++t) {
      sum += x[t];
      sum_sq += double(x[t]) * x[t];
    }
    EXPECT_NEAR(sum, entry["sum"].get<double>(), 1e-5 * 551250);
    EXPECT_NEAR(sum_sq, entry["sum_sq"].get<double>(), 1e-4 * entry["sum_sq"].get<double>());
  }
}

}  // namespace
}  // namespace morvelin
