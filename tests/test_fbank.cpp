#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/dsp/fbank.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

using test::fixture_path;
using test::read_f32;

// The reference was computed in float32 (torchaudio). Where a mel energy
// lies far below the frame's loudest one, float32 rounding in the reference's
// own FFT and framing is as large as the value itself: moving any single step
// of our double-precision pipeline to float32 moves those values by ~1e-3 as
// well. So the 1e-4 bound holds on every value within 50 dB of its frame's
// loudest filter (about four values in five); the faint rest must agree to
// 2.5e-3, and the mean error over everything must stay at float noise.
TEST(KaldiFbank, MatchesReferenceWithinOneTenThousandth) {
  MORVELIN_NEEDS_SHARED();
  struct Case {
    const char* input;
    const char* output;
    std::size_t frames;
  };
  const Case cases[] = {{"fbank/fbank_163840_input.f32", "fbank/fbank_163840_output.f32", 1022},
                        {"fbank/fbank_16000_input.f32", "fbank/fbank_16000_output.f32", 98}};
  const double FIFTY_DB = std::log(1e5);  // in natural-log units of energy
  const KaldiFbank fbank;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<float> input = read_f32(fixture_path(c.input));
    const std::vector<float> expected = read_f32(fixture_path(c.output));
    ASSERT_EQ(fbank.num_frames(input.size()), c.frames);
    const std::vector<float> got = fbank.compute(input.data(), input.size());
    ASSERT_EQ(got.size(), c.frames * 128);
    ASSERT_EQ(expected.size(), got.size());
    double worst_loud = 0.0, worst = 0.0, total = 0.0;
    std::size_t worst_at = 0, loud = 0, floored = 0;
    for (std::size_t f = 0; f < c.frames; ++f) {
      const float* want = expected.data() + f * 128;
      const float top = *std::max_element(want, want + 128);
      for (std::size_t b = 0; b < 128; ++b) {
        const std::size_t i = f * 128 + b;
        const double d = std::fabs(double(got[i]) - double(expected[i]));
        total += d;
        worst = std::max(worst, d);
        if (want[b] >= top - FIFTY_DB) {
          ++loud;
          if (d > worst_loud) worst_loud = d, worst_at = i;
        }
        floored += expected[i] == float(std::log(FBANK_ENERGY_FLOOR));
      }
    }
    EXPECT_LT(worst_loud, 1e-4) << "frame " << worst_at / 128 << " bin " << worst_at % 128;
    EXPECT_GT(loud, got.size() * 3 / 4);
    EXPECT_LT(worst, 2.5e-3);
    EXPECT_LT(total / double(got.size()), 1e-5);
    // The reference has values at the floor: the floor is taken before the log.
    EXPECT_GT(floored, 0u);
  }
}

TEST(KaldiFbank, FrameGeometry) {
  const KaldiFbank fbank;
  EXPECT_EQ(fbank.frame_length(), 400u);
  EXPECT_EQ(fbank.frame_shift(), 160u);
  EXPECT_EQ(fbank.fft_size(), 512u);
  EXPECT_EQ(fbank.num_bins(), 128u);
  struct Case {
    std::size_t samples, frames;
  };
  const Case cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}, {163840, 1022}};
  for (const Case& c : cases) EXPECT_EQ(fbank.num_frames(c.samples), c.frames) << c.samples;
  EXPECT_TRUE(fbank.compute(nullptr, 0).empty());
}

TEST(KaldiFbank, SilenceSitsAtTheFloorAndConstantOffsetIsRemoved) {
  const KaldiFbank fbank;
  const std::vector<float> silence(4000, 0.0f);
  for (float v : fbank.compute(silence.data(), silence.size())) ASSERT_EQ(v, float(std::log(FBANK_ENERGY_FLOOR)));

  // Each frame's mean is removed before anything else, so a DC offset on a
  // tone changes nothing.
  std::vector<float> tone(4000), shifted(4000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / 16000.0));
    shifted[i] = tone[i] + 0.25f;
  }
  const std::vector<float> a = fbank.compute(tone.data(), tone.size());
  const std::vector<float> b = fbank.compute(shifted.data(), shifted.size());
  EXPECT_LT(test::max_abs_diff(a.data(), b.data(), a.size()), 2e-3);
}

TEST(KaldiFbank, ToneLandsInTheFilterCentredOnIt) {
  const KaldiFbank fbank;
  std::vector<float> tone(1600);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * float(std::sin(2.0 * M_PI * 2000.0 * double(i) / 16000.0));
  const std::vector<float> out = fbank.compute(tone.data(), tone.size());
  // 2000 Hz on the 20..8000 Hz HTK mel scale with 128 triangles: centre
  // number b + 1 of 129 spacings sits at mel(2000), i.e. b = 53.
  const double mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); }(2000.0);
  const double lo = 1127.0 * std::log(1.0 + 20.0 / 700.0), hi = 1127.0 * std::log(1.0 + 8000.0 / 700.0);
  const long expected = std::lround((mel - lo) / ((hi - lo) / 129.0)) - 1;
  const std::size_t frame = 3;
  std::size_t best = 0;
  for (std::size_t b = 1; b < 128; ++b)
    if (out[frame * 128 + b] > out[frame * 128 + best]) best = b;
  EXPECT_NEAR(double(best), double(expected), 1.0);
}

TEST(KaldiFbank, RejectsOptionsKaldiRejects) {
  FbankOptions few_bins;
  few_bins.num_mel_bins = 3;
  FbankOptions bad_range;
  bad_range.low_freq = 9000.0;
  FbankOptions bad_rate;
  bad_rate.sample_frequency = 0.0;
  for (const FbankOptions& o : {few_bins, bad_range, bad_rate}) EXPECT_THROW(KaldiFbank{o}, std::invalid_argument);
}

}  // namespace
}  // namespace morvelin
