// Private to core/transcription/ (its sources, tests and benchmarks only).
// The clean-up steps that judge notes by the sound of their pitch: octave
// ghosts heard, repeats merged by attack (a later note of a still-ringing
// pitch is kept as a new strike only when the energy at the pitch's
// fundamental and second harmonic really rises at its onset), onsets moved
// to their attacks or back to a slow rise, precursors dropped, ends cut at
// the release; and the pitch band analysis they share.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/audio_types.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/notes.h"
#include "core/transcription/stem_recipe.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {

// The steps' values and what each answers to are in stem_recipe.h.

// remove_octave_ghosts (at step.velocity_ratio), except that a ghost above
// its strong note stays when the audio holds it. An octave struck together
// with its strong note (onsets within step.together) stays when
// harmonic_peak_db >= step.peak_db or the mean of harmonic_peaks_db at the
// upper note's first two harmonics >= step.series_db, or, without
// step.ringing_peaks, when it lasts at least step.held_share of the strong
// note; one that begins later only with step.ringing_peaks and
// harmonic_peak_db >= step.peak_db. With step.heard_onset and `onsets` (the
// recogniser's onset output for the audio), an upper note whose
// basic_pitch::onset_strength reaches step.heard_onset stays too, and, with
// step.struck_passage, one in a struck passage whose onset strength reaches
// step.struck_onset and stands step.struck_margin above the lower note's at
// the upper note's start. Canonical order.
Notes remove_octave_ghosts_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                                 const GhostStep& step = {}, const basic_pitch::Activations* onsets = nullptr);

// remove_octave_ghosts (at step.velocity_ratio), except that the octave of a
// power chord stays: a low note struck with its fifth and its octave (onsets
// within step.power_chord_together of the low note) and with nothing else
// between the low note and the octave. Canonical order.
Notes remove_octave_ghosts_but_power_chords(const Notes& notes, const GhostStep& step = {});

// merge_repeats (at step.max_gap and step.restrike_ratio), except that a
// later note whose onset raises the pitch's band energy by at least
// step.restrike_rise_db (onset_rise_db) is a restrike and stays. Canonical
// order. The audio is analysed only for pitches that recur within max_gap of
// an earlier note's end.
Notes merge_repeats_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                          const RepeatStep& step = {});

// Merges a note into the previous note of its pitch (ending at most
// step.ring seconds before it) unless the band energy of the pitch rises by
// at least step.rise_db at its onset (onset_rise_db), or by
// step.fading_rise_db when given and the pitch faded since its last strike
// (fall_since_strike_db >= step.struck_decay_db) and rises steeply
// (steepest_rise_db >= step.struck_attack_db), or, with step.heard_onset and
// `onsets` (the recogniser's onset output for the audio), unless its
// basic_pitch::onset_strength reaches step.heard_onset, or, with
// step.struck_passage, unless it lies in a struck passage, its onset
// strength reaches step.struck_onset and a note of another pitch begins
// within step.chord_together of it with an onset strength of at least
// step.chord_onset, or, with step.several_voices, unless it is
// struck_in_chord and the pitch faded since its last strike
// (fall_since_strike_db >= step.struck_decay_db); a new strike cuts a
// still-sounding previous note.
// Canonical order. The audio is analysed only when some pitch recurs.
Notes merge_repeats_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                              const RepeatStep& step = {}, const basic_pitch::Activations* onsets = nullptr);

// Per note of `notes` (in their order), whether it is struck in a chord of
// several voices: at least voices.partners notes of other pitches begin
// within voices.together seconds of it, and it and each of those partners
// have a velocity of at least voices.loudness times the stem's loud
// velocity, the voices.percentile of the notes' velocities (the sorted
// velocity at floor(percentile * (count - 1))).
std::vector<char> struck_in_chord(const Notes& notes, const SeveralVoices& voices);

// A recognised note lasts as long as its pitch can be heard, through the
// release after the key or string was let go (and any room tail), so its end
// comes late. Ends each note where the release begins: at the first frame
// (from step.min_length after the onset) from which the pitch's band energy
// falls by at least step.drop_db within step.span seconds and stays below
// that level up to the note's end, the end being the frame within that span
// where half the fall is reached. A note without such a fall keeps its end;
// no note gets longer, no start moves. Canonical order.
Notes trim_release_tails(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                         const ReleaseStep& step = {});

// A note's onset moves to the steepest rise of its pitch's band energy (over
// search.rise_frames analysis frames, at least search.min_rise_db) within
// search.look_back before to search.look_ahead after it; never to before
// search.after_previous after the onset of an earlier note, unless that note
// lies on one of its harmonics 2 to 6. Outside chords mode, a rise whose
// growth lies on the pitch of the earlier note that bounds the search (one of
// another pitch) is passed over: in the band (of the pitch's two) where the
// magnitude grows most from the first frame of the rise to its last, the bin
// of the largest growth (placed between its neighbours by a parabola) lies
// within search.on_previous_cents of the earlier note's harmonic, and that
// harmonic lies at least a bin from the note's own (closer, as low in a bass
// line, the frames cannot tell the two apart). Ends stay (at least 30 ms
// after the new onset). With `chords`, for stems that strike several strings
// at once, only an earlier onset of the same pitch bounds the search (the
// other notes of a chord begin with it) and no rise is passed over for lying
// on another note's pitch. Canonical order.
Notes refine_onsets_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate, bool chords = false,
                              const AttackSearch& search = {});

// A plucked or struck string makes its pitch heard from its attack on, yet
// the recogniser often opens a bass note with a short piece of the same
// pitch before it (the attack's noise, the string touched): a note whose
// very next onset is a note of its pitch, within step.max_gap of its end. It
// is a precursor and goes when the audio shows no attack around its own
// onset while the next note has one (a steepest rise of at least
// step.search.min_rise_db, searched as refine_onsets_by_attack does, without
// its bound). Canonical order.
Notes drop_precursors(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                      const PrecursorStep& step = {});

// A note's onset moves back to where the rise of its pitch's band began:
// from the onset frame back (at most step.look_back seconds, never into an
// earlier note of its pitch) while the level keeps falling, bumps of up to
// step.walk_tolerance_db allowed, to the trough; when the level rises from
// there to the onset by at least step.min_db, the new onset is the first
// frame after the trough that is step.fraction of the way up (in
// amplitude). No note moves later and no end moves. With
// step.struck_passage and `onsets`, notes in a struck passage stay.
// Canonical order.
Notes move_onsets_to_rise(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                          const RiseStep& step = {}, const basic_pitch::Activations* onsets = nullptr);

// A note whose level over the step.span seconds before its onset rose by
// less than step.rise_db, within step.reach of a beat after a beat line of
// the song's grid, moves back to that line. A note with an attack at its
// onset, one farther from the line, one whose line lies before the grid's
// first beat or inside an earlier note of its pitch, and one that would pass
// a note beginning in between (more than step.together after the line) that
// stays, stay where they are: a line or an arpeggio keeps its order. With
// step.struck_passage and `onsets`, notes in a struck passage stay too. Ends
// stay. Canonical order. Before quantisation.
Notes late_onsets_to_beats(const Notes& notes, const ChannelMajor& audio, double sample_rate, double bpm,
                           double first_beat, const LateStep& step = {},
                           const basic_pitch::Activations* onsets = nullptr);

// A stem's leak: the separation leaves a share of the other parts in each
// stem, well below their level in the mix. A note whose pitch's band
// (fundamental and second harmonic, as pitch_band_energy) in the stem peaks,
// over the first `span` seconds of the note (at most its length), more than
// `below_db` below the mix's band at that pitch over the same frames is
// dropped; a note where the mix's band is empty stays. `mix` is the sum of
// the stems, at the stem's rate. Input order.
Notes drop_leaked_notes(const Notes& notes, const ChannelMajor& stem, const ChannelMajor& mix, double sample_rate,
                        double below_db, double span);

namespace detail {

// basic_pitch::onset_strength of each note at its pitch and start, in the notes' order.
std::vector<double> onset_strengths(const Notes& notes, const basic_pitch::Activations& onsets);

// Whether each note of `ordered` (canonical order; `strength` its
// onset_strengths) lies in a struck passage: at least passage.share of the
// notes that begin within passage.span seconds of it, itself included, have
// a strength of at least passage.sure_onset, and those notes begin at least
// passage.moments times, each more than passage.together after the one
// before.
std::vector<char> in_struck_passage(const Notes& ordered, const std::vector<double>& strength,
                                    const StruckPassage& passage);

constexpr std::size_t ATTACK_N_FFT = 2048;
constexpr std::size_t ATTACK_HOP = 256;

// Half-open FFT bin range [lo, hi) around one harmonic.
struct Band {
  std::size_t lo;
  std::size_t hi;
};

// The bins of an n_bins-bin spectrum (bins `spacing` Hz apart) within 60
// cents either side of `frequency`: floor of the lower edge to one past the
// ceiling of the upper, clipped to the spectrum; empty (hi == lo) when none.
Band band_around(double frequency, double spacing, std::size_t n_bins);

// Bands (fundamental, then second harmonic) of a pitch at a rate, each 60
// cents either side of the harmonic; harmonics at or above Nyquist have none.
std::vector<Band> pitch_bands(int pitch, double sample_rate);

// Per pitch, one value per centred frame (hop 256): the sum over the pitch's
// bands of the largest magnitude inside the band. Inside a BandEnergyScope
// of the same audio the envelopes come from the scope's store.
std::map<int, std::vector<double>> pitch_band_energy(const MonoReader& mono, double sample_rate,
                                                     const std::vector<int>& pitches);

// Frames [first, last) of the centred frames (hop 256).
using FrameSpan = std::pair<std::int64_t, std::int64_t>;

// pitch_band_energy with values only inside `spans` (0 elsewhere), each the
// same bits as a whole pass gives: for asks about a few moments of a long
// signal. Never served from a BandEnergyScope.
std::map<int, std::vector<double>> pitch_band_energy_in(const MonoReader& mono, double sample_rate,
                                                        const std::vector<int>& pitches,
                                                        const std::vector<FrameSpan>& spans);

// While it lives, pitch_band_energy over `audio` (at `sample_rate`, on this
// thread) computes the envelopes of every piano pitch in one pass over the
// signal on first use and serves later asks from them: the steps of one
// stem's pipeline each ask for the bands of the same audio, and the pass
// (a 2048-point transform every 256 samples) is what costs. The values are
// those of a pass of their own, bit for bit. `audio` must outlive the scope
// and stay unchanged; scopes nest.
class BandEnergyScope {
 public:
  BandEnergyScope(const ChannelMajor& audio, double sample_rate);
  ~BandEnergyScope();
  BandEnergyScope(const BandEnergyScope&) = delete;
  BandEnergyScope& operator=(const BandEnergyScope&) = delete;

  struct Store;

 private:
  std::unique_ptr<Store> store_;
  BandEnergyScope* outer_;
};

// Level in dB by which harmonic h of f0 stands above the mean dB level of
// harmonics h - 1 and h + 1: each the largest magnitude within 60 cents over
// the centred frames (ATTACK_N_FFT, ATTACK_HOP) from `start` for `span`
// seconds. -inf when harmonic h + 1 lies at or above Nyquist.
double harmonic_peak_db(const MonoReader& mono, double sample_rate, double f0, int h, double start,
                        double span = GhostStep{}.peak_span);

// harmonic_peak_db for several harmonics at once (one analysis), in their order.
std::vector<double> harmonic_peaks_db(const MonoReader& mono, double sample_rate, double f0,
                                      const std::vector<int>& harmonics, double start,
                                      double span = GhostStep{}.peak_span);

// Rise of an envelope around the frame of `start`, in dB; +inf when fewer
// than two frames surround it.
double onset_rise_db(const std::vector<double>& envelope, double sample_rate, double start,
                     double look_back = 0.035, double look_ahead = 0.025);

// Fall in dB of a band envelope from its peak within peak_span seconds after
// `strike` to its lowest level in the look_back before `later` (where
// onset_rise_db measures from); 0 when `later` is not after that span.
double fall_since_strike_db(const std::vector<double>& envelope, double sample_rate, double strike, double later,
                            double look_back = 0.035, double peak_span = RepeatStep{}.struck_peak_span);

// Steepest rise in dB of a band envelope over rise_frames frames that begin
// from look_back before to look_ahead after `start`; -inf when the envelope
// is too short.
double steepest_rise_db(const std::vector<double>& envelope, double sample_rate, double start,
                        double look_back = 0.035, double look_ahead = 0.025,
                        int rise_frames = AttackSearch{}.rise_frames);

}  // namespace detail
}  // namespace morvelin
