// Small signal helpers shared by the transcription analysis steps: the mono
// mix of a stem in double precision, levels in dB and pitch frequencies.
// Thread-safety: pure functions; any thread.
#pragma once

#include <vector>

#include "core/audio_types.h"

namespace morvelin {

// Mean over the channels of a channel-major array, in double precision. A
// one-channel array is the mono signal itself.
std::vector<double> mono_mean(const ChannelMajor& audio);

// Frequency of a MIDI pitch: 440 x 2^((pitch - 69) / 12) Hz.
double pitch_frequency(int pitch);

// 20 x log10(max(v, 1e-12)): a level of 0 reads -240 dB.
double dbfs(double amplitude);

}  // namespace morvelin
