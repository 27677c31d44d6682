/*
 * Builds the mono mix of channel-major audio in double precision, either whole (mono_mean) or in
 * stretches on demand (MonoReader::read, which sums and divides the same way). SlidingWindow::at
 * serves overlapping analysis windows over a MonoReader and refills only the samples it does not
 * already hold. pitch_frequency and dbfs convert pitches to Hz and amplitudes to dB.
 */
#include "core/transcription/transcribe_signal.h"

#include <algorithm>
#include <cmath>

#include "core/base/numeric.h"

namespace morvelin {

std::vector<double> mono_mean(const ChannelMajor& audio) {
  std::vector<double> mono(audio.frames, 0.0);
  // With no channels the result is `frames` zeros, and there is no division by zero.
  if (audio.channels == 0) return mono;
  for (std::size_t c = 0; c < audio.channels; ++c) {
    const float* channel = audio.channel(c);
    for (std::size_t f = 0; f < audio.frames; ++f) mono[f] += static_cast<double>(channel[f]);
  }
  // A single channel is returned as its own samples, without a division.
  if (audio.channels > 1) {
    const double count = static_cast<double>(audio.channels);
    for (double& v : mono) v /= count;
  }
  return mono;
}

void MonoReader::read(std::ptrdiff_t first, std::size_t count, double* out) const {
  const auto size = static_cast<std::ptrdiff_t>(size_);
  // Clamping to [0, size): e.g. first = -3, count = 8, size 100 gives begin 0 and end 5, so target
  // = out + 3 and out[0..2] stay 0.
  const std::ptrdiff_t begin = std::clamp<std::ptrdiff_t>(first, 0, size);
  const std::ptrdiff_t end = std::clamp<std::ptrdiff_t>(first + static_cast<std::ptrdiff_t>(count), 0, size);
  // Zeroing first makes samples outside the signal read 0 and lets the channel sums below
  // accumulate with +=.
  std::fill(out, out + count, 0.0);
  if (end <= begin) return;
  double* target = out + (begin - first);
  const auto n = static_cast<std::size_t>(end - begin);
  if (mono_ != nullptr) {
    std::copy_n(mono_->data() + begin, n, target);
    return;
  }
  if (audio_->channels == 0) return;
  for (std::size_t c = 0; c < audio_->channels; ++c) {
    const float* channel = audio_->channel(c) + begin;
    for (std::size_t i = 0; i < n; ++i) target[i] += static_cast<double>(channel[i]);
  }
  if (audio_->channels == 2) {
    for (std::size_t i = 0; i < n; ++i) target[i] *= 0.5;  // the same value as / 2, and cheaper
  } else if (audio_->channels > 2) {
    const double channels = static_cast<double>(audio_->channels);
    for (std::size_t i = 0; i < n; ++i) target[i] /= channels;
  }
}

SlidingWindow::SlidingWindow(const MonoReader& mono, std::size_t length) : mono_(mono), samples_(length) {}

const double* SlidingWindow::at(std::ptrdiff_t first) {
  const auto length = static_cast<std::ptrdiff_t>(samples_.size());
  if (loaded_ && first == first_) return samples_.data();
  // A forward move of less than a window keeps the overlap: with length 2048, first_ 0 and first
  // 512, keep is 1536, the last 1536 samples move to the front and only 512 new ones are read from
  // sample 2048. Backward moves and jumps of a whole window reread everything.
  if (loaded_ && first > first_ && first - first_ < length) {
    const std::ptrdiff_t keep = length - (first - first_);
    std::copy(samples_.end() - keep, samples_.end(), samples_.begin());
    mono_.read(first + keep, static_cast<std::size_t>(length - keep), samples_.data() + keep);
  } else {
    mono_.read(first, samples_.size(), samples_.data());
  }
  // Recorded only after loading, so a second call with the same first returns the buffer
  // untouched.
  first_ = first;
  loaded_ = true;
  return samples_.data();
}

double pitch_frequency(int pitch) { return 440.0 * std::pow(2.0, (static_cast<double>(pitch) - 69.0) / 12.0); }

double dbfs(double amplitude) { return amplitude_to_db(amplitude); }

}  // namespace morvelin
