// Waveform peaks: a small min/max summary of an audio array at three fixed
// block sizes, made once when the audio arrives, so that a waveform view never
// reads samples. Pure functions over immutable values: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

// Block sizes in samples, finest first.
inline constexpr std::array<std::size_t, 3> ZOOM_LEVELS = {256, 1024, 4096};

// Peaks of one block size: blocks x channels x 2, element [b][c][0] the
// minimum and [b][c][1] the maximum of channel c over samples
// b*block_size .. (b+1)*block_size - 1. Samples after the last whole block are
// not represented.
struct PeakLevel {
  std::size_t block_size = 0;
  std::size_t blocks = 0;
  std::size_t channels = 0;
  std::vector<float> data;  // blocks * channels * 2

  bool empty() const { return blocks == 0; }
  float min(std::size_t b, std::size_t c) const { return data[(b * channels + c) * 2]; }
  float max(std::size_t b, std::size_t c) const { return data[(b * channels + c) * 2 + 1]; }
};

// One level per entry of ZOOM_LEVELS, in the same order.
struct PeakPyramid {
  std::array<PeakLevel, ZOOM_LEVELS.size()> levels;

  // The level of the given block size; throws std::invalid_argument for a
  // size that is not in ZOOM_LEVELS.
  const PeakLevel& level(std::size_t block_size) const;
};

// Reduces frame-major audio (any length, one or more channels) to its pyramid.
// Walks the samples once in memory order for the finest level and builds the
// coarser ones from the level below (each coarse block is exactly four finer
// ones), so the cost is one pass over the audio.
PeakPyramid generate_peaks(const FrameMajor& audio);

// The level a view `width` pixels wide draws from: the coarsest with at least
// one block per pixel column, or the finest when none has that many.
const PeakLevel& choose_zoom_level(const PeakPyramid& peaks, int width);

}  // namespace morvelin
