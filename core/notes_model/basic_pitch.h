// The Basic Pitch (ICASSP 2022) model's own routines around the network:
// cutting 22.05 kHz mono audio into model windows, joining the windowed
// outputs back into one activation matrix per output, and decoding note
// events from the note and onset activations. They behave like the model's
// reference package (onset peaks, energy tolerance, melodia trick, amplitude,
// frame times), so the same activations give the same notes.
// Thread-safety: pure functions over their arguments; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace morvelin::basic_pitch {

// Model facts.
constexpr int SAMPLE_RATE = 22050;   // mono input rate
constexpr int FFT_HOP = 256;         // samples per model frame
constexpr int FRAMES_PER_SECOND = SAMPLE_RATE / FFT_HOP;  // 86, truncated as the package does
constexpr int WINDOW_SECONDS = 2;
constexpr int FRAMES_PER_WINDOW = FRAMES_PER_SECOND * WINDOW_SECONDS;    // 172
constexpr int WINDOW_SAMPLES = SAMPLE_RATE * WINDOW_SECONDS - FFT_HOP;    // 43844
constexpr int NOTE_BINS = 88;        // note and onset outputs: MIDI 21..108
constexpr int CONTOUR_BINS = 264;    // three bins per semitone
constexpr int MIDI_OFFSET = 21;      // MIDI pitch of bin 0

// Windowing used for inference.
constexpr int OVERLAP_FRAMES = 30;
constexpr int OVERLAP_SAMPLES = OVERLAP_FRAMES * FFT_HOP;        // 7680
constexpr int WINDOW_HOP = WINDOW_SAMPLES - OVERLAP_SAMPLES;      // 36164
constexpr int LEFT_PADDING = OVERLAP_SAMPLES / 2;                 // 3840

// Decoding.
constexpr int ENERGY_TOLERANCE = 11;  // frames below threshold that end a note
// Added to each window's time shift by the package so its notes line up.
constexpr double ALIGNMENT_OFFSET_S = 0.0018;

// A frames x bins activation matrix, row-major (data[frame * bins + bin]).
struct Activations {
  std::size_t frames = 0;
  std::size_t bins = 0;
  std::vector<float> data;

  Activations() = default;
  Activations(std::size_t frames_, std::size_t bins_)
      : frames(frames_), bins(bins_), data(frames_ * bins_, 0.0f) {}
  float at(std::size_t frame, std::size_t bin) const { return data[frame * bins + bin]; }
  float& at(std::size_t frame, std::size_t bin) { return data[frame * bins + bin]; }
};

// --- Framing ---------------------------------------------------------------

// `mono` with `padding` zero samples in front.
std::vector<float> pad_front(const std::vector<float>& mono, std::size_t padding);

// Windows start at 0, hop, 2*hop, ... while the start lies inside the signal,
// so a signal of n samples gives ceil(n / hop) windows (none when empty).
std::size_t window_count(std::size_t length, std::size_t hop);

// Copies window `index` (WINDOW_SAMPLES samples from index * hop) into
// `out`, zero-filling past the end of the signal.
void fill_window(const std::vector<float>& signal, std::size_t hop, std::size_t index, float* out);

// --- Unwrapping ------------------------------------------------------------

// `joined` holds the windows' outputs end to end (window w owns frames
// [w * frames_per_window, (w + 1) * frames_per_window)). Drops half the
// overlap at both ends of every window, joins the rest and keeps the frames
// that cover `original_length` samples (before padding):
// floor(original_length / hop * (frames_per_window - overlap_frames)).
Activations unwrap_output(const Activations& joined, std::size_t frames_per_window,
                          std::size_t original_length, int overlap_frames, std::size_t hop);

// --- Note decoding ---------------------------------------------------------

struct DecodeOptions {
  double onset_threshold = 0.5;  // onset peaks at least this high start notes
  double frame_threshold = 0.3;  // note activation that keeps a note sounding
  int min_note_frames = 11;      // a note must be longer than this (strictly)
  bool infer_onsets = true;      // rises of the note activation count as onsets too
  bool melodia_trick = true;     // second pass over energy no onset explained
  int energy_tolerance = ENERGY_TOLERANCE;
};

// One decoded note, in the decoder's own order.
struct NoteEvent {
  double start_s = 0.0;
  double end_s = 0.0;
  int pitch = 0;             // MIDI
  double amplitude = 0.0;    // mean note activation over the note, 0..1
  std::size_t start_frame = 0;
  std::size_t end_frame = 0;  // exclusive
};

// Time in seconds of frame `frame` of an unwrapped output. Each window of
// 172 frames shifts later frames back a little, the package's alignment rule
// (it counts 172-frame windows although unwrapped windows hold 142 frames).
double frame_time(std::size_t frame);

// The first of `frames` frames whose time (frame_time) is at or after t;
// `frames` when none is.
std::size_t frame_at_or_after(double t, std::size_t frames);

// Frames on each side of a note's first frame where onset_strength looks:
// the decoder starts a note up to a frame or two off its onset peak.
constexpr std::size_t ONSET_SEARCH_FRAMES = 2;

// The strongest onset activation (frames x NOTE_BINS, unwrapped) at MIDI
// `pitch` within ONSET_SEARCH_FRAMES frames of the first frame at or after
// time t; 0 for a pitch outside the bins or an empty matrix.
double onset_strength(const Activations& onset, int pitch, double t);

// Decodes notes from the unwrapped note and onset activations (both
// frames x NOTE_BINS). Onset-driven notes come first, from the latest onset
// to the earliest (highest bin first within a frame), then the notes the
// melodia trick finds, in the order it finds them. Throws
// std::invalid_argument when the two matrices differ in shape.
std::vector<NoteEvent> decode_notes(const Activations& note, const Activations& onset,
                                    const DecodeOptions& options = {});

// The onset activation combined with onsets inferred from rises of the note
// activation (element-wise maximum). Exposed for tests.
std::vector<double> inferred_onsets(const Activations& note, const Activations& onset);

}  // namespace morvelin::basic_pitch
