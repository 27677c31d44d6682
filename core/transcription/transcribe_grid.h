// Private to core/transcription/ (its sources, tests and benchmarks only).
// Beat-grid fitting: the grid phase from the notes' onsets (align_offset),
// the number of grid lines per beat (detect_division), pulling notes onto the
// grid (quantize) and removing overlaps of one pitch (clip_same_pitch_overlaps).
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <vector>

#include "core/transcription/notes.h"

namespace morvelin {

// Candidate grid lines per beat, coarsest first: quarters, eighths, eighth
// triplets, sixteenths, sixteenth triplets, thirty-seconds.
const std::vector<int>& grid_divisions();  // 1, 2, 3, 4, 6, 8

// Phase in [0, step) of the grid (step = 60 / bpm / division) that minimises
// the velocity-weighted distance of the onsets to their nearest lines; the
// first of 64 candidates wins ties. 0.0 without notes or for bpm <= 0.
double align_offset(const Notes& notes, double bpm, int division = 4);

struct QuantizeSettings {
  int division = 4;
  double strength = 1.0;
  std::optional<double> offset;  // grid phase; align_offset when absent
  double max_shift_beats = 0.35;
};

// Moves each note's start (and end by the same shift) toward the nearest grid
// line, by `strength` of the way, unless the line lies more than
// max_shift_beats beats away; times stay >= 0. Canonical order. The input
// unchanged (not sorted) when bpm <= 0, strength <= 0 or there are no notes.
Notes quantize(const Notes& notes, double bpm, const QuantizeSettings& settings = {});

// The coarsest division whose mean onset residual (grid units) lies below
// threshold; 4 when none does, when there are no notes or bpm <= 0.
int detect_division(const Notes& notes, double bpm, double threshold = 0.12);

// Ends an earlier note of a pitch at max(next start - gap, its start + gap)
// when the next note of that pitch starts before it ends. Canonical order.
Notes clip_same_pitch_overlaps(const Notes& notes, double gap = 0.001);

namespace detail {
// Distance in grid units from t to the nearest line b + k x step, in [0, 0.5].
double grid_residual(double t, double phase, double step);
}  // namespace detail

}  // namespace morvelin
