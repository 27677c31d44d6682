#include "core/notes_model/basic_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <utility>

namespace morvelin::basic_pitch {

std::vector<float> pad_front(const std::vector<float>& mono, std::size_t padding) {
  std::vector<float> padded(padding + mono.size(), 0.0f);
  std::copy(mono.begin(), mono.end(), padded.begin() + static_cast<std::ptrdiff_t>(padding));
  return padded;
}

std::size_t window_count(std::size_t length, std::size_t hop) {
  if (hop == 0) throw std::invalid_argument("window hop must be positive");
  return (length + hop - 1) / hop;
}

void fill_window(const std::vector<float>& signal, std::size_t hop, std::size_t index, float* out) {
  const std::size_t start = index * hop;
  const std::size_t available = start < signal.size() ? std::min<std::size_t>(WINDOW_SAMPLES, signal.size() - start) : 0;
  if (available > 0) std::memcpy(out, signal.data() + start, available * sizeof(float));
  std::fill(out + available, out + WINDOW_SAMPLES, 0.0f);
}

Activations unwrap_output(const Activations& joined, std::size_t frames_per_window,
                          std::size_t original_length, int overlap_frames, std::size_t hop) {
  if (frames_per_window == 0 || joined.frames % frames_per_window != 0)
    throw std::invalid_argument("joined output is not a whole number of windows");
  if (hop == 0) throw std::invalid_argument("window hop must be positive");
  const std::size_t windows = joined.frames / frames_per_window;
  const std::size_t trim = static_cast<std::size_t>(std::max(0, overlap_frames / 2));
  const std::size_t kept_per_window = frames_per_window > 2 * trim ? frames_per_window - 2 * trim : 0;

  // The package computes the expected length in floating point and truncates.
  const double expected_windows = static_cast<double>(original_length) / static_cast<double>(hop);
  const double per_window = static_cast<double>(FRAMES_PER_WINDOW - overlap_frames);
  const std::size_t wanted = static_cast<std::size_t>(expected_windows * per_window);
  const std::size_t frames = std::min(wanted, windows * kept_per_window);

  Activations out(frames, joined.bins);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t window = f / kept_per_window;
    const std::size_t source = window * frames_per_window + trim + f % kept_per_window;
    std::memcpy(&out.data[f * out.bins], &joined.data[source * joined.bins], joined.bins * sizeof(float));
  }
  return out;
}

double frame_time(std::size_t frame) {
  // Same arithmetic as the package, in the same order, so times agree to the bit.
  const double window_shift =
      (static_cast<double>(FFT_HOP) / SAMPLE_RATE) *
          (FRAMES_PER_WINDOW - static_cast<double>(WINDOW_SAMPLES) / FFT_HOP) +
      ALIGNMENT_OFFSET_S;
  const double plain = static_cast<double>(frame * FFT_HOP) / SAMPLE_RATE;
  const double window_number = std::floor(static_cast<double>(frame) / FRAMES_PER_WINDOW);
  return plain - window_shift * window_number;
}

std::size_t frame_at_or_after(double t, std::size_t frames) {
  // frame_time grows by a hop per frame, less a small shift every window:
  // start from the plain estimate and walk to the exact frame.
  const double plain = t * SAMPLE_RATE / FFT_HOP;
  auto f = static_cast<std::size_t>(std::max(0.0, std::floor(plain)));
  f = std::min(f, frames);
  while (f > 0 && frame_time(f - 1) >= t) --f;
  while (f < frames && frame_time(f) < t) ++f;
  return f;
}

double onset_strength(const Activations& onset, int pitch, double t) {
  const int bin = pitch - MIDI_OFFSET;
  if (bin < 0 || static_cast<std::size_t>(bin) >= onset.bins || onset.frames == 0) return 0.0;
  const std::size_t f = frame_at_or_after(t, onset.frames);
  const std::size_t first = f >= ONSET_SEARCH_FRAMES ? f - ONSET_SEARCH_FRAMES : 0;
  const std::size_t last = std::min(onset.frames, f + ONSET_SEARCH_FRAMES + 1);
  double strongest = 0.0;
  for (std::size_t k = first; k < last; ++k)
    strongest = std::max(strongest, static_cast<double>(onset.at(k, static_cast<std::size_t>(bin))));
  return strongest;
}

std::vector<double> inferred_onsets(const Activations& note, const Activations& onset) {
  const std::size_t frames = note.frames;
  const std::size_t bins = note.bins;
  constexpr std::size_t N_DIFF = 2;

  // The smaller of the one- and two-frame rises, negatives and the first two
  // frames set to zero.
  std::vector<double> rise(frames * bins, 0.0);
  double max_rise = 0.0;
  for (std::size_t f = N_DIFF; f < frames; ++f) {
    for (std::size_t b = 0; b < bins; ++b) {
      const double now = note.at(f, b);
      const double d1 = now - static_cast<double>(note.at(f - 1, b));
      const double d2 = now - static_cast<double>(note.at(f - 2, b));
      const double d = std::max(0.0, std::min(d1, d2));
      rise[f * bins + b] = d;
      max_rise = std::max(max_rise, d);
    }
  }

  std::vector<double> combined(onset.data.begin(), onset.data.end());
  // Without any rise there is nothing to infer (the package would divide by
  // zero here and lose every onset).
  if (max_rise <= 0.0 || combined.empty()) return combined;
  const double max_onset = *std::max_element(onset.data.begin(), onset.data.end());
  for (std::size_t i = 0; i < combined.size(); ++i)
    combined[i] = std::max(combined[i], max_onset * rise[i] / max_rise);
  return combined;
}

namespace {

// Zeroes frames [from, to) of `bin` and its two neighbours.
void clear_note_energy(std::vector<float>& energy, std::size_t bins, std::size_t from, std::size_t to,
                       std::size_t bin) {
  for (std::size_t f = from; f < to; ++f) {
    float* row = &energy[f * bins];
    row[bin] = 0.0f;
    if (bin + 1 < bins) row[bin + 1] = 0.0f;
    if (bin > 0) row[bin - 1] = 0.0f;
  }
}

double mean_activation(const Activations& note, std::size_t from, std::size_t to, std::size_t bin) {
  double sum = 0.0;
  for (std::size_t f = from; f < to; ++f) sum += note.at(f, bin);
  return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

// Largest remaining energy first, then the first position in row-major order,
// which is how an arg-max over the whole matrix would pick it.
struct Candidate {
  float value;
  std::size_t index;
};
struct CandidateOrder {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.value != b.value) return a.value < b.value;
    return a.index > b.index;
  }
};

}  // namespace

std::vector<NoteEvent> decode_notes(const Activations& note, const Activations& onset,
                                    const DecodeOptions& options) {
  if (note.frames != onset.frames || note.bins != onset.bins)
    throw std::invalid_argument("note and onset activations differ in shape");
  std::vector<NoteEvent> events;
  const std::size_t frames = note.frames;
  const std::size_t bins = note.bins;
  if (frames == 0 || bins == 0) return events;

  const double frame_threshold = options.frame_threshold;
  const int tolerance = options.energy_tolerance;
  const std::size_t min_len = static_cast<std::size_t>(std::max(0, options.min_note_frames));

  std::vector<double> onsets =
      options.infer_onsets ? inferred_onsets(note, onset) : std::vector<double>(onset.data.begin(), onset.data.end());

  // Onset peaks: strict local maxima along time that reach the threshold.
  // The first and last frames never count.
  std::vector<std::pair<std::size_t, std::size_t>> peaks;  // (frame, bin)
  for (std::size_t f = 1; f + 1 < frames; ++f) {
    for (std::size_t b = 0; b < bins; ++b) {
      const double v = onsets[f * bins + b];
      if (v > onsets[(f - 1) * bins + b] && v > onsets[(f + 1) * bins + b] && v >= options.onset_threshold)
        peaks.emplace_back(f, b);
    }
  }

  std::vector<float> remaining(note.data);
  auto make_event = [&](std::size_t start, std::size_t end, std::size_t bin) {
    NoteEvent e;
    e.start_frame = start;
    e.end_frame = end;
    e.start_s = frame_time(start);
    e.end_s = frame_time(end);
    e.pitch = static_cast<int>(bin) + MIDI_OFFSET;
    e.amplitude = mean_activation(note, start, end, bin);
    return e;
  };

  // Onset-driven notes, latest onset first.
  for (auto it = peaks.rbegin(); it != peaks.rend(); ++it) {
    const std::size_t start = it->first;
    const std::size_t bin = it->second;
    if (start + 1 >= frames) continue;
    // Walk forward until `tolerance` frames in a row fall below the
    // threshold, then step back over them.
    std::size_t i = start + 1;
    int below = 0;
    while (i + 1 < frames && below < tolerance) {
      if (static_cast<double>(remaining[i * bins + bin]) < frame_threshold) ++below; else below = 0;
      ++i;
    }
    i -= static_cast<std::size_t>(below);
    if (i - start <= min_len) continue;
    clear_note_energy(remaining, bins, start, i, bin);
    events.push_back(make_event(start, i, bin));
  }

  if (!options.melodia_trick) return events;

  // Melodia trick: grow notes around the strongest energy no onset
  // explained. Energy only ever drops to zero, so a heap of the cells above
  // the threshold with stale entries skipped yields the same sequence of
  // arg-maxima as rescanning the matrix each time.
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> heap;
  for (std::size_t i = 0; i < remaining.size(); ++i)
    if (static_cast<double>(remaining[i]) > frame_threshold) heap.push({remaining[i], i});

  auto visit = [&](std::size_t f, std::size_t bin, int& below) {
    if (static_cast<double>(remaining[f * bins + bin]) < frame_threshold) ++below; else below = 0;
    clear_note_energy(remaining, bins, f, f + 1, bin);
  };

  while (!heap.empty()) {
    const Candidate top = heap.top();
    heap.pop();
    if (remaining[top.index] != top.value) continue;  // cleared since it was queued
    const std::size_t mid = top.index / bins;
    const std::size_t bin = top.index % bins;
    remaining[top.index] = 0.0f;

    std::size_t i = mid + 1;
    int below = 0;
    while (i + 1 < frames && below < tolerance) {
      visit(i, bin, below);
      ++i;
    }
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(i) - 1 - below;

    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(mid) - 1;
    below = 0;
    while (j > 0 && below < tolerance) {
      visit(static_cast<std::size_t>(j), bin, below);
      --j;
    }
    const std::ptrdiff_t start = j + 1 + below;

    if (end - start <= static_cast<std::ptrdiff_t>(min_len)) continue;
    events.push_back(make_event(static_cast<std::size_t>(start), static_cast<std::size_t>(end), bin));
  }
  return events;
}

}  // namespace morvelin::basic_pitch
