// Tempo estimation from a drum stem: a half-wave rectified log-energy onset
// envelope at about 200 frames per second (hop int(rate / 200)), its linear
// autocorrelation by FFT, a lag choice weighted toward 120 BPM, the period
// refined between lags on the acf peaks at its multiples, and the phase of
// the first beat. The result is a Grid.
// Thread-safety: immutable values and pure functions; any thread.
#pragma once

#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

constexpr double MIN_BPM = 60.0;
constexpr double MAX_BPM = 200.0;

// Tempo, time of the first beat and how much to trust them. Immutable; the
// default grid (120 BPM, offset 0, confidence 0) means "no usable answer".
class Grid {
 public:
  Grid() = default;
  Grid(double bpm, double offset, double confidence) : bpm_(bpm), offset_(offset), confidence_(confidence) {}

  double bpm() const { return bpm_; }
  double offset() const { return offset_; }
  double confidence() const { return confidence_; }

  double beat_duration() const { return 60.0 / bpm_; }
  // Nearest line of a grid with `division` lines per beat (half to even).
  double snap(double t, int division = 4) const;

  friend bool operator==(const Grid& a, const Grid& b) {
    return a.bpm_ == b.bpm_ && a.offset_ == b.offset_ && a.confidence_ == b.confidence_;
  }
  friend bool operator!=(const Grid& a, const Grid& b) { return !(a == b); }

 private:
  double bpm_ = 120.0;
  double offset_ = 0.0;
  double confidence_ = 0.0;
};

// Onset envelope of the channel mean (a one-channel array for mono): one
// value per hop of max(1, int(rate / 200)) samples; empty below two frames.
std::vector<double> onset_envelope(const ChannelMajor& audio, double sample_rate);

// The grid of a drum stem; the default grid for short, silent or aperiodic input.
Grid estimate_grid(const ChannelMajor& audio, double sample_rate);

namespace detail {
// Linear autocorrelation acf[0..N-1] of a sequence, by a real FFT of size
// next_power_of_two(2N).
std::vector<double> autocorrelation(const std::vector<double>& x);
// Grid of a ready-made onset envelope of `frame_rate` frames per second
// (estimate_grid without the envelope step).
Grid grid_from_envelope(const std::vector<double>& envelope, double frame_rate);
}  // namespace detail

}  // namespace morvelin
