/*
 * Decides silence by comparing a stem's peak and RMS, in dB through dbfs, with a fixed peak level
 * and with a reference's RMS, either on the stem itself or on levels taken earlier by stem_levels.
 * drop_when_stem_is_quiet makes the same RMS comparison per note, over a window starting at the
 * note's onset that local_window clamps to the shorter of stem and mix.
 */
#include "core/transcription/transcribe_silence.h"

#include <algorithm>
#include <cmath>

#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

double peak_magnitude(const ChannelMajor& audio) {
  double peak = 0.0;
  for (float v : audio.data) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  return peak;
}

// RMS over samples [first, last) of every channel.
double rms(const ChannelMajor& audio, std::size_t first, std::size_t last) {
  // An empty range or no channels gives 0, which dbfs reads as -240 dB.
  if (audio.channels == 0 || last <= first) return 0.0;
  double sum = 0.0;
  for (std::size_t c = 0; c < audio.channels; ++c) {
    const float* channel = audio.channel(c);
    for (std::size_t f = first; f < last; ++f) {
      const double v = static_cast<double>(channel[f]);
      sum += v * v;
    }
  }
  // The squares of all channels are pooled and divided by channels x frames, so this is one RMS
  // over every sample.
  return std::sqrt(sum / static_cast<double>(audio.channels * (last - first)));
}

}  // namespace

StemLevels stem_levels(const ChannelMajor& stem) {
  if (stem.data.empty()) return {};
  return {false, peak_magnitude(stem), rms(stem, 0, stem.frames)};
}

bool is_silent(const StemLevels& stem, const ChannelMajor* reference, double relative_db, double peak_dbfs) {
  if (stem.empty) return true;
  // A loud enough peak alone makes the stem not silent, whatever the reference.
  if (dbfs(stem.peak) >= peak_dbfs) return false;
  if (reference == nullptr) return true;
  const double reference_rms = rms(*reference, 0, reference->frames);
  // The negated test also treats a NaN RMS as no usable reference.
  if (!(reference_rms > 0.0)) return true;
  return dbfs(stem.rms) - dbfs(reference_rms) < relative_db;
}

bool is_silent(const ChannelMajor& stem, const ChannelMajor* reference, double relative_db, double peak_dbfs) {
  return is_silent(stem_levels(stem), reference, relative_db, peak_dbfs);
}

namespace detail {

SampleWindow local_window(double start, double sample_rate, std::size_t mix_length, double window) {
  const auto w = static_cast<std::size_t>(std::max(0.0, std::floor(window * sample_rate)));
  // Onsets before 0 count from the first sample.
  const double first = std::trunc(start * sample_rate);
  std::size_t s = first > 0.0 ? static_cast<std::size_t>(first) : 0;
  // At 44100 Hz with window 0.5 and start 1.0: s = 44100, w = 22050, e = min(66150, mix_length);
  // an onset past the end takes e = mix_length.
  const std::size_t e = std::min(s > mix_length ? mix_length : s + w, mix_length);
  // An onset at or past the end, or a zero-length window, falls back to the single sample before
  // e; only mix_length 0 leaves nothing to judge.
  if (s >= e) s = e > 0 ? e - 1 : 0;
  if (s >= e) return {0, 0};
  return {s, e};
}

}  // namespace detail

Notes drop_when_stem_is_quiet(const Notes& notes, const ChannelMajor& stem, const ChannelMajor& mix,
                              double sample_rate, double window, double threshold_db) {
  Notes out;
  // Stem and mix are read over the same samples, so the window ends at the shorter one.
  const std::size_t length = std::min(mix.frames, stem.frames);
  for (const Note& note : notes) {
    const detail::SampleWindow range = detail::local_window(note.start(), sample_rate, length, window);
    // A note with nothing to judge is dropped, as is one where the mix is silent.
    if (range.last <= range.first) continue;
    const double mix_rms = rms(mix, range.first, range.last);
    if (!(mix_rms > 0.0)) continue;
    const double stem_rms = rms(stem, range.first, range.last);
    if (dbfs(stem_rms) - dbfs(mix_rms) > threshold_db) out.push_back(note);
  }
  return out;
}

}  // namespace morvelin
