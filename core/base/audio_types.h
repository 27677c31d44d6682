// In-memory audio arrays shared across the engine: 32-bit float, full scale
// +-1.0, in one of two layouts. Frame-major (frames x channels, interleaved)
// is what files, peaks and the mixer use; channel-major (channels x frames,
// each channel contiguous) is what the separator and every stem use.
// Arrays handed between threads are shared read-only through SharedFrames /
// SharedChannels and never written afterwards.
// Thread-safety: plain values; const access from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace morvelin {

struct FrameMajor {
  std::size_t frames = 0;
  std::size_t channels = 0;
  std::vector<float> data;  // frames * channels, data[f * channels + c]

  FrameMajor() = default;
  FrameMajor(std::size_t frames_, std::size_t channels_)
      : frames(frames_), channels(channels_), data(frames_ * channels_, 0.0f) {}
  float at(std::size_t f, std::size_t c) const { return data[f * channels + c]; }
  float& at(std::size_t f, std::size_t c) { return data[f * channels + c]; }
};

struct ChannelMajor {
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::vector<float> data;  // channels * frames, data[c * frames + f]

  ChannelMajor() = default;
  ChannelMajor(std::size_t channels_, std::size_t frames_)
      : channels(channels_), frames(frames_), data(channels_ * frames_, 0.0f) {}
  const float* channel(std::size_t c) const { return data.data() + c * frames; }
  float* channel(std::size_t c) { return data.data() + c * frames; }
};

using SharedFrames = std::shared_ptr<const FrameMajor>;
using SharedChannels = std::shared_ptr<const ChannelMajor>;

ChannelMajor to_channel_major(const FrameMajor& audio);
FrameMajor to_frame_major(const ChannelMajor& audio);

}  // namespace morvelin
