/*
 * Converts audio between the two layouts by copying each sample to its transposed index; frame and
 * channel counts carry over, and empty input gives an empty result.
 */
#include "core/base/audio_types.h"

namespace morvelin {

ChannelMajor to_channel_major(const FrameMajor& audio) {
  ChannelMajor out(audio.channels, audio.frames);
  for (std::size_t f = 0; f < audio.frames; ++f)
    for (std::size_t c = 0; c < audio.channels; ++c) out.data[c * audio.frames + f] = audio.data[f * audio.channels + c];
  return out;
}

FrameMajor to_frame_major(const ChannelMajor& audio) {
  FrameMajor out(audio.frames, audio.channels);
  for (std::size_t c = 0; c < audio.channels; ++c)
    for (std::size_t f = 0; f < audio.frames; ++f) out.data[f * audio.channels + c] = audio.data[c * audio.frames + f];
  return out;
}

}  // namespace morvelin
