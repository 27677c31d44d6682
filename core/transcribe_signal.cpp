/*
 * Turns channel-major audio into a double-precision mono mean, and converts MIDI pitches and
 * amplitudes to frequencies and decibels.
 */
#include "core/transcribe_signal.h"

#include <cmath>

#include "core/numeric.h"

namespace morvelin {

std::vector<double> mono_mean(const ChannelMajor& audio) {
  std::vector<double> mono(audio.frames, 0.0);
  // With zero channels the result is frames zeros; one channel is copied without scaling.
  if (audio.channels == 0) return mono;
  for (std::size_t c = 0; c < audio.channels; ++c) {
    const float* channel = audio.channel(c);
    for (std::size_t f = 0; f < audio.frames; ++f) mono[f] += static_cast<double>(channel[f]);
  }
  if (audio.channels > 1) {
    const double count = static_cast<double>(audio.channels);
    for (double& v : mono) v /= count;
  }
  return mono;
}

// Example: pitch 60 gives 440 × 2^(-9/12) ≈ 261.63 Hz.
double pitch_frequency(int pitch) { return 440.0 * std::pow(2.0, (static_cast<double>(pitch) - 69.0) / 12.0); }

double dbfs(double amplitude) { return amplitude_to_db(amplitude); }

}  // namespace morvelin
