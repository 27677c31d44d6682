// Applies the separation network to a whole song: segments of the network's
// training length, overlapping by `overlap`, blended with triangular weights
// normalised by their sum, optionally averaged over randomly time-shifted
// passes. Segments stream into the output as they finish: besides the result
// and the input, only a few segment-sized buffers are alive.
//
// Thread-safety: one call at a time per model (the network reuses scratch
// memory); the callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

class HTDemucs;

// What the callback hears: a "start" and an "end" record around every
// segment of every pass, and between them "progress" records after every
// layer of the network (a segment takes seconds).
struct ApplyRecord {
  std::string state;               // "start", "progress" or "end"
  int shift_idx = 0;               // which shifted pass (0 without shifts)
  std::int64_t segment_offset = 0; // first sample of the segment within its pass
  double segment_fraction = 0.0;   // share of this segment done: 0 at "start", 1 at "end"
  int model_idx_in_bag = 0;        // always 0: one network
  int models = 1;
};

// Exceptions thrown by the callback leave apply_model unchanged (this is how
// a cancel stops a separation).
using ApplyCallback = std::function<void(const ApplyRecord&)>;

// Receives the result a stretch at a time, in order: block[s] holds frames
// [first_frame, first_frame + block[s].frames) of source s, channel-major.
using ApplySink = std::function<void(std::size_t first_frame, const std::vector<ChannelMajor>& block)>;

struct ApplyOptions {
  // Number of passes on copies shifted by a random 0..0.5 s and averaged;
  // 0 = one unshifted pass (deterministic).
  int shifts = 1;
  // Process in segments (required for songs longer than one segment).
  bool split = true;
  // Fraction of a segment shared by neighbours, 0 <= overlap < 1.
  double overlap = 0.25;
  // Exponent of the triangular blending weights, >= 1.
  double transition_power = 1.0;
  // Seed of the shift draws; unset draws a fresh seed per call.
  std::optional<std::uint64_t> seed;
  // Offsets (0..max_shift samples) for the passes instead of random draws,
  // to reproduce a run; must hold `shifts` values when not empty.
  std::vector<std::int64_t> shift_offsets;
  // When set, the result is not held: every stretch goes to the sink as
  // soon as no segment of any pass can change it (the passes take turns),
  // with exactly the values the whole result would hold, and apply_model
  // returns arrays of zero frames.
  ApplySink sink;
};

// The input as the network should see it: (data - offset) / scale per
// sample, computed on the fly so the song is never copied to normalise it.
struct MixView {
  const float* data = nullptr;  // channel-major, channels x frames
  std::size_t channels = 0;
  std::size_t frames = 0;
  float offset = 0.0f;
  float scale = 1.0f;
};

// Returns one channel-major array (channels x frames) per source, in the
// network's source order. Throws std::invalid_argument for a channel count
// other than the network's, an overlap outside [0, 1) or a stride below one
// frame, and shifts < 0.
std::vector<ChannelMajor> apply_model(const HTDemucs& model, const MixView& mix, const ApplyOptions& options,
                                      const ApplyCallback& callback = {});

inline std::vector<ChannelMajor> apply_model(const HTDemucs& model, const ChannelMajor& mix,
                                             const ApplyOptions& options, const ApplyCallback& callback = {}) {
  return apply_model(model, MixView{mix.data.data(), mix.channels, mix.frames, 0.0f, 1.0f}, options, callback);
}

}  // namespace morvelin
