// Small signal helpers shared by the transcription analysis steps and the
// MIDI side's tempo estimate: the mono mix of a stem in double precision,
// levels in dB and pitch frequencies.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

// Mean over the channels of a channel-major array, in double precision. A
// one-channel array is the mono signal itself.
std::vector<double> mono_mean(const ChannelMajor& audio);

// Reads stretches of the mono signal without building it: the channel mean
// of a channel-major array (computed as mono_mean does), or a mono vector.
// Samples outside the signal read as 0. Holds a reference to its source.
class MonoReader {
 public:
  MonoReader(const ChannelMajor& audio) : audio_(&audio), size_(audio.frames) {}  // NOLINT: implicit on purpose
  MonoReader(const std::vector<double>& mono) : mono_(&mono), size_(mono.size()) {}  // NOLINT
  std::size_t size() const { return size_; }
  // The audio it reads, when it reads a ChannelMajor (else nullptr).
  const ChannelMajor* source() const { return audio_; }
  // out[i] = sample first + i, for i < count.
  void read(std::ptrdiff_t first, std::size_t count, double* out) const;

 private:
  const ChannelMajor* audio_ = nullptr;
  const std::vector<double>* mono_ = nullptr;
  std::size_t size_ = 0;
};

// Successive windows of `length` samples of a mono signal. Analysis frames
// overlap heavily, so moving forward keeps the overlap and reads only the
// new samples. Not shareable between threads (it owns its buffer).
class SlidingWindow {
 public:
  SlidingWindow(const MonoReader& mono, std::size_t length);
  // Samples first .. first + length - 1 (zero outside the signal).
  const double* at(std::ptrdiff_t first);

 private:
  const MonoReader& mono_;
  std::vector<double> samples_;
  std::ptrdiff_t first_ = 0;
  bool loaded_ = false;
};

// Frequency of a MIDI pitch: 440 x 2^((pitch - 69) / 12) Hz.
double pitch_frequency(int pitch);

// 20 x log10(max(v, 1e-12)): a level of 0 reads -240 dB.
double dbfs(double amplitude);

}  // namespace morvelin
