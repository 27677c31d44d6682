// Private to core/transcription/ (its sources, tests and benchmarks only).
// What the stem pipeline does to each stem's notes, in one place: every step
// it knows (its name, the one --trace reports, and its parameters with their
// defaults and what each value answers to) and one recipe per stem listing
// the steps that stem runs, in order, with the values that differ for it.
// transcribe_stem and postprocess loop over a stem's recipe; nothing else
// decides which instrument gets which rule.
// Thread-safety: immutable tables; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/notes_model/notes.h"

namespace morvelin {

// Where the onset steps look for a note's attack: the steepest rise of its
// pitch's band level.
struct AttackSearch {
  // Seconds before the onset searched: a low or soft-edged note is
  // recognised late (a 41 Hz tone needs several periods before it is heard
  // as a pitch), while its attack shows at once in its band.
  double look_back = 0.1;
  double look_ahead = 0.02;  // seconds after the onset searched
  int rise_frames = 3;  // analysis frames (17 ms) a rise is measured over
  double min_rise_db = 6.0;  // the least rise that is an attack
  // Seconds after an earlier note's onset before which no attack is looked
  // for, unless that note lies on one of this one's harmonics 2 to 6 (there
  // the harmonic, heard first, marks the attack).
  double after_previous = 0.03;
  // A held tone can dip and come back within a note (two detuned layers
  // beating, a tremolo), and a semitone neighbour's band shares the bins of
  // its fundamental: a rise whose growth lies within this many cents of the
  // bounding earlier note's harmonic is that note's sound, not an attack.
  double on_previous_cents = 30.0;
};

// Where held and struck sounds share a stem (a four-source separation puts
// guitar and piano into "other"), which of them a passage plays, heard in
// the recogniser's onset output: a note lies in a struck passage when at
// least `share` of the notes that begin within `span` seconds of it (itself
// included) begin with an onset the recogniser is sure of
// (basic_pitch::onset_strength >= sure_onset), and those onsets come at
// least `moments` times (onsets within `together` seconds are one chord).
// Strums and struck keys begin most of their notes that way, a pad or an
// organ few of its notes: on the MIDI quality bench's notes judged by the
// ghost and repeat steps of "other", the share's median is 0.46 in guitar +
// piano + other summed, 0.16 in pads with the other parts leaked in at
// -12 dB and 0.05 in clean pads; 0.35 takes in 80 % of the first and no
// clean pad note the ghost and repeat rules would change (0.25: 40 more true
// notes and 34 more false ones of the summed stem kept, 70 more leaked ones,
// one clean ghost). Once the split pieces of a held chord are joined, the
// chord alone is its passage and begins surely: a struck passage strikes
// again and again. Moments asked, and the notes the share takes in that
// they leave out (true / false of the summed stem, false of the leaked pads):
//   moments   summed    leaked
//   3         0 / 0     0
//   4         1 / 0     0
//   5         12 / 13   13
// Without them the slow-rise and late-beat steps passed over 11 clean pad
// notes they move to their true onsets (the pads' onset F 0.637 -> 0.621).
// Steps that rest on a held sound's shape leave such passages alone or
// judge them as struck.
struct StruckPassage {
  double span = 1.0;
  double sure_onset = 0.7;
  double share = 0.35;
  int moments = 4;
  double together = 0.03;
};

// Where a stem meant for one voice sounds several notes struck together, it
// is not one voice there (a guitar's strum or a piano's chord exported as
// "vocals"): a note struck with at least `partners` notes of other pitches
// beginning within `together` seconds of it, itself and each of them at
// least `loudness` times the velocity the stem's loud notes reach (the
// `percentile` of its notes' velocities). A voice sings one note at a time,
// and the leaks of other parts in a vocals stem, which strike chords too, are
// mostly quieter than what the stem holds loudest. The single-voice steps
// leave such notes alone. (The loudness is measured on the recogniser's
// velocities, which follow a note's level within a stem: they tell the
// strums of a guitar heard alone from a leaked strum only in part.)
struct SeveralVoices {
  double together = 0.03;
  int partners = 1;
  double loudness = 0.9;
  double percentile = 0.9;
};

// Joins the short scoop piece a sung note opens with to that note
// (join_scoops), then names each note by the recogniser's pitch contour
// (name_by_contour): a voice glides, bends and sings between the keys; an
// instrument with fixed pitches does not. First, so that the pieces of one sung note the
// posteriorgram named on both sides of a semitone merge as one pitch. Runs
// only when the recogniser's contour is at hand.
struct ContourStep {
  static constexpr const char* name = "contour";
};

// Keeps the notes inside the stem's pitch range (apply_range_gate).
struct RangeStep {
  static constexpr const char* name = "range";
};

// Drops quiet notes (drop_quiet).
struct QuietStep {
  static constexpr const char* name = "quiet";
  int min_velocity = DEFAULT_MIN_VELOCITY;
};

// Drops short notes (drop_short).
struct ShortStep {
  static constexpr const char* name = "short";
  double min_duration = DEFAULT_MIN_DURATION;
};

// Moves onsets to their attacks in chords mode (refine_onsets_by_attack with
// chords) before the octave-ghost rule: in a strum the recogniser hears an
// upper string late when a lower string's harmonics cover its onset (a
// power chord's fifth, whose second harmonic is the root's third, comes up
// to 70 ms after the root), while its own band energy rises with the strum.
// On time, the fifth shows the shape as a power chord, whose octave stays.
// Runs only with audio at a known rate.
struct ChordOnsetStep {
  static constexpr const char* name = "onsets";
  AttackSearch search;
};

// How the octave-ghost step judges a weaker note an octave above a stronger one.
enum class GhostCheck {
  // By velocity alone (remove_octave_ghosts).
  velocity,
  // Against the audio (remove_octave_ghosts_heard); by velocity when there is
  // no audio at a known rate.
  heard,
  // By velocity, except that the octave of a power chord stays
  // (remove_octave_ghosts_but_power_chords): such a shape is played as a
  // whole, its octave often the softest string; a single note or a chord
  // with a third keeps the velocity rule, since the recogniser's octave
  // ghosts show up there.
  power_chords,
};

// Removes octave ghosts.
struct GhostStep {
  static constexpr const char* name = "ghosts";
  GhostCheck check = GhostCheck::velocity;
  double velocity_ratio = DEFAULT_GHOST_VELOCITY_RATIO;
  // With `heard`: whether an upper note that begins while its lower note
  // rings stays on a single harmonic peak. True for a piano's upper keys
  // over a held bass; a sustained sound (an organ's registers, a pad) holds
  // such peaks within one note, so there only octaves struck together are kept.
  bool ringing_peaks = false;
  // With `heard`: an upper note is played, not a ghost, when the lower
  // note's harmonic at its pitch stands this far above the mean level of the
  // neighbouring harmonics: one string's harmonics fall off smoothly, a
  // second string at the octave makes a peak.
  double peak_db = 9.0;
  double peak_span = 0.15;  // seconds from the upper note's onset that are looked at
  // Seconds within which the two onsets count as struck together.
  double together = 0.05;
  // A key struck together with the lower note adds its fundamental and its
  // second harmonic to the lower note's series: it is played when those two
  // stand on average this far above their neighbours. A ghost that begins
  // while the lower note rings is its harmonic heard again and needs the
  // single peak_db peak.
  double series_db = 6.0;
  // Without ringing peaks (a held sound), an octave struck together with its
  // lower note that lasts at least this share of it stays: an organ's
  // registers and a pad's layers double a held chord at the octave, and the
  // sound alone cannot say which octave was played, so both are kept.
  double held_share = 0.8;
  // With `heard` and the recogniser's onset output: an upper note whose onset
  // activation (basic_pitch::onset_strength) reaches this is played, whatever
  // the harmonics say; none: not looked at. Where struck strings share a stem
  // with held sounds the harmonic test takes their octaves for ghosts: on the
  // MIDI quality bench's guitar + piano + other summed, 0.8 keeps 27 % of the
  // real upper notes the harmonics dropped and 3 % of the ghosts.
  std::optional<double> heard_onset;
  // With `heard` and the recogniser's onset output: in a struck passage
  // (none: not looked for), an upper note whose onset activation reaches
  // struck_onset and stands struck_margin above the lower note's at the same
  // moment is played: an octave ghost is the lower note's harmonic, whose
  // onset the recogniser hears no more surely than the lower note's own.
  // Upper notes the harmonic and sure-onset rules drop, kept (MIDI quality
  // bench; summed: guitar + piano + other, 232 true and 253 ghosts dropped;
  // leaked: pads with the other parts at -12 dB; clean: pads alone):
  //   struck_onset, margin   summed true / ghosts   leaked ghosts   clean ghosts
  //   0.5, none              126 / 86               33              4
  //   0.5, 0.05              111 / 76               28              1
  //   0.55, 0.05              92 / 56               18              1
  //   0.6, 0.05               72 / 29               13              0
  // Without the passage, 0.5 and 0.05 keep 8 clean ghosts of an organ's and
  // a brass section's chords, where the lower note begins more surely.
  std::optional<StruckPassage> struck_passage;
  double struck_onset = 0.5;
  double struck_margin = 0.05;
  // With `power_chords`: seconds from the low note within which its fifth and
  // octave are struck with it.
  double power_chord_together = 0.05;
};

// How the repeat step tells a new strike of a pitch from a held note the
// recogniser split.
enum class RepeatCheck {
  // By velocity alone (merge_repeats).
  velocity,
  // By velocity, but only where the audio shows no new strike
  // (merge_repeats_heard): quiet upstrokes and unaccented strums of a fast
  // rhythm part look like split held notes to the velocity rule.
  restrike,
  // By the rise of the pitch's band at the onset (merge_repeats_by_attack):
  // a piano's repeated keys, the held chords of pads, strings and organs,
  // and sung notes, which the recogniser splits into pieces of similar
  // velocity where a vibrato or a tremolo swells.
  attack,
};

// Joins repeats of a pitch that are one held note. `restrike` and `attack`
// fall back to `velocity` without audio at a known rate.
struct RepeatStep {
  static constexpr const char* name = "repeats";
  RepeatCheck check = RepeatCheck::velocity;
  double max_gap = DEFAULT_MERGE_MAX_GAP;
  double restrike_ratio = DEFAULT_RESTRIKE_RATIO;
  // With `restrike`: a later note is a new strike, whatever its velocity,
  // when its pitch's band rises by this much at its onset (twice the
  // amplitude); a held note the recogniser split keeps a steady or falling level.
  double restrike_rise_db = 6.0;
  // With `attack`: the rise a new strike needs. 3.5 dB, the geometric mean
  // of the flat 2..6 dB range, for struck strings, which only decay between
  // strikes. A held sound that swells and beats (bowing, a strings
  // ensemble's chorus, a pad's slow attack, an organ's tremolo, a voice's
  // vibrato) needs 12 dB: on the MIDI quality bench's pads, strings, brass
  // and leads nine in ten split pieces rise by less than 9.3 dB and 96 % of
  // the real repeats by more than 12 dB.
  double rise_db = 3.5;
  // With `attack`: how long after a note of its pitch ends (seconds) a note
  // is judged. 1.5 s, the geometric mean of 0.4..6 s, where strings and held
  // sounds ring on through short rests; DEFAULT_MERGE_MAX_GAP where only
  // pieces that abut are one note (a note sung again after a breath rises
  // from silence, however softly).
  double ring = 1.5;
  // With `attack`: the rise after a strike whose sound faded, at a steep
  // attack (STRUCK_DECAY_DB, STRUCK_ATTACK_DB); none: not looked for. Set
  // where struck and held sounds share a stem (a four-source separation puts
  // guitar and piano into "other"), where the held-sound rise does not hold
  // for the struck ones.
  std::optional<double> fading_rise_db;
  // With `attack` and the recogniser's onset output: a note whose onset
  // activation at its pitch (basic_pitch::onset_strength) reaches this is a
  // new strike however little its band rises; none: not looked at. A held
  // sound's rise rule merges a struck string's restrikes, which rise less in
  // a busy mix; the recogniser's onset output tells them from split pieces.
  // Of the pieces the rise rules merged on the MIDI quality bench, 0.8 keeps
  // 34 % of the real restrikes and 2 % of the split pieces in guitar + piano
  // + other summed, 0.7 60 % and 11 %; on clean pads 0.7 keeps 4 % of the
  // split pieces.
  std::optional<double> heard_onset;
  // With `attack` and the recogniser's onset output: in a struck passage
  // (none: not looked for), a note is a new strike when its onset activation
  // reaches struck_onset and a note of another pitch begins within
  // chord_together seconds of it with an activation of at least chord_onset:
  // a strummed or struck chord comes again, each string less sure in the mix
  // than alone. Pieces the rules above merge, kept (MIDI quality bench;
  // summed: guitar + piano + other, 432 real strikes and 627 split pieces
  // merged; leaked: pads with the other parts at -12 dB, nearly all of the
  // kept pieces leaked strums):
  //   struck_onset, chord_onset   summed strikes / pieces   leaked   clean pads
  //   0.5, 0.5                    299 / 286                 276      2
  //   0.5, 0.6                    280 / 250                 227      0
  //   0.55, 0.5                   257 / 199                 191      2
  //   0.55, 0.6                   241 / 177                 160      0
  // The case (b) rows of the bench: the pieces and strikes left merged share
  // their onsets, rises, falls and levels.
  std::optional<StruckPassage> struck_passage;
  double struck_onset = 0.55;
  double chord_onset = 0.6;
  double chord_together = 0.03;
  // A struck or plucked string only fades between its strikes and comes
  // back at once when struck again, while a held sound the recogniser splits
  // swells back slowly: the pitch faded when its band fell by struck_decay_db
  // from its peak in the struck_peak_span seconds after the previous strike,
  // and rises steeply when it rises by struck_attack_db within
  // AttackSearch::rise_frames. A string ensemble fades after its attack too,
  // and its swells rise by 4 to 12 dB: on the MIDI quality bench's clean
  // "other" stems the steepness test keeps four in five of the pieces the
  // fall alone would have kept apart merged, and still two in five of the
  // guitar and piano restrikes the fall alone finds in guitar + piano +
  // other summed.
  double struck_decay_db = 6.0;
  double struck_peak_span = 0.08;
  double struck_attack_db = 6.0;
  // A note struck in a chord of several voices (none: not looked for) is a
  // new strike when its pitch faded since the previous strike
  // (fall_since_strike_db >= struck_decay_db): where a stem meant for one
  // voice plays strums, the pieces the single-voice rule joins are the
  // strums' real restrikes, while a held chord split at one moment keeps its level.
  std::optional<SeveralVoices> several_voices;
};

// Moves notes that are upper harmonics of the string played down to it
// (move_to_fundamentals), before the check against the audio, which judges
// each note by its pitch's harmonic series.
struct FundamentalStep {
  static constexpr const char* name = "fundamental";
};

// Checks the notes against the audio (verify_with_audio).
struct VerifyStep {
  static constexpr const char* name = "verify";
  // Judge notes on the frames centred inside them: a bass line's short,
  // detached notes are judged on their own sound rather than on the next note's.
  bool centred = false;
  // Notes struck in a chord of several voices stay, however weak (none: not
  // looked for): the single template per pitch explains a lone voice; in a
  // strummed or struck chord the notes share the spectrum, and the weaker
  // strings fall under the share of the strongest note a lone voice's
  // pieces must reach.
  std::optional<SeveralVoices> several_voices;
};

// Moves onsets to their attacks, one note at a time (refine_onsets_by_attack).
struct AttackStep {
  static constexpr const char* name = "attack";
  AttackSearch search;
};

// Moves onsets back to where a slow attack began (move_onsets_to_rise).
// A sound with a slow attack (strings, pads, brass swells) is recognised
// only once it is loud, up to a few hundred milliseconds after it began,
// while the band energy of its pitch starts to rise at once.
struct RiseStep {
  static constexpr const char* name = "rise";
  double look_back = 0.3;  // seconds searched back from the onset
  double walk_tolerance_db = 1.0;  // bumps of noise allowed on the way down to the trough
  double min_db = 6.0;  // the least rise from the trough to the onset that moves the note
  // The new onset: the first frame this share of the way up (in amplitude).
  // A sharp attack is found within a frame of where it sounds: the centred
  // window holds 30 % of a tone's level about 5 ms before the tone begins.
  double fraction = 0.3;
  // With the recogniser's onset output: notes in a struck passage stay (none:
  // not looked for). A struck note is named at its attack, and the band of a
  // strummed chord's string often rose since the strum before: of the notes
  // the step moved in guitar + piano + other summed on the MIDI quality
  // bench, 42 left their true onset and 7 reached it; in struck passages
  // 40 and 6, in clean pads none.
  std::optional<StruckPassage> struck_passage;
};

// Drops the short piece of a pitch the recogniser opens a plucked note with
// (drop_precursors); a voice, which can glide into a note without an attack,
// keeps such notes.
struct PrecursorStep {
  static constexpr const char* name = "precursor";
  double max_gap = DEFAULT_MERGE_MAX_GAP;  // seconds from the piece's end to the next note of its pitch
  AttackSearch search;  // without its bound by earlier notes
};

// Joins pieces of one held note (merge_split_notes at split_spacing of the tempo).
struct SplitStep {
  static constexpr const char* name = "split";
};

// Adds the strikes of a string struck again that the recogniser missed (fill_restrikes).
struct RestrikeStep {
  static constexpr const char* name = "restrike";
};

// Drops notes where the stem is quiet against the mix (drop_when_stem_is_quiet).
// Runs only when the mix is at hand.
struct SilenceStep {
  static constexpr const char* name = "silence";
  // Also drop a note whose pitch the stem holds more than this many dB
  // below the mix over its first leak_span seconds (drop_leaked_notes);
  // none: not looked at. A part that leaked into a stem sounds there well
  // below its level in the mix, where its own stem adds it in full, while
  // a note the stem really plays makes up most of the mix at its pitch.
  std::optional<double> leak_below_db;
  double leak_span = 0.1;
};

// Ends notes where the pitch's sound is let go, not where its release tail
// fades (trim_release_tails). The release shows in the pitch's band as a
// fall that does not come back, faster than a held tone sinks and than the
// dips of a vibrato, which recover.
struct ReleaseStep {
  static constexpr const char* name = "release";
  double drop_db = 6.0;
  // Seconds the fall must come within: 0.1 (60 dB/s), as a voice's or a
  // pad's release is often no faster. Struck and plucked strings die away
  // near that rate by themselves, high or muted ones above all, while a
  // damper or a lifted finger stops them far faster: there 0.05 (120 dB/s).
  double span = 0.1;
  double min_length = 0.03;  // seconds from the onset that are never cut
};

// Moves held notes named late back to their beat on the song's grid
// (late_onsets_to_beats). Runs only when quantising to the song's grid.
// Where a slow sound follows another in the same register (a legato pad or
// string chord), its pitch's band is already full of its neighbours'
// harmonics and shows no rise at all: the recogniser names the note up to
// 400 ms after it began.
struct LateStep {
  static constexpr const char* name = "late";
  // A note without an attack rose by less than rise_db over the span seconds
  // before its onset: one found at its attack rises by 19 dB or more in three
  // of four cases on the MIDI quality bench.
  double span = 0.05;
  double rise_db = 6.0;
  // Beats after a beat line within which such a note moves back to it: a
  // held chord begins on a beat far more often than just after one.
  double reach = 0.5;
  double together = 0.03;  // seconds: onsets this close count as one chord
  // With the recogniser's onset output: notes in a struck passage stay (none:
  // not looked for). A strummed chord's strings rise little in a busy mix,
  // yet are named at their strum: of the notes the step moved in guitar +
  // piano + other summed on the MIDI quality bench, 44 left their true onset
  // and 14 reached it; in struck passages 44 and 6, in clean pads 1 and 0.
  std::optional<StruckPassage> struck_passage;
};

// Pulls the notes onto the grid (quantize, at the given or detected
// division). Runs only with a tempo and a positive strength.
struct QuantizeStep {
  static constexpr const char* name = "quantize";
};

// Clips overlaps of one pitch (clip_same_pitch_overlaps), which merging and
// quantising create; last.
struct OverlapStep {
  static constexpr const char* name = "overlaps";
  // Also end a note where the next one of any pitch begins
  // (clip_at_next_onset), for stems that play one note at a time (a bass
  // line, a lead voice): a note still heard when the next one begins is the
  // tail of the previous string or breath, or a harmonic of the next note.
  bool at_next_onset = false;
};

using PipelineStep =
    std::variant<ContourStep, RangeStep, QuietStep, ShortStep, ChordOnsetStep, GhostStep, RepeatStep, FundamentalStep,
                 VerifyStep, AttackStep, RiseStep, PrecursorStep, SplitStep, RestrikeStep, SilenceStep, ReleaseStep,
                 LateStep, QuantizeStep, OverlapStep>;

// The name --trace reports a step's notes under.
const char* step_name(const PipelineStep& step);

// One stem's steps, in the order they run.
struct StemRecipe {
  std::string stem;
  std::vector<PipelineStep> steps;
};

// The recipe of every transcribable stem, in transcribable_stems() order.
const std::vector<StemRecipe>& stem_recipes();

// The first step of type S in a recipe; null when the recipe has none.
template <typename S>
const S* find_step(const StemRecipe& recipe) {
  for (const PipelineStep& step : recipe.steps)
    if (const S* s = std::get_if<S>(&step)) return s;
  return nullptr;
}

// The recipe of a stem; for a stem without one of its own (e.g. "drums"), the
// plain chain: range, velocity rules, silence, release, grid, overlaps.
const StemRecipe& stem_recipe(const std::string& stem);

}  // namespace morvelin
