#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/midi/tempo.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;

// The self-test's drum stand-in: 441 samples of 1.0, then zeros up to a
// period of `period` samples, repeated.
ChannelMajor pulse_train(std::size_t period, std::size_t repeats, std::size_t channels = 1) {
  ChannelMajor audio(channels, period * repeats);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t r = 0; r < repeats; ++r) std::fill_n(audio.channel(c) + r * period, 441, 1.0f);
  }
  return audio;
}

TEST(Grid, DefaultsBeatAndSnap) {
  const Grid g;
  EXPECT_EQ(g, Grid(120.0, 0.0, 0.0));
  EXPECT_EQ(g.beat_duration(), 0.5);
  const Grid shifted(120.0, 0.1, 0.5);
  EXPECT_NEAR(shifted.snap(0.3), 0.35, 1e-12);          // lines at 0.1 + k 0.125
  EXPECT_EQ(g.snap(0.0625), 0.0);                       // half a step: to even (k = 0)
  EXPECT_EQ(g.snap(0.1875), 0.25);                      // 1.5 steps: to even (k = 2)
  EXPECT_NEAR(shifted.snap(0.3, 1), 0.1, 1e-12);        // one line per beat
}

TEST(OnsetEnvelope, FramesRisesAndRectification) {
  EXPECT_TRUE(onset_envelope(ChannelMajor(1, 439), RATE).empty());  // one hop of 220 and change
  EXPECT_EQ(onset_envelope(ChannelMajor(2, 440), RATE).size(), 2u);
  EXPECT_EQ(onset_envelope(ChannelMajor(1, 176000), RATE).size(), 800u);
  // Level 0.1 for three hops, 0.4 for two, back to 0.1: one rise of ln 4.
  ChannelMajor audio(1, 6 * 220 + 100);
  for (std::size_t i = 0; i < audio.frames; ++i) audio.channel(0)[i] = (i >= 660 && i < 1100) ? 0.4f : 0.1f;
  const auto e = onset_envelope(audio, RATE);
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0], 0.0);
  EXPECT_NEAR(e[3], std::log(4.0), 1e-6);
  for (std::size_t i : {1u, 2u, 4u, 5u}) EXPECT_NEAR(e[i], 0.0, 1e-9) << i;  // the fall is cut to 0
  // Hop of at least one sample at very low rates.
  EXPECT_EQ(onset_envelope(ChannelMajor(1, 10), 100.0).size(), 10u);
}

TEST(Autocorrelation, IsLinearNotCircular) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (std::size_t n : {1u, 5u, 64u, 333u}) {
    std::vector<double> x(n);
    for (double& v : x) v = dist(rng);
    const auto acf = detail::autocorrelation(x);
    ASSERT_EQ(acf.size(), n);
    for (std::size_t lag = 0; lag < n; ++lag) {
      double direct = 0;
      for (std::size_t i = 0; i + lag < n; ++i) direct += x[i] * x[i + lag];
      EXPECT_NEAR(acf[lag], direct, 1e-10) << n << " " << lag;
    }
  }
}

// Distance from t to the nearest multiple of period.
double off_grid(double t, double period) { return std::fabs(t - period * std::round(t / period)); }

TEST(EstimateGrid, SelfTestPulseTrain) {
  const ChannelMajor pulses = pulse_train(44100 / 2, 40);
  const Grid g = estimate_grid(pulses, RATE);
  EXPECT_NEAR(g.bpm(), 120.0, 0.012);  // within 0.01 %
  // Pulses start at 0, 0.5, 1.0, ... s; the offset is a beat within 3 ms of them.
  EXPECT_GE(g.offset(), 0.0);
  EXPECT_LT(g.offset(), 0.5);
  EXPECT_LT(off_grid(g.offset(), 0.5), 0.003) << g.offset();
  EXPECT_NEAR(g.confidence(), 0.79, 0.01);
  // Stereo gives what its channel mean gives.
  EXPECT_EQ(estimate_grid(pulse_train(44100 / 2, 40, 2), RATE), g);
}

TEST(EstimateGrid, UnusableInputGivesTheDefaultGrid) {
  EXPECT_EQ(estimate_grid(pulse_train(22050, 7, 1), RATE), Grid());        // 154350 samples: < 800 frames
  EXPECT_EQ(estimate_grid(ChannelMajor(1, 300), RATE), Grid());            // empty envelope
  EXPECT_EQ(estimate_grid(ChannelMajor(2, 10 * 44100), RATE), Grid());     // digital silence
  EXPECT_EQ(estimate_grid(ChannelMajor(2, 0), RATE), Grid());
}

TEST(EstimateGrid, TempoFollowsThePulseAndStaysInRange) {
  struct Case {
    double pulse_bpm;
    double expected;
  };
  // The envelope runs at 44100 / 220 frames per second and the period is
  // found between whole lags, so tempos that are no whole lag (170 BPM is
  // 70.75 frames) come out within 0.05 %, and so do the beats over 20 s. A
  // bare pulse at 174 is heard at half speed (the preference for 120 BPM).
  const Case cases[] = {{120.0, 120.0}, {100.0, 100.0}, {150.0, 150.0}, {90.0, 90.0},
                        {128.0, 128.0}, {170.0, 170.0}, {73.0, 73.0}, {174.0, 87.0}};
  for (const Case& c : cases) {
    const double period = RATE * 60.0 / c.pulse_bpm;
    const auto beats = static_cast<std::size_t>(20 * c.pulse_bpm / 60);
    // Pulses at exact (fractional) beat times, from a first beat at 0.3 s.
    ChannelMajor audio(1, static_cast<std::size_t>(period * (beats + 1)) + 13230);
    for (std::size_t b = 0; b < beats; ++b)
      std::fill_n(audio.channel(0) + 13230 + static_cast<std::size_t>(std::lround(b * period)), 441, 1.0f);
    const Grid g = estimate_grid(audio, RATE);
    EXPECT_NEAR(g.bpm(), c.expected, c.expected * 5e-4) << c.pulse_bpm;
    EXPECT_GT(g.confidence(), 0.3) << c.pulse_bpm;
    EXPECT_LT(off_grid(g.offset() - 0.3, 60.0 / c.pulse_bpm), 0.004) << c.pulse_bpm << " " << g.offset();
  }
  for (double bpm : {40.0, 55.0, 230.0, 400.0}) {
    const auto period = static_cast<std::size_t>(std::lround(RATE * 60.0 / bpm));
    const Grid g = estimate_grid(pulse_train(period, static_cast<std::size_t>(30 * bpm / 60)), RATE);
    EXPECT_GE(g.bpm(), MIN_BPM) << bpm;
    EXPECT_LE(g.bpm(), MAX_BPM) << bpm;
  }
}

}  // namespace
}  // namespace morvelin
