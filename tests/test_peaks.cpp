// Peak pyramid: shapes at the block edges, values against a plain per-block
// reduction (for the vector path's channel counts and the generic one), the
// asymmetric constant case, and the level a view of a given width draws from.
#include "core/audio/peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace morvelin {
namespace {

FrameMajor noise(std::size_t frames, std::size_t channels, unsigned seed) {
  FrameMajor audio(frames, channels);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  for (float& v : audio.data) v = dist(rng);
  return audio;
}

// The obvious reduction: each block, each channel, straight from the samples.
void expect_level_matches_samples(const FrameMajor& audio, const PeakLevel& level) {
  ASSERT_EQ(level.blocks, audio.frames / level.block_size);
  ASSERT_EQ(level.channels, audio.channels);
  ASSERT_EQ(level.data.size(), level.blocks * audio.channels * 2);
  for (std::size_t b = 0; b < level.blocks; ++b) {
    for (std::size_t c = 0; c < audio.channels; ++c) {
      float lo = audio.at(b * level.block_size, c);
      float hi = lo;
      for (std::size_t f = b * level.block_size; f < (b + 1) * level.block_size; ++f) {
        lo = std::min(lo, audio.at(f, c));
        hi = std::max(hi, audio.at(f, c));
      }
      ASSERT_EQ(level.min(b, c), lo) << "block " << b << " channel " << c;
      ASSERT_EQ(level.max(b, c), hi) << "block " << b << " channel " << c;
    }
  }
}

TEST(GeneratePeaks, LevelsAreInZoomOrder) {
  const PeakPyramid peaks = generate_peaks(noise(5000, 2, 1));
  ASSERT_EQ(peaks.levels.size(), 3u);
  EXPECT_EQ(peaks.levels[0].block_size, 256u);
  EXPECT_EQ(peaks.levels[1].block_size, 1024u);
  EXPECT_EQ(peaks.levels[2].block_size, 4096u);
  EXPECT_EQ(&peaks.level(1024), &peaks.levels[1]);
  EXPECT_THROW(peaks.level(512), std::invalid_argument);
}

TEST(GeneratePeaks, BlockCountsAtTheEdges) {
  struct Case {
    std::size_t samples;
    std::size_t blocks_256, blocks_1024, blocks_4096;
  };
  const Case cases[] = {
      {0, 0, 0, 0},       {255, 0, 0, 0},     {256, 1, 0, 0},
      {1000, 3, 0, 0},    {4095, 15, 3, 0},   {4096, 16, 4, 1},
      {8191, 31, 7, 1},   {8192 + 300, 33, 8, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.samples);
    const PeakPyramid peaks = generate_peaks(noise(k.samples, 2, 7));
    EXPECT_EQ(peaks.level(256).blocks, k.blocks_256);
    EXPECT_EQ(peaks.level(1024).blocks, k.blocks_1024);
    EXPECT_EQ(peaks.level(4096).blocks, k.blocks_4096);
    for (const PeakLevel& level : peaks.levels) {
      // An empty level keeps its channel count: 0 x channels x 2.
      EXPECT_EQ(level.channels, 2u);
      EXPECT_EQ(level.data.size(), level.blocks * 2 * 2);
      EXPECT_EQ(level.empty(), level.blocks == 0);
    }
  }
}

TEST(GeneratePeaks, ThousandSamplesDropTheTail) {
  // The last 232 samples hold the extremes; they are not part of any block.
  FrameMajor audio(1000, 2);
  for (std::size_t f = 768; f < 1000; ++f) {
    audio.at(f, 0) = 1.0f;
    audio.at(f, 1) = -1.0f;
  }
  const PeakPyramid peaks = generate_peaks(audio);
  const PeakLevel& level = peaks.level(256);
  ASSERT_EQ(level.blocks, 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(level.min(b, c), 0.0f);
      EXPECT_EQ(level.max(b, c), 0.0f);
    }
  }
}

TEST(GeneratePeaks, MatchesPlainReductionForEveryChannelCount) {
  // 1, 2 and 4 channels take the vector path, 3 and 6 the generic one.
  for (std::size_t channels : {1u, 2u, 3u, 4u, 6u}) {
    SCOPED_TRACE(channels);
    const FrameMajor audio = noise(4096 * 3 + 1024 * 2 + 256 + 77, channels, 11 + channels);
    const PeakPyramid peaks = generate_peaks(audio);
    for (const PeakLevel& level : peaks.levels) expect_level_matches_samples(audio, level);
  }
}

TEST(GeneratePeaks, ExtremesAnywhereInTheBlockAreFound) {
  // A single spike at every position of a block must reach that block's peak,
  // whichever accumulator lane it lands in.
  for (std::size_t pos = 0; pos < 256; ++pos) {
    FrameMajor audio(512, 2);
    audio.at(256 + pos, 0) = 0.9f;
    audio.at(256 + pos, 1) = -0.7f;
    const PeakPyramid peaks = generate_peaks(audio);
    const PeakLevel& level = peaks.level(256);
    ASSERT_EQ(level.max(1, 0), 0.9f) << pos;
    ASSERT_EQ(level.min(1, 0), 0.0f) << pos;
    ASSERT_EQ(level.min(1, 1), -0.7f) << pos;
    ASSERT_EQ(level.max(1, 1), 0.0f) << pos;
    ASSERT_EQ(level.max(0, 0), 0.0f) << pos;
  }
}

TEST(GeneratePeaks, ConstantStereoKeepsEachChannelsLevel) {
  FrameMajor audio(44100, 2);
  for (std::size_t f = 0; f < audio.frames; ++f) {
    audio.at(f, 0) = 0.8f;
    audio.at(f, 1) = -0.3f;
  }
  const PeakPyramid peaks = generate_peaks(audio);
  for (const PeakLevel& level : peaks.levels) {
    ASSERT_GT(level.blocks, 0u);
    for (std::size_t b = 0; b < level.blocks; ++b) {
      EXPECT_EQ(level.min(b, 0), 0.8f);
      EXPECT_EQ(level.max(b, 0), 0.8f);
      EXPECT_EQ(level.min(b, 1), -0.3f);
      EXPECT_EQ(level.max(b, 1), -0.3f);
    }
  }
}

TEST(GeneratePeaks, MinimumNeverAboveMaximum) {
  const PeakPyramid peaks = generate_peaks(noise(20000, 2, 3));
  for (const PeakLevel& level : peaks.levels) {
    for (std::size_t b = 0; b < level.blocks; ++b) {
      for (std::size_t c = 0; c < 2; ++c) EXPECT_LE(level.min(b, c), level.max(b, c));
    }
  }
}

TEST(ChooseZoomLevel, ThreeMinuteSong) {
  // 3 minutes at 44.1 kHz: 1937 blocks of 4096, 7751 of 1024, 31006 of 256.
  const PeakPyramid peaks = generate_peaks(FrameMajor(180 * 44100, 2));
  ASSERT_EQ(peaks.level(4096).blocks, 1937u);
  ASSERT_EQ(peaks.level(1024).blocks, 7751u);
  struct Case {
    int width;
    std::size_t block_size;
  };
  const Case cases[] = {
      {800, 4096}, {1937, 4096}, {1938, 1024}, {2000, 1024}, {7751, 1024}, {7752, 256},
      {40000, 256},  // wider than the finest level: still the finest
  };
  for (const Case& k : cases) {
    EXPECT_EQ(choose_zoom_level(peaks, k.width).block_size, k.block_size) << k.width;
  }
}

TEST(ChooseZoomLevel, ShortAudioFallsBackToFinest) {
  const PeakPyramid peaks = generate_peaks(FrameMajor(3000, 2));  // 11 blocks of 256 only
  EXPECT_EQ(choose_zoom_level(peaks, 800).block_size, 256u);
  EXPECT_EQ(choose_zoom_level(peaks, 5).block_size, 256u);
  const PeakPyramid none = generate_peaks(FrameMajor(100, 2));
  EXPECT_TRUE(choose_zoom_level(none, 800).empty());
}

}  // namespace
}  // namespace morvelin
