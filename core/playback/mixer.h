// The live stem mix: every stem weighted by its gain and by the mute and solo
// rules, rendered block by block as frame-major float32, with short linear
// fades at every start, jump and stop so that nothing clicks.
//
// Threads: one thread at a time (the audio thread) calls read(), read_into()
// and reserve(); any thread may call the setters, seek(), the fade arming and
// the getters concurrently with it. One mutex guards gains, mutes, solos,
// position and the fade state; read() holds it only for the snapshot at the
// start of a block and for the fade and position update at its end, never
// while mixing. The stems are shared read-only and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

// Default fade length in milliseconds (132 frames at 44.1 kHz).
constexpr double FADE_MS = 3.0;

enum class FadeState { in, out, none };

class StemMixer {
 public:
  // `stems` are channel-major C x T arrays of one shape, held (not copied).
  // An empty list is allowed: 2 channels, 0 frames, every block silent.
  // `fade_ms` absent means FADE_MS; 0 (or less) turns the fades off, and the
  // output is then exactly the gained sum of the stems.
  // Throws std::invalid_argument "all stems must share a shape, got [...]"
  // (the distinct shapes, ascending) and for a missing stem array.
  StemMixer(std::vector<SharedChannels> stems, int sample_rate,
            std::optional<double> fade_ms = std::nullopt);

  StemMixer(const StemMixer&) = delete;
  StemMixer& operator=(const StemMixer&) = delete;

  // Stem controls; an index out of range throws std::out_of_range.
  void set_mute(std::size_t index, bool state);
  void set_solo(std::size_t index, bool state);
  // Stores max(0, gain); NaN counts as 0. No upper bound.
  void set_gain(std::size_t index, float gain);

  // Moves the playhead (clamped to 0 ... total_samples) and arms a fade-in.
  void seek(std::int64_t sample_index);
  // Restarts the fade-in at the current position (playback resumes).
  void begin_fade_in();
  // Starts a fade-out; afterwards blocks are silent until the next fade-in.
  void begin_fade_out();

  // The next `frames` frames of the mix, frames x channels(). Past the end the
  // missing frames are zeros and the position stops at total_samples().
  FrameMajor read(std::size_t frames);
  // The same into a caller's buffer of frames * channels() floats. Allocates
  // nothing once reserve() has covered `frames` (the real-time path).
  void read_into(float* out, std::size_t frames);
  // Grows the mixing scratch to `frames` so later blocks up to that size do
  // not allocate. Same thread rule as read(): never while a read() runs.
  void reserve(std::size_t frames);

  std::int64_t position() const;
  std::int64_t total_samples() const { return total_samples_; }
  int sample_rate() const { return sample_rate_; }
  std::size_t num_stems() const { return stems_.size(); }
  std::size_t channels() const { return channels_; }
  std::int64_t fade_samples() const { return fade_samples_; }

  float gain(std::size_t index) const;
  bool muted(std::size_t index) const;
  bool soloed(std::size_t index) const;
  FadeState fade_state() const;

 private:
  // With mutex_ held: the gain each stem plays at, into `out` (num_stems()).
  void effective_gains_nolock(float* out) const;
  // With mutex_ held: applies the current fade to a block and moves it on.
  void apply_fade_nolock(float* out, std::size_t frames);
  void check_index(std::size_t index) const;

  const std::vector<SharedChannels> stems_;
  const int sample_rate_;
  const std::size_t channels_;
  const std::int64_t total_samples_;
  const std::int64_t fade_samples_;

  mutable std::mutex mutex_;
  std::vector<float> gains_;
  std::vector<bool> mutes_;
  std::vector<bool> solos_;
  std::int64_t position_ = 0;
  FadeState fade_state_;
  std::int64_t fade_pos_ = 0;

  // Touched only by the reading thread: the gain snapshot of the current
  // block and the channel-major scratch (accumulator and per-stem product),
  // scratch_frames_ wide, grown on demand and never shrunk.
  std::vector<float> block_gains_;
  std::vector<float> acc_;
  std::vector<float> tmp_;
  std::size_t scratch_frames_ = 0;
};

}  // namespace morvelin
