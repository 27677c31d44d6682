#include "core/transcription/transcribe_contour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/base/numeric.h"

namespace morvelin {
namespace {

constexpr int BINS_PER_SEMITONE = basic_pitch::CONTOUR_BINS / basic_pitch::NOTE_BINS;  // 3

// The floor under an activation before its logarithm: a neighbour the
// recogniser left at zero counts as far below the peak.
constexpr double LOG_FLOOR = 1e-6;

// The voiced frames' pitches (MIDI, fractional) from frame a up to b, each
// the strongest bin from `low` to `high` (MIDI pitches, widened by
// CONTOUR_REACH) placed between its neighbours by a parabola through the
// logarithms of the three (the top of a Gaussian peak). The contour's peaks
// are nearer a Gaussian than a parabola: on the rendered sung lines the
// curvature of their logarithms changes by 15 % from a peak on a bin to one
// halfway between bins, that of the plain values by 25 %, so a plain
// parabola draws each reading towards its bin.
std::vector<double> voiced_pitches(const basic_pitch::Activations& contour, std::size_t a, std::size_t b, int low,
                                   int high) {
  std::vector<double> pitches;
  const int reach = static_cast<int>(std::lround(CONTOUR_REACH * BINS_PER_SEMITONE));
  const auto peak_bin = [](int pitch) {
    return static_cast<int>(std::lround((pitch - basic_pitch::MIDI_OFFSET) * BINS_PER_SEMITONE + CONTOUR_BIN_OFFSET));
  };
  const int lo = std::max(0, peak_bin(low) - reach);
  const int hi = std::min(basic_pitch::CONTOUR_BINS - 1, peak_bin(high) + reach);
  if (lo > hi) return pitches;
  for (std::size_t f = a; f < b; ++f) {
    int best = lo;
    for (int k = lo + 1; k <= hi; ++k)
      if (contour.at(f, static_cast<std::size_t>(k)) > contour.at(f, static_cast<std::size_t>(best))) best = k;
    const double peak = contour.at(f, static_cast<std::size_t>(best));
    if (peak < CONTOUR_MIN_ACTIVATION) continue;
    double offset = 0.0;
    if (best > 0 && best < basic_pitch::CONTOUR_BINS - 1) {
      const auto log_at = [&](int k) {
        return std::log(std::max(LOG_FLOOR, static_cast<double>(contour.at(f, static_cast<std::size_t>(k)))));
      };
      const double left = log_at(best - 1);
      const double right = log_at(best + 1);
      const double curvature = left - 2.0 * std::log(peak) + right;
      if (curvature < 0.0) offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
    }
    pitches.push_back(basic_pitch::MIDI_OFFSET + (best - CONTOUR_BIN_OFFSET + offset) / BINS_PER_SEMITONE);
  }
  return pitches;
}

// The middle value, or the mean of the two middle ones. Not empty.
double median_of(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  double median = values[mid];
  if (values.size() % 2 == 0)
    median = 0.5 * (median + *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)));
  return median;
}

// The pitch a run of frames holds: the mean of the frames within
// CONTOUR_CENTRE_SPAN of their median. The frames of a vibrato may clump at
// the bins either side of its centre, and the median lands on whichever
// clump has a frame more; the mean of the frames lies between them, and the
// median's span keeps a frame that slid to a neighbouring note out of it.
// The median itself when no frame lies that close (the two middle frames
// over a semitone apart). Not empty.
double centre_of(const std::vector<double>& pitches) {
  const double median = median_of(pitches);
  double sum = 0.0;
  std::size_t count = 0;
  for (const double p : pitches)
    if (std::abs(p - median) <= CONTOUR_CENTRE_SPAN) {
      sum += p;
      ++count;
    }
  return count != 0 ? sum / static_cast<double>(count) : median;
}

bool usable(const basic_pitch::Activations& contour) {
  return contour.bins == static_cast<std::size_t>(basic_pitch::CONTOUR_BINS) && contour.frames != 0;
}

// Whether the contour under the later half of `piece` leans from the
// piece's own semitone towards `held` by at least SCOOP_MIN_LEAN, or (when
// `by_step`) lies less than SCOOP_MAX_STEP beyond the pitch the contour
// gives `held`.
bool leans_into(const basic_pitch::Activations& contour, const Note& piece, const Note& held, bool by_step) {
  if (!usable(contour)) return false;
  const std::size_t a = basic_pitch::frame_at_or_after(0.5 * (piece.start() + piece.end()), contour.frames);
  const std::size_t b = basic_pitch::frame_at_or_after(piece.end(), contour.frames);
  const std::vector<double> pitches =
      voiced_pitches(contour, a, b, std::min(piece.pitch(), held.pitch()), std::max(piece.pitch(), held.pitch()));
  if (pitches.size() < SCOOP_MIN_FRAMES) return false;
  const double towards = held.pitch() > piece.pitch() ? 1.0 : -1.0;
  const double heard = median_of(pitches);
  if ((heard - piece.pitch()) * towards >= SCOOP_MIN_LEAN) return true;
  if (!by_step) return false;
  const std::optional<double> held_heard = contour_pitch(contour, held);
  return held_heard && (heard - *held_heard) * -towards < SCOOP_MAX_STEP;
}

}  // namespace

std::optional<double> contour_pitch(const basic_pitch::Activations& contour, const Note& note) {
  if (!usable(contour)) return std::nullopt;
  const std::size_t a = basic_pitch::frame_at_or_after(note.start(), contour.frames);
  const std::size_t b = basic_pitch::frame_at_or_after(note.end(), contour.frames);
  if (b <= a) return std::nullopt;
  const auto edge = static_cast<std::size_t>(std::floor(CONTOUR_EDGE_SHARE * static_cast<double>(b - a)));
  const std::vector<double> pitches = voiced_pitches(contour, a + edge, b - edge, note.pitch(), note.pitch());
  if (pitches.size() < CONTOUR_MIN_FRAMES) return std::nullopt;
  return centre_of(pitches);
}

Notes join_scoops(const Notes& notes, const basic_pitch::Activations& contour) {
  if (!usable(contour)) return notes;
  std::vector<std::size_t> order(notes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return notes[a].start() < notes[b].start(); });
  std::vector<std::optional<Note>> out(notes.begin(), notes.end());
  // Pieces that start with their held note: the held note goes on from the
  // earlier onset, and the piece goes.
  for (const std::size_t k : order) {
    if (!out[k] || out[k]->duration() >= SCOOP_MAX_DURATION) continue;
    const Note piece = *out[k];
    std::optional<std::size_t> held;
    for (const std::size_t j : order) {
      if (j == k || !out[j]) continue;
      const Note& n = *out[j];
      const int interval = std::abs(n.pitch() - piece.pitch());
      if (std::abs(n.start() - piece.start()) > SCOOP_MAX_GAP || interval == 0 || interval > SCOOP_MAX_INTERVAL)
        continue;
      if (n.duration() <= piece.duration() || n.end() <= piece.end()) continue;
      if (!held || n.duration() > out[*held]->duration()) held = j;
    }
    if (!held) continue;
    const Note h = *out[*held];
    out[k] = Note(std::min(piece.start(), h.start()), h.end(), h.pitch(), std::max(piece.velocity(), h.velocity()));
    out[*held].reset();
  }
  // From the last onset back, so that a piece joins a held note that already
  // took the pieces after it.
  for (std::size_t k = order.size(); k-- > 0;) {
    if (!out[order[k]]) continue;
    const Note piece = *out[order[k]];
    if (piece.duration() >= SCOOP_MAX_DURATION) continue;
    // The note that follows: the first later onset.
    std::optional<std::size_t> next;
    for (std::size_t j = k + 1; j < order.size() && !next; ++j)
      if (out[order[j]] && out[order[j]]->start() > piece.start()) next = order[j];
    if (!next) continue;
    const Note held = *out[*next];
    const int interval = std::abs(held.pitch() - piece.pitch());
    if (std::abs(held.start() - piece.end()) > SCOOP_MAX_GAP) continue;
    if (interval == 0 || interval > SCOOP_MAX_INTERVAL || held.duration() <= piece.duration()) continue;
    // A piece right after a note of its own pitch is that note's end, not
    // an attack: only a lean joins it.
    const bool tail = std::any_of(out.begin(), out.end(), [&](const std::optional<Note>& n) {
      return n && n->pitch() == piece.pitch() && n->start() < piece.start() &&
             std::abs(n->end() - piece.start()) <= SCOOP_MAX_GAP;
    });
    if (!leans_into(contour, piece, held, !tail)) continue;
    // Where the held pitch already sounds over the piece (other voices in
    // the stem), the held note goes on from that note, and a joined copy
    // would lie on top of it.
    const bool sounding = std::any_of(out.begin(), out.end(), [&](const std::optional<Note>& n) {
      return n && n->pitch() == held.pitch() && n->start() < held.start() && n->end() > piece.start() &&
             !(n->start() == held.start() && n->end() == held.end());
    });
    if (sounding) continue;
    out[order[k]] = Note(piece.start(), held.end(), held.pitch(), std::max(piece.velocity(), held.velocity()));
    out[*next].reset();
  }
  Notes joined;
  joined.reserve(notes.size());
  for (const std::optional<Note>& n : out)
    if (n) joined.push_back(*n);
  return joined;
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
