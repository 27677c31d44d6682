// Private to core/transcription/ (its sources, tests and benchmarks only).
// Verification of notes against the stem's own spectrum: a score-informed
// NMF with one fixed harmonic template per pitch solves activations only
// inside the notes' spans; weak notes are dropped, onsets refined from the
// activation rise and velocities taken from the strengths.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/audio_types.h"
#include "core/notes_model/notes.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {

struct VerifySettings {
  int n_iter = 60;
  double keep_ratio = 0.15;
  bool refine_onset = true;
  double max_onset_shift = 0.15;  // seconds
  // A frame's magnitudes describe the sound around its centre, half a window
  // (93 ms) after its first sample. When set, a note is measured on the
  // frames centred inside it and a refined onset is the centre of the frame
  // where its activation first reaches half its maximum; when not set, on
  // the frames that begin inside it (which for a short note read mostly the
  // next one) and at the frame's first sample, and never later than the
  // note's own onset (a frame that begins there already holds the note).
  bool centred = false;
  // Per note, in the order of the notes given: nonzero for a note that is
  // never dropped, however weak (its velocity and onset are still set from
  // the audio). Empty: every note may be dropped.
  std::vector<char> never_drop;
};

// Verified notes in canonical order; the input unchanged (values and order)
// when the stem has fewer than two analysis frames or no note has a positive
// strength. `audio` is channel-major (one channel for mono).
Notes verify_with_audio(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                        const VerifySettings& settings = {});

namespace detail {

constexpr std::size_t VERIFY_N_FFT = 8192;
constexpr std::size_t VERIFY_HOP = 1024;

// Magnitudes of the real FFT of non-centred, symmetric-Hann windowed frames,
// stored bins x frames: result[k * frames + f]. A signal shorter than n_fft
// is zero-padded at its end.
struct Spectrogram {
  std::size_t bins = 0;
  std::size_t frames = 0;
  std::vector<double> values;
  double at(std::size_t k, std::size_t f) const { return values[k * frames + f]; }
};
Spectrogram stft_mag(const MonoReader& mono, std::size_t n_fft = VERIFY_N_FFT,
                     std::size_t hop = VERIFY_HOP);

// Frame count of stft_mag for a signal of `length` samples.
std::size_t stft_frame_count(std::size_t length, std::size_t n_fft = VERIFY_N_FFT,
                             std::size_t hop = VERIFY_HOP);

// Harmonic series of a pitch on the bins of an N_FFT-point spectrum: Gaussian
// bumps (sigma = width bins) of weight 1/h at h x f0 below Nyquist, normalised
// to sum 1 when positive.
std::vector<double> harmonic_template(int pitch, std::size_t n_bins, double sample_rate, int n_harmonics = 8,
                                      double width = 1.5);

// Frames a..b-1 a note spans (empty when b <= a).
struct Span {
  std::size_t a;
  std::size_t b;
};
Span note_span(const Note& note, double sample_rate, std::size_t frames);

// What the NMF leaves behind: per note its span, its strength and the
// activations of its pitch's row over its span.
struct Activations {
  std::vector<Span> spans;
  std::vector<double> strengths;
  std::vector<std::vector<double>> rows;  // per note, H over its span
};

// The NMF exploiting the mask and the narrow template bands (the fast path
// used by verify_with_audio). Needs at least two frames.
Activations solve_activations(const Notes& notes, const MonoReader& mono, double sample_rate,
                              int n_iter);

// Steps after the NMF: drop, onset refinement, velocity, canonical order.
// Returns the input unchanged when the peak strength is not positive.
Notes finish_verification(const Notes& notes, const Activations& activations, double sample_rate,
                          const VerifySettings& settings);

}  // namespace detail
}  // namespace morvelin
