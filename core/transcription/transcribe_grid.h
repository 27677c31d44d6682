// Private to core/transcription/ (its sources, tests and benchmarks only).
// Beat-grid fitting: the grid phase from the notes' onsets (align_offset),
// the number of grid lines per beat (detect_division), pulling notes onto the
// grid (quantize) and removing overlaps of one pitch (clip_same_pitch_overlaps).
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <vector>

#include "core/notes_model/notes.h"

namespace morvelin {

// Candidate grid lines per beat, coarsest first: quarters, eighths, eighth
// triplets, sixteenths, sixteenth triplets, thirty-seconds.
const std::vector<int>& grid_divisions();  // 1, 2, 3, 4, 6, 8

// Phase in [0, step) of the grid (step = 60 / bpm / division) that minimises
// the velocity-weighted distance of the onsets to their nearest lines; the
// first of 64 candidates wins ties. 0.0 without notes or for bpm <= 0.
double align_offset(const Notes& notes, double bpm, int division = 4);

// A note fits a grid line when its onset lies within this share of a grid
// step of it, and never farther than FIT_TOLERANCE_SECONDS: the jitter of a
// player and of the recogniser's onsets, well inside what the ear hears as
// "on the beat". Notes farther from every line are not moved.
constexpr double FIT_TOLERANCE_STEPS = 0.2;
constexpr double FIT_TOLERANCE_SECONDS = 0.035;

// Distance in seconds within which a note fits a line of a grid step.
double fit_tolerance(double step);

// Three onsets in a row a beat's third or sixth apart (within
// TRIPLET_IOI_TOLERANCE of that span) make a triplet figure: on a grid of
// halves, quarters or eighths of a beat, its notes are not pulled to a line
// the triplets do not share (a late-sung triplet lies nearer a sixteenth
// than its own place).
// Onsets closer than CHORD_SPREAD count as one (a chord, a strum).
constexpr double TRIPLET_IOI_TOLERANCE = 0.15;
constexpr double CHORD_SPREAD = 0.03;  // seconds

struct QuantizeSettings {
  int division = 4;
  double strength = 1.0;
  std::optional<double> offset;  // time of a grid line; align_offset when absent
};

// Moves each note's start (and end by the same shift) toward the nearest grid
// line, by `strength` of the way, when it fits that line (fit_tolerance);
// a note far from every line, or that belongs to a triplet figure the line
// is not part of, stays where it was played. Times stay >= 0. Canonical order. The input
// unchanged (not sorted) when bpm <= 0, strength <= 0 or there are no notes.
Notes quantize(const Notes& notes, double bpm, const QuantizeSettings& settings = {});

// The division the onsets fit. First the plain residual test: the coarsest
// division whose mean distance of the onsets to their nearest lines (in grid
// units, no velocity weighting) lies below `threshold`; on the right grid it
// approaches 0, on a wrong one 0.25. When none passes (a few onsets far off
// every line lift the mean of every division), the chance-corrected share:
// for each candidate the share of onsets that fit a line (fit_tolerance),
// above the share that onsets scattered at random would give; the coarsest
// division within DIVISION_MARGIN of the best wins. The grid goes through
// `phase` when given (the song's first beat), else through align_offset of
// the division. 4 when there are no notes, bpm <= 0, or no division fits
// better than MIN_DIVISION_FIT above chance.
constexpr double DIVISION_THRESHOLD = 0.12;
constexpr double DIVISION_MARGIN = 0.05;
constexpr double MIN_DIVISION_FIT = 0.3;
int detect_division(const Notes& notes, double bpm, double threshold = DIVISION_THRESHOLD,
                    std::optional<double> phase = std::nullopt);

// Ends an earlier note of a pitch at max(next start - gap, its start + gap)
// when the next note of that pitch starts before it ends. Canonical order.
Notes clip_same_pitch_overlaps(const Notes& notes, double gap = 0.001);

// Ends a note at max(next start - gap, its start + gap) when a note of any
// other pitch starts after it and before its end. Canonical order.
Notes clip_at_next_onset(const Notes& notes, double gap = 0.001);

namespace detail {
// Distance in grid units from t to the nearest line b + k x step, in [0, 0.5].
double grid_residual(double t, double phase, double step);
}  // namespace detail

}  // namespace morvelin
