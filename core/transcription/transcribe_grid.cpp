#include "core/transcription/transcribe_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/base/numeric.h"

namespace morvelin {
namespace {

constexpr int PHASE_CANDIDATES = 64;

// x mod m with the sign of the divisor (m > 0), so the result lies in [0, m).
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r < 0.0) r += m;
  if (r >= m) r = 0.0;  // -tiny + m rounds up to m
  return r;
}

}  // namespace

const std::vector<int>& grid_divisions() {
  static const std::vector<int> divisions = {1, 2, 3, 4, 6, 8};
  return divisions;
}

namespace detail {

double grid_residual(double t, double phase, double step) {
  return std::fabs(floor_mod((t - phase) / step + 0.5, 1.0) - 0.5);
}

}  // namespace detail

double align_offset(const Notes& notes, double bpm, int division) {
  if (notes.empty() || bpm <= 0.0) return 0.0;
  const double step = 60.0 / bpm / static_cast<double>(division);
  double best_phase = 0.0;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int k = 0; k < PHASE_CANDIDATES; ++k) {
    const double phase = static_cast<double>(k) * step / PHASE_CANDIDATES;
    double cost = 0.0;
    for (const Note& n : notes) {
      cost += static_cast<double>(n.velocity()) * detail::grid_residual(n.start(), phase, step) * step;
    }
    if (cost < best_cost) {  // strict: the first candidate wins ties
      best_cost = cost;
      best_phase = phase;
    }
  }
  return best_phase;
}

double fit_tolerance(double step) { return std::min(FIT_TOLERANCE_STEPS * step, FIT_TOLERANCE_SECONDS); }

namespace {

// Whether the onset at `t` is one of three onsets in a row spaced a beat's
// third or sixth apart. `onsets` are sorted, one per cluster within
// CHORD_SPREAD (a chord or a strum counts once).
bool in_triplet_figure(const std::vector<double>& onsets, double t, double beat) {
  const auto triplet_span = [beat](double ioi) {
    for (double span : {beat / 3.0, beat / 6.0})
      if (std::fabs(ioi - span) <= TRIPLET_IOI_TOLERANCE * span) return true;
    return false;
  };
  // The cluster t belongs to: the last onset at or before it.
  const auto at = std::upper_bound(onsets.begin(), onsets.end(), t + 1e-9);
  if (at == onsets.begin()) return false;
  const auto i = static_cast<std::ptrdiff_t>(at - onsets.begin()) - 1;
  const auto n = static_cast<std::ptrdiff_t>(onsets.size());
  const auto onset = [&](std::ptrdiff_t k) { return k == i ? t : onsets[static_cast<std::size_t>(k)]; };
  // Spans k-1 -> k that are a triplet's, for k from i - 1 to i + 2.
  const auto triplet_gap = [&](std::ptrdiff_t k) { return k >= 1 && k < n && triplet_span(onset(k) - onset(k - 1)); };
  return (triplet_gap(i - 1) && triplet_gap(i)) || (triplet_gap(i) && triplet_gap(i + 1)) ||
         (triplet_gap(i + 1) && triplet_gap(i + 2));
}

}  // namespace

Notes quantize(const Notes& notes, double bpm, const QuantizeSettings& settings) {
  if (bpm <= 0.0 || settings.strength <= 0.0 || notes.empty()) return notes;
  const double beat = 60.0 / bpm;
  const double step = beat / static_cast<double>(settings.division);
  const double limit = fit_tolerance(step);
  const double phase = settings.offset ? *settings.offset : align_offset(notes, bpm, settings.division);
  // On a binary grid, lines that are not on a beat's sixths are out of a
  // triplet figure's reach.
  const bool binary = settings.division % 3 != 0;
  std::vector<double> onsets;
  if (binary) {
    std::vector<double> starts;
    for (const Note& n : notes) starts.push_back(n.start());
    std::sort(starts.begin(), starts.end());
    for (double t : starts)
      if (onsets.empty() || t - onsets.back() > CHORD_SPREAD) onsets.push_back(t);
  }
  Notes out;
  out.reserve(notes.size());
  for (const Note& n : notes) {
    const double target = phase + round_half_even((n.start() - phase) / step) * step;
    double shift = target - n.start();
    const bool off_the_triplets = binary && detail::grid_residual(target, phase, beat / 6.0) > 1e-6;
    if (std::fabs(shift) > limit || (off_the_triplets && in_triplet_figure(onsets, n.start(), beat))) {
      out.push_back(n);
      continue;
    }
    shift *= settings.strength;
    out.push_back(n.with_times(std::max(0.0, n.start() + shift), std::max(0.0, n.end() + shift)));
  }
  return sorted_notes(out);
}

int detect_division(const Notes& notes, double bpm, double threshold, std::optional<double> phase) {
  if (notes.empty() || bpm <= 0.0) return 4;
  const std::vector<int>& divisions = grid_divisions();
  std::vector<double> phases;
  for (int d : divisions) phases.push_back(phase ? *phase : align_offset(notes, bpm, d));
  for (std::size_t i = 0; i < divisions.size(); ++i) {
    const double step = 60.0 / bpm / static_cast<double>(divisions[i]);
    double residuals = 0.0;
    for (const Note& n : notes) residuals += detail::grid_residual(n.start(), phases[i], step);
    if (residuals / static_cast<double>(notes.size()) < threshold) return divisions[i];
  }
  std::vector<double> excess;
  for (std::size_t i = 0; i < divisions.size(); ++i) {
    const double step = 60.0 / bpm / static_cast<double>(divisions[i]);
    const double tolerance = fit_tolerance(step);
    std::size_t fitting = 0;
    for (const Note& n : notes)
      if (detail::grid_residual(n.start(), phases[i], step) * step <= tolerance) ++fitting;
    // Onsets at random fit a line with probability 2 tolerance / step.
    const double chance = 2.0 * tolerance / step;
    const double share = static_cast<double>(fitting) / static_cast<double>(notes.size());
    excess.push_back((share - chance) / (1.0 - chance));
  }
  const double best = *std::max_element(excess.begin(), excess.end());
  if (best < MIN_DIVISION_FIT) return 4;  // the notes fit no grid
  for (std::size_t i = 0; i < divisions.size(); ++i)
    if (excess[i] >= best - DIVISION_MARGIN) return divisions[i];
  return 4;
}

Notes clip_at_next_onset(const Notes& notes, double gap) {
  Notes out = sorted_notes(notes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first later onset of another pitch (canonical order: ascending start).
    for (std::size_t j = i + 1; j < out.size() && out[j].start() < out[i].end(); ++j) {
      if (out[j].start() <= out[i].start() || out[j].pitch() == out[i].pitch()) continue;
      out[i] = out[i].with_end(std::max(out[j].start() - gap, out[i].start() + gap));
      break;
    }
  }
  return out;
}

Notes clip_same_pitch_overlaps(const Notes& notes, double gap) {
  Notes out = sorted_notes(notes);
  std::unordered_map<int, std::size_t> last;  // pitch -> position of its latest note
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto it = last.find(out[i].pitch());
    if (it != last.end()) {
      const Note& earlier = out[it->second];
      if (earlier.end() > out[i].start()) {
        out[it->second] = earlier.with_end(std::max(out[i].start() - gap, earlier.start() + gap));
      }
    }
    last[out[i].pitch()] = i;
  }
  return out;
}

}  // namespace morvelin
