#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio/resample.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

constexpr double PI = 3.14159265358979323846;

// Reference outputs of torchaudio's resample (filter width 64) on a stereo
// test signal of 144007 frames; files are planar [2, frames].
struct FixtureCase {
  const char* input;
  const char* output;
  int from;
  int to;
  int half_width;
  std::size_t frames;
};

const FixtureCase FIXTURES[] = {
    {"input_48000.f32", "resample_48000_to_44100.f32", 48000, 44100, 71, 132307},
    {"input_44100.f32", "resample_44100_to_48000.f32", 44100, 48000, 65, 156743},
    {"input_22050.f32", "resample_22050_to_44100.f32", 22050, 44100, 65, 288014},
    {"input_44100.f32", "resample_44100_to_22050.f32", 44100, 22050, 130, 72004},
    {"input_44100.f32", "resample_44100_to_16000.f32", 44100, 16000, 179, 52248},
};

ChannelMajor planar_stereo(const std::vector<float>& data) {
  ChannelMajor audio(2, data.size() / 2);
  audio.data = data;
  return audio;
}

TEST(SincResampler, MatchesReferenceOutputsForEveryFixture) {
  MORVELIN_NEEDS_SHARED();
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.output);
    const ChannelMajor input = planar_stereo(test::read_f32(test::fixture_path(std::string("resample/") + c.input)));
    const std::vector<float> expected = test::read_f32(test::fixture_path(std::string("resample/") + c.output));
    ASSERT_EQ(input.frames, 144007u);

    EXPECT_EQ(SincResampler(c.from, c.to).half_width(), c.half_width);
    const ChannelMajor out = resample_channels(input, c.from, c.to);
    ASSERT_EQ(out.channels, 2u);
    ASSERT_EQ(out.frames, c.frames);
    ASSERT_EQ(expected.size(), out.data.size());
    // Both channels, both ends included: the edges are where an off-by-one
    // in the padding or the phase bookkeeping shows first.
    EXPECT_LE(test::max_abs_diff(out.data.data(), expected.data(), expected.size()), 1e-5);
  }
}

// Every tap against the windowed-sinc formula written out plainly, for a
// few phases of a common pair, a downsampling pair and a coprime pair
// (44101 phases: the kernels are built incrementally there).
TEST(SincResampler, KernelIsTheHannWindowedSinc) {
  const std::pair<int, int> pairs[] = {{48000, 44100}, {44100, 8000}, {44100, 44101}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
    const SincResampler r(from, to);
    const int a = r.reduced_from(), b = r.reduced_to(), w = r.half_width();
    const double base = std::min(a, b) * 0.99;
    for (int j : {0, b / 3, b - 1}) {
      double worst = 0.0;
      for (int k = 0; k < 2 * w + a; ++k) {
        const double t = (-static_cast<double>(j) / b + static_cast<double>(k - w) / a) * base;
        double expected = 0.0;
        if (std::fabs(t) < 64.0) {
          const double window = std::pow(std::cos(t * PI / 64.0 / 2.0), 2);
          expected = (t == 0.0 ? 1.0 : std::sin(PI * t) / (PI * t)) * window * base / a;
        }
        worst = std::max(worst, std::fabs(r.coefficient(j, k) - expected));
      }
      EXPECT_LT(worst, 2e-7) << "phase " << j;
    }
  }
}

TEST(SincResampler, LengthIsCeilingOfScaledCount) {
  struct Case {
    std::size_t count;
    int from, to;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 48000, 44100, 0},
      {1, 48000, 44100, 1},
      {144007, 48000, 44100, 132307},
      {132307, 44100, 48000, 144008},
      {160, 48000, 44100, 147},
      {161, 48000, 44100, 148},
      {5, 44100, 22050, 3},
      {7, 8000, 44100, 39},  // 38.5875
      // Ten hours at 48 kHz: the product overflows 32 bits but not 64.
      {1728000000ull, 48000, 44100, 1587600000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resampled_length(c.count, c.from, c.to), c.expected) << c.count << " " << c.from << "->" << c.to;
    EXPECT_EQ(SincResampler(c.from, c.to).output_length(c.count), c.expected);
  }
}

// A pure tone must come out as the same tone at the new rate, for rate pairs
// the fixtures do not cover (odd ratios, a coprime pair, large factors).
TEST(SincResampler, KeepsAToneAtArbitraryRatePairs) {
  const std::pair<int, int> pairs[] = {{8000, 44100}, {44100, 8000}, {96000, 44100},
                                       {44100, 44101}, {11025, 48000}, {192000, 44100}};
  const double freq = 997.0;
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
    const std::size_t n = static_cast<std::size_t>(from) / 4;  // 0.25 s
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * PI * freq * i / from));
    const SincResampler r(from, to);
    std::vector<float> y(r.output_length(n));
    r.process(x.data(), n, y.data());
    // Away from the ends (where the zero padding is felt), sample by sample.
    double worst = 0.0;
    const std::size_t margin = y.size() / 5;
    for (std::size_t i = margin; i + margin < y.size(); ++i)
      worst = std::max(worst, std::fabs(y[i] - 0.5 * std::sin(2 * PI * freq * i / to)));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(SincResampler, RangesAndThreadsGiveTheSameSamplesAsOnePass) {
  // Three channels of odd length and three threads: slices cross channel
  // boundaries and phase blocks at arbitrary places.
  const std::size_t n = 150001;
  ChannelMajor input(3, n);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i)
      input.channel(c)[i] = static_cast<float>(std::sin(0.001 * i * (c + 1)) + 0.1 * std::cos(0.37 * i));

  const ChannelMajor one = resample_channels(input, 48000, 44100, 1);
  const ChannelMajor three = resample_channels(input, 48000, 44100, 3);
  ASSERT_EQ(one.data.size(), three.data.size());
  EXPECT_EQ(one.data, three.data);

  const SincResampler r(48000, 44100);
  const std::size_t first = 1234, last = 98765;
  std::vector<float> part(last - first);
  r.process_range(input.channel(1), n, part.data(), first, last);
  for (std::size_t i = first; i < last; ++i) ASSERT_EQ(part[i - first], one.channel(1)[i]) << i;
}

// The interleaved path converts window by window; it must give the planar
// path's samples exactly, then cut or pad at the end.
TEST(SincResampler, InterleavedConversionEqualsPlanarConversion) {
  struct Case {
    std::size_t channels, frames;
    int from, to;
    unsigned threads;
    long extra_frames;  // out_frames relative to the conversion's own length
  };
  const Case cases[] = {
      {2, 200003, 48000, 44100, 2, 0},  {3, 100001, 44100, 48000, 3, -7}, {1, 90001, 44100, 16000, 1, 5},
      {2, 50, 22050, 44100, 2, 3},      {6, 30000, 44100, 22050, 2, 0},   {2, 0, 48000, 44100, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "ch " + std::to_string(c.frames) + " " + std::to_string(c.from) +
                 "->" + std::to_string(c.to));
    ChannelMajor planar(c.channels, c.frames);
    for (std::size_t ch = 0; ch < c.channels; ++ch)
      for (std::size_t i = 0; i < c.frames; ++i)
        planar.channel(ch)[i] = static_cast<float>(std::sin(0.003 * i * (ch + 1)) + 0.2 * std::cos(1.1 * i + ch));
    const ChannelMajor expected = resample_channels(planar, c.from, c.to, 1);
    const std::size_t out_frames = static_cast<std::size_t>(static_cast<long>(expected.frames) + c.extra_frames);

    const FrameMajor got = resample_frames(to_frame_major(planar), c.from, c.to, out_frames, c.threads);
    ASSERT_EQ(got.frames, out_frames);
    ASSERT_EQ(got.channels, c.channels);
    for (std::size_t ch = 0; ch < c.channels; ++ch)
      for (std::size_t f = 0; f < out_frames; ++f)
        ASSERT_EQ(got.at(f, ch), f < expected.frames ? expected.channel(ch)[f] : 0.0f) << ch << "," << f;
  }
}

TEST(SincResampler, EqualRatesCopyAndTinyInputsWork) {
  ChannelMajor input(2, 3);
  input.data = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resample_channels(input, 32000, 32000).data, input.data);

  // Shorter than one kernel: every output is an edge case.
  const ChannelMajor up = resample_channels(input, 22050, 44100);
  EXPECT_EQ(up.frames, 6u);
  EXPECT_NEAR(up.channel(0)[0], 1.0, 0.05);  // passes through the original sample
  const ChannelMajor empty = resample_channels(ChannelMajor(2, 0), 48000, 44100);
  EXPECT_EQ(empty.channels, 2u);
  EXPECT_EQ(empty.frames, 0u);
}

TEST(SincResampler, RejectsRatesThatAreNotPositive) {
  EXPECT_THROW(SincResampler(0, 44100), std::invalid_argument);
  EXPECT_THROW(SincResampler(44100, -1), std::invalid_argument);
  EXPECT_THROW(resample_channels(ChannelMajor(1, 4), 0, 0), std::invalid_argument);
  EXPECT_THROW(resampled_length(10, 44100, 0), std::invalid_argument);
}

}  // namespace
}  // namespace morvelin
