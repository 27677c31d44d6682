/*
 * Builds a three-level min/max summary of frame-major audio. The finest level scans the samples in
 * blocks of FINEST frames, using SSE for 1, 2 or 4 channels and a scalar loop for other counts.
 * Each coarser level is folded from four consecutive blocks of the level below, so generate_peaks
 * has to fill the levels in ascending order. level() looks a level up by its block size, and
 * choose_zoom_level picks one by view width.
 */
#include "core/audio/peaks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define MORVELIN_PEAKS_SSE 1
#endif

namespace morvelin {

namespace {

constexpr std::size_t FINEST = ZOOM_LEVELS[0];
// reduce_coarser hard-codes the factor 4, so these ratios must hold for its blocks to cover
// exactly the samples of the finer blocks.
static_assert(ZOOM_LEVELS[1] == 4 * ZOOM_LEVELS[0] && ZOOM_LEVELS[2] == 4 * ZOOM_LEVELS[1],
              "each level is built from four blocks of the level below");

// Min/max of every channel over one block of FINEST frames, any channel count.
void reduce_block_scalar(const float* p, std::size_t channels, float* out) {
  // Seeding from the first frame means no sentinel such as infinity is needed, and the loop below
  // starts at frame 1.
  for (std::size_t c = 0; c < channels; ++c) {
    out[2 * c] = p[c];
    out[2 * c + 1] = p[c];
  }
  for (std::size_t f = 1; f < FINEST; ++f) {
    const float* frame = p + f * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = frame[c];
      if (v < out[2 * c]) out[2 * c] = v;
      if (v > out[2 * c + 1]) out[2 * c + 1] = v;
    }
  }
}

#ifdef MORVELIN_PEAKS_SSE
// The same for 1, 2 or 4 channels, where lane l of every 4-float vector always
// holds channel l % channels. Four independent accumulators keep the min/max
// latency chains apart; the block is 256 * channels floats, a multiple of 16.
void reduce_block_sse(const float* p, std::size_t channels, float* out) {
  const std::size_t count = FINEST * channels;
  __m128 lo0 = _mm_loadu_ps(p), lo1 = _mm_loadu_ps(p + 4);
  __m128 lo2 = _mm_loadu_ps(p + 8), lo3 = _mm_loadu_ps(p + 12);
  __m128 hi0 = lo0, hi1 = lo1, hi2 = lo2, hi3 = lo3;
  for (std::size_t i = 16; i < count; i += 16) {
    const __m128 a = _mm_loadu_ps(p + i), b = _mm_loadu_ps(p + i + 4);
    const __m128 c = _mm_loadu_ps(p + i + 8), d = _mm_loadu_ps(p + i + 12);
    lo0 = _mm_min_ps(lo0, a);
    hi0 = _mm_max_ps(hi0, a);
    lo1 = _mm_min_ps(lo1, b);
    hi1 = _mm_max_ps(hi1, b);
    lo2 = _mm_min_ps(lo2, c);
    hi2 = _mm_max_ps(hi2, c);
    lo3 = _mm_min_ps(lo3, d);
    hi3 = _mm_max_ps(hi3, d);
  }
  alignas(16) float lo[4], hi[4];
  _mm_store_ps(lo, _mm_min_ps(_mm_min_ps(lo0, lo1), _mm_min_ps(lo2, lo3)));
  _mm_store_ps(hi, _mm_max_ps(_mm_max_ps(hi0, hi1), _mm_max_ps(hi2, hi3)));
  for (std::size_t c = 0; c < channels; ++c) {
    out[2 * c] = lo[c];
    out[2 * c + 1] = hi[c];
  }
  // These are leftover lanes, folded into their channel. With 1 channel, lanes 1 to 3 fold into
  // channel 0. With 2, lanes 2 and 3 fold into channels 0 and 1. With 4, the loop does not run.
  for (std::size_t l = channels; l < 4; ++l) {
    const std::size_t c = l % channels;
    out[2 * c] = std::min(out[2 * c], lo[l]);
    out[2 * c + 1] = std::max(out[2 * c + 1], hi[l]);
  }
}
#endif

PeakLevel empty_level(std::size_t block_size, std::size_t channels) {
  PeakLevel level;
  level.block_size = block_size;
  level.channels = channels;
  return level;
}

PeakLevel reduce_finest(const FrameMajor& audio) {
  PeakLevel level = empty_level(FINEST, audio.channels);
  // Zero channels yield zero blocks and empty data, which the coarser levels then inherit.
  if (audio.channels == 0) return level;
  // Trailing frames are dropped: 1000 frames give 3 blocks, and the last 232 frames are not
  // summarised.
  level.blocks = audio.frames / FINEST;
  level.data.resize(level.blocks * audio.channels * 2);
  const std::size_t stride = FINEST * audio.channels;
#ifdef MORVELIN_PEAKS_SSE
  // The SIMD path is decided once per call, since every block has the same channel count.
  const bool vector = audio.channels == 1 || audio.channels == 2 || audio.channels == 4;
#endif
  for (std::size_t b = 0; b < level.blocks; ++b) {
    const float* p = audio.data.data() + b * stride;
    float* out = level.data.data() + b * audio.channels * 2;
#ifdef MORVELIN_PEAKS_SSE
    if (vector) {
      reduce_block_sse(p, audio.channels, out);
      continue;
    }
#endif
    reduce_block_scalar(p, audio.channels, out);
  }
  return level;
}

// A level of four times the block size from the one below: floor(n / 4k)
// blocks equals floor(floor(n / k) / 4), so no sample is lost or added.
PeakLevel reduce_coarser(const PeakLevel& fine) {
  PeakLevel level = empty_level(fine.block_size * 4, fine.channels);
  // For example, 3 fine blocks give 0 coarse blocks, and 1875 give 468.
  level.blocks = fine.blocks / 4;
  level.data.resize(level.blocks * fine.channels * 2);
  const std::size_t row = fine.channels * 2;
  for (std::size_t b = 0; b < level.blocks; ++b) {
    // Block b reads fine blocks 4b to 4b+3, each `row` floats long.
    const float* in = fine.data.data() + 4 * b * row;
    float* out = level.data.data() + b * row;
    for (std::size_t c = 0; c < fine.channels; ++c) {
      float lo = in[2 * c];
      float hi = in[2 * c + 1];
      for (std::size_t k = 1; k < 4; ++k) {
        lo = std::min(lo, in[k * row + 2 * c]);
        hi = std::max(hi, in[k * row + 2 * c + 1]);
      }
      out[2 * c] = lo;
      out[2 * c + 1] = hi;
    }
  }
  return level;
}

}  // namespace

// Only an exact block size matches; there is no rounding to the nearest level.
const PeakLevel& PeakPyramid::level(std::size_t block_size) const {
  for (const PeakLevel& l : levels) {
    if (l.block_size == block_size) return l;
  }
  throw std::invalid_argument("No peak level of block size " + std::to_string(block_size));
}

PeakPyramid generate_peaks(const FrameMajor& audio) {
  PeakPyramid pyramid;
  // Each iteration reads levels[i - 1], so the finest level must be built first.
  pyramid.levels[0] = reduce_finest(audio);
  for (std::size_t i = 1; i < ZOOM_LEVELS.size(); ++i) {
    pyramid.levels[i] = reduce_coarser(pyramid.levels[i - 1]);
  }
  return pyramid;
}

const PeakLevel& choose_zoom_level(const PeakPyramid& peaks, int width) {
  // This scans from coarsest down to index 1, so levels[0] is reached only as the fallback. A
  // negative width never matches. For example, with 480000 frames the levels have 1875, 468 and
  // 117 blocks, so a width of 400 picks the 1024-sample level and a width of 800 falls back to the
  // finest.
  for (std::size_t i = peaks.levels.size(); i-- > 1;) {
    const PeakLevel& level = peaks.levels[i];
    if (width >= 0 && level.blocks >= static_cast<std::size_t>(width)) return level;
  }
  return peaks.levels[0];
}

}  // namespace morvelin
