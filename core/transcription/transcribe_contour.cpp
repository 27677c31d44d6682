#include "core/transcription/transcribe_contour.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/numeric.h"

namespace morvelin {
namespace {

constexpr int BINS_PER_SEMITONE = basic_pitch::CONTOUR_BINS / basic_pitch::NOTE_BINS;  // 3

// First frame whose time (basic_pitch::frame_time) is at or after t.
std::size_t first_frame_from(double t, std::size_t frames) {
  // frame_time grows by a hop per frame, less a small shift every window:
  // start from the plain estimate and walk to the exact frame.
  const double plain = t * basic_pitch::SAMPLE_RATE / basic_pitch::FFT_HOP;
  auto f = static_cast<std::size_t>(std::max(0.0, std::floor(plain)));
  f = std::min(f, frames);
  while (f > 0 && basic_pitch::frame_time(f - 1) >= t) --f;
  while (f < frames && basic_pitch::frame_time(f) < t) ++f;
  return f;
}

}  // namespace

std::optional<double> contour_pitch(const basic_pitch::Activations& contour, const Note& note) {
  if (contour.bins != static_cast<std::size_t>(basic_pitch::CONTOUR_BINS) || contour.frames == 0) return std::nullopt;
  const std::size_t a = first_frame_from(note.start(), contour.frames);
  const std::size_t b = first_frame_from(note.end(), contour.frames);
  if (b <= a) return std::nullopt;
  const auto edge = static_cast<std::size_t>(std::floor(CONTOUR_EDGE_SHARE * static_cast<double>(b - a)));
  const int centre = (note.pitch() - basic_pitch::MIDI_OFFSET) * BINS_PER_SEMITONE + CONTOUR_BIN_OFFSET;
  const int reach = static_cast<int>(std::lround(CONTOUR_REACH * BINS_PER_SEMITONE));
  const int lo = std::max(0, centre - reach);
  const int hi = std::min(basic_pitch::CONTOUR_BINS - 1, centre + reach);
  if (lo > hi) return std::nullopt;
  std::vector<double> pitches;
  for (std::size_t f = a + edge; f < b - edge; ++f) {
    int best = lo;
    for (int k = lo + 1; k <= hi; ++k)
      if (contour.at(f, static_cast<std::size_t>(k)) > contour.at(f, static_cast<std::size_t>(best))) best = k;
    const double peak = contour.at(f, static_cast<std::size_t>(best));
    if (peak < CONTOUR_MIN_ACTIVATION) continue;
    double offset = 0.0;
    if (best > 0 && best < basic_pitch::CONTOUR_BINS - 1) {
      const double left = contour.at(f, static_cast<std::size_t>(best - 1));
      const double right = contour.at(f, static_cast<std::size_t>(best + 1));
      const double curvature = left - 2.0 * peak + right;
      if (curvature < 0.0) offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
    }
    pitches.push_back(basic_pitch::MIDI_OFFSET + (best - CONTOUR_BIN_OFFSET + offset) / BINS_PER_SEMITONE);
  }
  if (pitches.size() < CONTOUR_MIN_FRAMES) return std::nullopt;
  // The median: the middle value, or the mean of the two middle ones.
  const std::size_t mid = pitches.size() / 2;
  std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(mid), pitches.end());
  double median = pitches[mid];
  if (pitches.size() % 2 == 0) median = 0.5 * (median + *std::max_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(mid)));
  return median;
}

Notes name_by_contour(const Notes& notes, const basic_pitch::Activations& contour) {
  Notes out;
  out.reserve(notes.size());
  for (const Note& n : notes) {
    const std::optional<double> heard = contour_pitch(contour, n);
    const int pitch = heard ? static_cast<int>(round_half_even_int(*heard)) : n.pitch();
    out.push_back(pitch != n.pitch() ? Note(n.start(), n.end(), pitch, n.velocity()) : n);
  }
  return out;
}

}  // namespace morvelin
