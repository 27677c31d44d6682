// Private to core/transcription/ (its sources, tests and benchmarks only).
// The clean-up steps that judge notes by the sound of their pitch: octave
// ghosts heard, repeats merged by attack (a later note of a still-ringing
// pitch is kept as a new strike only when the energy at the pitch's
// fundamental and second harmonic really rises at its onset), onsets moved
// to their attacks or back to a slow rise, precursors dropped, ends cut at
// the release; and the pitch band analysis they share.
// Thread-safety: pure functions; any thread.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/base/audio_types.h"
#include "core/transcription/notes.h"
#include "core/transcription/stem_recipe.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {

// A note an octave (or two, three) above a stronger one is played, not a
// ghost, when the lower note's harmonic at its pitch stands this far above
// the mean level of the neighbouring harmonics: one string's harmonics fall
// off smoothly, a second string at the octave makes a peak.
constexpr double OCTAVE_PEAK_DB = 9.0;
constexpr double OCTAVE_PEAK_SPAN = 0.15;  // seconds from the onset that are looked at
// A key struck together with the lower note of its octave (onsets within
// OCTAVE_TOGETHER seconds) adds its fundamental and its second harmonic to
// the lower note's series: it is played when those two harmonics stand on
// average OCTAVE_SERIES_DB above their neighbours. A ghost that begins while
// the lower note rings is its harmonic heard again and needs the single
// OCTAVE_PEAK_DB peak.
constexpr double OCTAVE_TOGETHER = 0.05;
constexpr double OCTAVE_SERIES_DB = 6.0;
// Without ringing peaks (a held sound), an octave that begins together with
// its lower note and lasts at least HELD_OCTAVE_SHARE of it stays as well:
// an organ's registers and a pad's layers double a held chord at the octave
// above or below the keys played, and the sound alone cannot say which
// octave was played, so both are kept rather than the played one lost.
constexpr double HELD_OCTAVE_SHARE = 0.8;

// The octave of a power chord: a low note struck with its fifth and its
// octave (onsets within POWER_CHORD_TOGETHER of the low note) and with
// nothing else between the low note and the octave.
constexpr double POWER_CHORD_TOGETHER = 0.05;

// remove_octave_ghosts, except that a ghost above its strong note stays when
// the audio holds it. An octave struck together with its strong note stays
// when harmonic_peak_db >= OCTAVE_PEAK_DB or the mean of harmonic_peaks_db at
// the upper note's first two harmonics >= OCTAVE_SERIES_DB, or, without
// ringing_peaks, when it lasts at least HELD_OCTAVE_SHARE of the strong
// note; one that begins later only with ringing_peaks and harmonic_peak_db
// >= OCTAVE_PEAK_DB. Canonical order.
Notes remove_octave_ghosts_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                                 double velocity_ratio = DEFAULT_GHOST_VELOCITY_RATIO, bool ringing_peaks = true);

// remove_octave_ghosts, except that the octave of a power chord (see
// POWER_CHORD_TOGETHER) stays. Canonical order.
Notes remove_octave_ghosts_but_power_chords(const Notes& notes, double velocity_ratio = DEFAULT_GHOST_VELOCITY_RATIO);

// merge_repeats, except that a later note whose onset raises the pitch's band
// energy by at least rise_db (onset_rise_db) is a restrike and stays.
// Canonical order. The audio is analysed only for pitches that recur within
// max_gap of an earlier note's end.
Notes merge_repeats_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                          double max_gap = DEFAULT_MERGE_MAX_GAP, double restrike_ratio = DEFAULT_RESTRIKE_RATIO,
                          double rise_db = RepeatStep{}.restrike_rise_db);

// A stem named for held sounds ("other") often holds struck and plucked
// ones too: a separation into four sources puts guitar and piano there. A
// struck or plucked string only fades between its strikes and comes back
// at once when struck again, while a held sound (a pad, bowed strings, an
// organ) that the recogniser splits swells back slowly. So a repeat is
// judged by the sound of its pitch: when the pitch's band fell by at least
// STRUCK_DECAY_DB from its peak in the STRUCK_PEAK_SPAN after the previous
// strike to the level just before the repeat (the level onset_rise_db rises
// from), and rises by at least STRUCK_ATTACK_DB within ONSET_RISE_FRAMES
// analysis frames (17 ms) around the repeat's onset, the pitch was struck
// again and needs only a struck string's rise. A string ensemble fades after
// its attack too, and its swells within a held chord rise by 4 to 12 dB: on
// the MIDI quality bench's clean "other" stems the steepness test keeps
// four in five of the pieces the fall alone would have kept apart merged,
// and it still keeps two in five of the guitar and piano restrikes the fall
// alone finds in guitar + piano + other summed.
constexpr double STRUCK_DECAY_DB = 6.0;
constexpr double STRUCK_PEAK_SPAN = 0.08;  // seconds
constexpr double STRUCK_ATTACK_DB = 6.0;

// Merges a note into the previous note of its pitch (ending at most `ring`
// seconds before it) unless the band energy of the pitch rises by at least
// rise_db at its onset, or by fading_rise_db when given and the pitch faded
// since its last strike and rises steeply (STRUCK_DECAY_DB,
// STRUCK_ATTACK_DB); a new strike cuts a
// still-sounding previous note. Canonical order. The audio is analysed only
// when some pitch recurs.
Notes merge_repeats_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                              double rise_db = RepeatStep{}.rise_db, double ring = RepeatStep{}.ring,
                              std::optional<double> fading_rise_db = std::nullopt);

// A recognised note lasts as long as its pitch can be heard, through the
// release after the key or string was let go (and any room tail), so its end
// comes late. The release shows in the band energy of the pitch as a fall
// that does not come back (ReleaseStep holds the fall and the span each
// stem's release must come within).
constexpr double RELEASE_MIN_LENGTH = 0.03;  // seconds from the onset that are never cut

// Ends each note where the release begins: at the first frame (from
// RELEASE_MIN_LENGTH after the onset) from which the pitch's band energy
// falls by at least drop_db within `span` seconds and stays below that level
// up to the note's end, the end being the frame within that span where half
// the fall is reached. A note without such a fall keeps its end; no note gets
// longer, no start moves. Canonical order.
Notes trim_release_tails(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                         double drop_db = ReleaseStep{}.drop_db, double span = ReleaseStep{}.span);

// A low or soft-edged note is recognised late (a 41 Hz tone needs several
// periods before it is heard as a pitch), while its attack shows at once in
// the band energy of its pitch. A note's onset moves to the steepest rise of
// that energy (over ONSET_RISE_FRAMES analysis frames, at least
// ONSET_MIN_RISE_DB) within ONSET_LOOK_BACK before to ONSET_LOOK_AHEAD after
// it; never to before ONSET_AFTER_PREVIOUS after the onset of an earlier note,
// unless that note lies on one of its harmonics 2 to 6 (there the harmonic,
// heard first, marks the attack). For one-note-at-a-time stems.
constexpr double ONSET_LOOK_BACK = 0.1;
constexpr double ONSET_LOOK_AHEAD = 0.02;
constexpr int ONSET_RISE_FRAMES = 3;
constexpr double ONSET_MIN_RISE_DB = 6.0;
constexpr double ONSET_AFTER_PREVIOUS = 0.03;

// A held tone can dip and come back within a note (two detuned layers
// beating, a tremolo), and the band of a semitone neighbour shares the bins
// of its fundamental, so the way back up reads as a steep rise in the band
// of the next note too. Outside chords mode, a rise whose growth lies on the
// pitch of the earlier note that bounds the search (one of another pitch)
// is that note's sound, not an attack, and is passed over: in the band (of
// the pitch's two) where the magnitude grows most from the first frame of
// the rise to its last, the bin of the largest growth (placed between its
// neighbours by a parabola) lies within ONSET_ON_PREVIOUS_CENTS of the
// earlier note's harmonic, and that harmonic lies at least a bin from the
// note's own (closer, as low in a bass line, the frames cannot tell the two
// apart).
constexpr double ONSET_ON_PREVIOUS_CENTS = 30.0;

// Onsets moved to their attacks as above; ends stay (at least 30 ms after
// the new onset). With `chords`, for stems that strike several strings at
// once, only an earlier onset of the same pitch bounds the search (the other
// notes of a chord begin with it) and no rise is passed over for lying on
// another note's pitch. Canonical order.
Notes refine_onsets_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate, bool chords = false);

// A plucked or struck string makes its pitch heard from its attack on, yet
// the recogniser often opens a bass note with a short piece of the same
// pitch before it (the attack's noise, the string touched): a note whose
// very next onset is a note of its pitch, within max_gap of its end. It is
// a precursor and goes when the audio shows no attack around its own onset
// while the next note has one (a steepest rise of at least
// ONSET_MIN_RISE_DB, searched as refine_onsets_by_attack does, without its
// bound). Canonical order.
Notes drop_precursors(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                      double max_gap = DEFAULT_MERGE_MAX_GAP);

// A sound with a slow attack (strings, pads, brass swells) is recognised
// only once it is loud, up to a few hundred milliseconds after it began,
// while the band energy of its pitch starts to rise at once. A note's onset
// moves back to where that rise began: from the onset frame back (at most
// look_back seconds, never into an earlier note of its pitch) while the
// level keeps falling, bumps of up to RISE_WALK_TOLERANCE_DB allowed, to the
// trough; when the level rises from there to the onset by at least
// RISE_MIN_DB, the new onset is the first frame after the trough that is
// RISE_FRACTION of the way up (in amplitude). A sharp attack is found within
// a frame of where it sounds (the centred window holds 30 % of a tone's
// level about 5 ms before the tone begins); no note moves later and no end
// moves. Canonical order.
constexpr double RISE_WALK_TOLERANCE_DB = 1.0;
constexpr double RISE_MIN_DB = 6.0;
constexpr double RISE_FRACTION = 0.3;
Notes move_onsets_to_rise(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                          double look_back = RiseStep{}.look_back);

// Where a slow sound follows another in the same register (a legato pad or
// string chord), the band of its pitch is already full of its neighbours'
// harmonics and shows no rise at all: the recogniser names the note up to
// 400 ms after it began, and its level over the LATE_ATTACK_SPAN seconds
// before that onset rose by less than LATE_ATTACK_RISE_DB (a note found at
// its attack rises by 19 dB or more in three of four cases on the MIDI
// quality bench). Such a note, within LATE_ATTACK_REACH of a beat after a
// beat line of the song's grid, moves back to that line: a held chord
// begins on a beat far more often than just after one. A note with an
// attack at its onset, one farther from the line, one whose line lies
// before the grid's first beat or inside an earlier note of its pitch, and
// one that would pass a note beginning in between (more than
// LATE_ATTACK_TOGETHER after the line) that stays, stay where they are: a
// line or an arpeggio keeps its order. Ends stay. Canonical order. Before
// quantisation.
constexpr double LATE_ATTACK_SPAN = 0.05;
constexpr double LATE_ATTACK_RISE_DB = 6.0;
constexpr double LATE_ATTACK_REACH = 0.5;  // beats
constexpr double LATE_ATTACK_TOGETHER = 0.03;  // seconds: onsets this close count as one chord
Notes late_onsets_to_beats(const Notes& notes, const ChannelMajor& audio, double sample_rate, double bpm,
                           double first_beat);

namespace detail {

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
                        double span = OCTAVE_PEAK_SPAN);

// harmonic_peak_db for several harmonics at once (one analysis), in their order.
std::vector<double> harmonic_peaks_db(const MonoReader& mono, double sample_rate, double f0,
                                      const std::vector<int>& harmonics, double start, double span = OCTAVE_PEAK_SPAN);

// Rise of an envelope around the frame of `start`, in dB; +inf when fewer
// than two frames surround it.
double onset_rise_db(const std::vector<double>& envelope, double sample_rate, double start,
                     double look_back = 0.035, double look_ahead = 0.025);

// Fall in dB of a band envelope from its peak within STRUCK_PEAK_SPAN after
// `strike` to its lowest level in the look_back before `later` (where
// onset_rise_db measures from); 0 when `later` is not after that span.
double fall_since_strike_db(const std::vector<double>& envelope, double sample_rate, double strike, double later,
                            double look_back = 0.035);

// Steepest rise in dB of a band envelope over ONSET_RISE_FRAMES frames that
// begin from look_back before to look_ahead after `start`; -inf when the
// envelope is too short.
double steepest_rise_db(const std::vector<double>& envelope, double sample_rate, double start,
                        double look_back = 0.035, double look_ahead = 0.025);

}  // namespace detail
}  // namespace morvelin
