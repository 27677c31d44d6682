// Private to core/transcription/ (its sources, tests and benchmarks only).
// Rules for a bass stem's notes: a recognised note that is an upper harmonic
// of the string actually played goes down to that string's pitch (read with
// the frequency resolution low pitches need), pieces of one held note that
// the recogniser split are joined, and strikes of a string played again that
// it missed get their notes.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/audio_types.h"
#include "core/notes_model/notes.h"

namespace morvelin {

// A low bass note (E1 is 41 Hz, C1 33 Hz) is often recognised as one of its
// upper harmonics: the recogniser hears its 2nd to 6th harmonic (an octave,
// an octave and a fifth, two octaves, two octaves and a major third, two
// octaves and a fifth up) louder than its weak fundamental. Such a note
// really is the lower pitch q when q's 2nd and 3rd harmonics that are not
// harmonics of the note all sound: each within FUNDAMENTAL_MAX_DROP_DB of the
// loudest of the note's first three harmonics. A note played at its own
// pitch leaves those frequencies empty. q's fundamental is no evidence
// either way: a low string's can lie 20 dB under its 2nd harmonic.
// The spectrum is one FUNDAMENTAL_N_FFT-point Hann window (186 ms at
// 44.1 kHz, 5.4 Hz between bins: low harmonics 33 Hz apart stay apart) that
// begins FUNDAMENTAL_DELAY after the note's onset; a level is the largest
// magnitude within 60 cents of the frequency.
constexpr std::size_t FUNDAMENTAL_N_FFT = 8192;
constexpr double FUNDAMENTAL_DELAY = 0.01;  // seconds
constexpr double FUNDAMENTAL_MAX_DROP_DB = 12.0;

// Each note goes down to the lowest pitch q (not below `lowest`) of which it
// is the 2nd..6th harmonic and whose harmonics sound as above, unless a note
// of q that began more than FUNDAMENTAL_SAME_ONSET earlier still sounds and
// q's band level shows no new attack there (a rise as drop_precursors looks
// for): then those harmonics are that string ringing on. Then notes of
// one pitch that begin within FUNDAMENTAL_SAME_ONSET of each other and
// overlap become one (earliest start, latest end, loudest velocity): a note
// and its harmonics recognised together are one struck string. Canonical
// order.
constexpr double FUNDAMENTAL_SAME_ONSET = 0.05;  // seconds
Notes move_to_fundamentals(const Notes& notes, const ChannelMajor& audio, double sample_rate, int lowest);

// The recogniser often splits one held bass note into pieces of its pitch
// that follow each other with no gap: its onset fires again a few tens of
// milliseconds into the note. A note whose previous onset is a note of its
// own pitch that ends at most SPLIT_MAX_GAP before it and began less than
// `spacing` before it is a piece of that note, which then lasts to the
// piece's end (and takes the louder velocity). A player repeats a pitch at
// most every sixteenth or so: split_spacing gives three quarters of a
// sixteenth at the tempo, at most SPLIT_MAX_SPACING (that alone when the
// tempo is unknown). Canonical order.
constexpr double SPLIT_MAX_SPACING = 0.1;  // seconds
constexpr double SPLIT_SIXTEENTH_SHARE = 0.75;
constexpr double SPLIT_MAX_GAP = 0.03;  // seconds
double split_spacing(double bpm);
Notes merge_split_notes(const Notes& notes, double spacing);

// The recogniser misses some strikes of a string struck again and again (a
// run of eighths on one pitch): the strike before has a note, the next one
// none. A strike shows as a sudden rise of the pitch's band level, by at
// least RESTRIKE_FILL_RISE_DB within AttackSearch::rise_frames analysis frames, up to a
// level at most RESTRIKE_FILL_BELOW_DB under the peak of the note's own attack.
// After each note (from `spacing` after its onset to RESTRIKE_FILL_BEFORE_NEXT
// before the next onset) the steepest such rise is a strike of its string:
// a note begins there (at the middle of the rise; ending where the note
// before ends if that is later, else at the next onset or one note's length
// on, whichever comes first), at the lower string whose harmonics sound as
// move_to_fundamentals hears them, with the velocity of the note before,
// which ends there if it sounds on. Added notes are searched on in turn; no
// note is added within FUNDAMENTAL_SAME_ONSET of a note of its pitch.
// Canonical order.
constexpr double RESTRIKE_FILL_RISE_DB = 15.0;
constexpr double RESTRIKE_FILL_BELOW_DB = 10.0;
constexpr double RESTRIKE_FILL_BEFORE_NEXT = 0.03;  // seconds
Notes fill_restrikes(const Notes& notes, const ChannelMajor& audio, double sample_rate, int lowest, double spacing);

namespace detail {

// Levels in dB (the largest magnitude within 60 cents of each frequency, in
// one FUNDAMENTAL_N_FFT-point Hann window of the mono signal beginning at
// `start` seconds; -240 dB for silence or a frequency at or above Nyquist).
std::vector<double> window_levels_db(const ChannelMajor& audio, double sample_rate, double start,
                                     const std::vector<double>& frequencies);

}  // namespace detail
}  // namespace morvelin
