// Private to core/transcription/ (its sources, tests and benchmarks only).
// The clean-up chain that turns raw recognised notes into plausible ones
// (postprocess), and repeat merging by attack for piano: a later note of a
// still-ringing pitch is kept as a new strike only when the energy at the
// pitch's fundamental and second harmonic really rises at its onset.
// Thread-safety: pure functions; any thread.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/audio_types.h"
#include "core/transcription/notes.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {

// Stems whose repeats are merged by attack rather than by velocity.
const std::set<std::string>& attack_merge_stems();  // {"piano"}

constexpr double DEFAULT_RISE_DB = 3.5;  // geometric mean of the flat 2..6 dB range
constexpr double DEFAULT_RING = 1.5;     // seconds; geometric mean of 0.4..6 s

// Settings of postprocess, with the chain's defaults.
// Sees the notes after each named step of a pipeline ("range", "quiet",
// "short", "ghosts", "repeats", ...), for measuring what each rule does.
using NoteTrace = std::function<void(const std::string& step, const Notes& notes)>;

struct PostprocessSettings {
  NoteTrace trace;  // none: nothing is reported
  double velocity_ratio = DEFAULT_GHOST_VELOCITY_RATIO;
  double max_gap = DEFAULT_MERGE_MAX_GAP;
  double restrike_ratio = DEFAULT_RESTRIKE_RATIO;
  double min_duration = DEFAULT_MIN_DURATION;
  int min_velocity = DEFAULT_MIN_VELOCITY;
};

// Range gate, quiet drop, short drop, octave-ghost removal, then repeat
// merging: by attack when audio is given with a non-zero rate and the stem is
// in attack_merge_stems(), by velocity otherwise. Canonical order.
// `audio` (channel-major, a one-channel array for mono) may be null.
Notes postprocess(const Notes& notes, const std::string& stem, const ChannelMajor* audio = nullptr,
                  double sample_rate = 0.0, const PostprocessSettings& settings = {});

// Merges a note into the previous note of its pitch (ending at most `ring`
// seconds before it) unless the band energy of the pitch rises by at least
// rise_db at its onset; a new strike cuts a still-sounding previous note.
// Canonical order. The audio is analysed only when some pitch recurs.
Notes merge_repeats_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                              double rise_db = DEFAULT_RISE_DB, double ring = DEFAULT_RING);

namespace detail {

constexpr std::size_t ATTACK_N_FFT = 2048;
constexpr std::size_t ATTACK_HOP = 256;

// Half-open FFT bin range [lo, hi) around one harmonic.
struct Band {
  std::size_t lo;
  std::size_t hi;
};

// Bands (fundamental, then second harmonic) of a pitch at a rate, each 60
// cents either side of the harmonic; harmonics at or above Nyquist have none.
std::vector<Band> pitch_bands(int pitch, double sample_rate);

// Per pitch, one value per centred frame (hop 256): the sum over the pitch's
// bands of the largest magnitude inside the band.
std::map<int, std::vector<double>> pitch_band_energy(const MonoReader& mono, double sample_rate,
                                                     const std::vector<int>& pitches);

// Rise of an envelope around the frame of `start`, in dB; +inf when fewer
// than two frames surround it.
double onset_rise_db(const std::vector<double>& envelope, double sample_rate, double start,
                     double look_back = 0.035, double look_ahead = 0.025);

}  // namespace detail
}  // namespace morvelin
