#include <gtest/gtest.h>

#include <cmath>

#include "core/transcription/transcribe_signal.h"
#include "core/transcription/transcribe_silence.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;

ChannelMajor constant(std::size_t channels, std::size_t frames, float value) {
  ChannelMajor a(channels, frames);
  std::fill(a.data.begin(), a.data.end(), value);
  return a;
}

// A stem whose peak is `peak` and whose RMS is `rms` (rms <= peak): one
// sample at the peak, the rest at a level that gives the wanted RMS.
ChannelMajor peak_and_rms(std::size_t frames, double peak, double rms) {
  ChannelMajor a(1, frames);
  const double rest = std::sqrt((rms * rms * frames - peak * peak) / (frames - 1));
  std::fill(a.data.begin(), a.data.end(), static_cast<float>(rest));
  a.data[0] = static_cast<float>(peak);
  return a;
}

TEST(IsSilent, Table) {
  const std::size_t n = 44100;
  const ChannelMajor zeros(2, n);
  const ChannelMajor loud_mix = constant(2, n, 0.5f);
  const ChannelMajor tiny_mix = constant(2, n, 2e-10f);
  struct Case {
    const char* name;
    ChannelMajor stem;
    const ChannelMajor* reference;
    bool silent;
  };
  const Case cases[] = {
      {"no samples", ChannelMajor(2, 0), &loud_mix, true},
      {"zeros, no reference", zeros, nullptr, true},
      {"zeros against zeros", zeros, &zeros, true},
      {"zeros against a tiny reference", zeros, &tiny_mix, true},
      {"peak 0.05 against a loud mix", peak_and_rms(n, 0.05, 1e-5), &loud_mix, false},
      {"peak 0.05 without reference", peak_and_rms(n, 0.05, 1e-5), nullptr, false},
      {"peak 0.03, RMS 30 dB below", peak_and_rms(n, 0.03, 0.5 * std::pow(10.0, -30.0 / 20)), &loud_mix, false},
      {"peak 0.03, RMS 50 dB below", peak_and_rms(n, 0.03, 0.5 * std::pow(10.0, -50.0 / 20)), &loud_mix, true},
      {"quiet stem without reference", constant(2, n, 0.01f), nullptr, true},
      {"quiet stem against zeros", constant(2, n, 0.01f), &zeros, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_silent(c.stem, c.reference), c.silent) << c.name;

  const ChannelMajor quiet = constant(2, n, 0.01f);
  EXPECT_FALSE(is_silent(quiet, &quiet));  // 0 dB apart
  // The peak test is a >= comparison at -30 dBFS.
  EXPECT_FALSE(is_silent(constant(1, 10, 1.0f), nullptr, -40.0, 0.0));
}

TEST(LocalWindow, Bounds) {
  struct Case {
    double start;
    std::size_t length, first, last;
  };
  const Case cases[] = {
      {10.0, 1000000, 441000, 463050},  // samples 441000 .. 463049
      {10.0, 450000, 441000, 450000},   // runs past the end: shorter
      {20.0, 450000, 449999, 450000},   // past the end: the last sample alone
      {0.0, 0, 0, 0},                   // empty mix: nothing to judge
  };
  for (const Case& c : cases) {
    const auto w = detail::local_window(c.start, RATE, c.length);
    EXPECT_EQ(w.first, c.first) << c.start << " " << c.length;
    EXPECT_EQ(w.last, c.last) << c.start << " " << c.length;
  }
}

TEST(DropWhenStemIsQuiet, JudgesTheHalfSecondAfterEachOnset) {
  const std::size_t n = 4 * 44100;
  // Mix at 0.5 everywhere except digital silence over 2.0..3.0 s; the stem
  // plays (0.1) only in 1.0..2.0 s and 3.0..4.0 s.
  ChannelMajor mix = constant(2, n, 0.5f);
  ChannelMajor stem(2, n);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / RATE;
      if (t >= 2.0 && t < 3.0) mix.channel(c)[i] = 0.0f;
      if ((t >= 1.0 && t < 2.0) || t >= 3.0) stem.channel(c)[i] = 0.1f;
    }
  }
  const Notes notes = {Note(3.5, 3.6, 60, 90),   // stem plays: kept
                       Note(0.2, 0.3, 61, 90),   // stem silent: dropped
                       Note(1.2, 1.3, 62, 90),   // kept
                       Note(2.1, 2.2, 63, 90),   // mix digitally silent: dropped
                       Note(9.0, 9.5, 64, 90)};  // past the end: last sample, stem plays: kept
  const Notes out = drop_when_stem_is_quiet(notes, stem, mix, RATE);
  EXPECT_EQ(out, (Notes{notes[0], notes[2], notes[4]}));  // input order
  EXPECT_TRUE(drop_when_stem_is_quiet({}, stem, mix, RATE).empty());
  EXPECT_TRUE(drop_when_stem_is_quiet(notes, ChannelMajor(2, 0), ChannelMajor(2, 0), RATE).empty());
}

TEST(DropWhenStemIsQuiet, ExactlyFortyDecibelsBelowIsDropped) {
  // Levels a factor 100 apart that are exact in float and give exactly
  // -40.0 dB; the difference must be greater than -40.
  const ChannelMajor mix = constant(1, 44100, 0.78125f);
  ASSERT_EQ(dbfs(0.0078125) - dbfs(0.78125), -40.0);
  const Notes note = {Note(0.0, 0.5, 60, 90)};
  EXPECT_TRUE(drop_when_stem_is_quiet(note, constant(1, 44100, 0.0078125f), mix, RATE).empty());
  EXPECT_EQ(drop_when_stem_is_quiet(note, constant(1, 44100, 0.0079f), mix, RATE), note);
}

}  // namespace
}  // namespace morvelin
