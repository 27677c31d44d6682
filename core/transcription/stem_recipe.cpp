#include "core/transcription/stem_recipe.h"

#include <algorithm>

namespace morvelin {
namespace {

// Where one instrument's values differ from a step's defaults.
constexpr double HELD_SOUND_RISE_DB = 12.0;  // RepeatStep::rise_db for sounds that swell
constexpr double STRUCK_RELEASE_SPAN = 0.05;  // ReleaseStep::span for struck and plucked strings
// RepeatStep::heard_onset and GhostStep::heard_onset: an onset the recogniser
// is sure of, and, where struck and held sounds share the stem and the rise
// rules serve the held ones, one it is fairly sure of.
constexpr double SURE_ONSET = 0.8;
constexpr double MIXED_STEM_ONSET = 0.7;

// Where the vocals row's single-voice rules meet a stem of several voices
// (a strummed guitar or a piano exported as "vocals"), the notes they leave
// alone. Measured on the MIDI quality bench's tuning songs, on the notes the
// rules changed: true (real) / false notes of "guitar as vocals", false
// notes of the vocals stem with the other parts leaked in at -12 dB and of a
// pad ("other as vocals"), each with the loudness asked of the notes and of
// their partners (times the stem's 90th-percentile velocity).
//
// Joined by the merge of abutting pieces (462 / 269 guitar, 855 leaked,
// 521 pad), a new strike when struck together (30 ms) with:
//   partners, loudness   guitar true / false   leaked   pad
//   1, 0.8               251 / 48              161      67
//   1, 0.9                90 / 14               34      31
//   2, 0.7               143 / 21              181       5
//   2, 0.8                79 / 6                32       3
//   2, 0.9                 9 / 2                 0       0
// Two partners at 0.8: a strum's three strings come back together, while a
// pad's layers and the leaks rarely begin as three loud notes at once. The
// pieces of a held chord the recogniser splits at one moment begin together
// too (an electric piano's or an organ's chord exported as "vocals"); asking
// that the pitch faded since its strike (RepeatStep::struck_decay_db) keeps
// 60 / 3 of the guitar's, 15 leaked, 2 of the pad's.
SeveralVoices struck_again_in_chord() {
  SeveralVoices voices;
  voices.partners = 2;
  voices.loudness = 0.8;
  return voices;
}

// Dropped by the verification (about 108 / 43 guitar, 236 leaked, 75 pad),
// kept when struck together (30 ms) with:
//   partners, loudness   guitar true / false   leaked   pad
//   1, 0.7                81 / 2                80      19
//   1, 0.8                73 / 0                42       8
//   1, 0.9                44 / 0                11       0
//   2, 0.8                38 / 0                24       7
// One partner at 0.9, which keeps no pad note and no false guitar note.
SeveralVoices struck_in_loud_chord() {
  SeveralVoices voices;
  voices.partners = 1;
  voices.loudness = 0.9;
  return voices;
}

// SilenceStep::leak_below_db for the stems whose own notes stand out at
// their pitches. Onset F on the MIDI quality bench's tuning songs, of each
// stem with the other pitched parts leaked in at -12 dB (where a leak lies
// about 18 dB below the mix: the four other stems each hold a quarter of
// its level besides its own stem), and of the clean stems (true notes the
// drop takes from the clean guitar in brackets):
//   below   leaked piano  other  vocals  bass    clean piano  other  (guitar)
//   none    0.493         0.270  0.309   0.800   0.873        0.638
//   24      0.493         0.270  0.309   0.802
//   18      0.556         0.357  0.495   0.814   0.877        0.648  (168)
//   15      0.693         0.463  0.673   0.829   0.870        0.638  (290)
//   12      0.642         0.547  0.694   0.838   0.840        0.639  (460)
// 18: the clean stems gain too (it takes 5 true / 17 false notes of the
// clean piano, 4 / 32 of the clean other, none of the clean bass and
// vocals), while from 15 on the clean piano loses. Not the guitar's: its
// strummed chords share their pitches with the keys' and the pads'
// voicings and are often far quieter there than they.
constexpr double LEAK_BELOW_DB = 18.0;

SilenceStep silence_and_leaks() {
  SilenceStep step;
  step.leak_below_db = LEAK_BELOW_DB;
  return step;
}

GhostStep ghosts(GhostCheck check, bool ringing_peaks = false, std::optional<double> heard_onset = std::nullopt,
                 std::optional<StruckPassage> struck_passage = std::nullopt) {
  GhostStep step;
  step.check = check;
  step.ringing_peaks = ringing_peaks;
  step.heard_onset = heard_onset;
  step.struck_passage = struck_passage;
  return step;
}

RepeatStep repeats(RepeatCheck check) {
  RepeatStep step;
  step.check = check;
  return step;
}

RepeatStep attack_repeats(double rise_db, double ring, double heard_onset,
                          std::optional<double> fading_rise_db = std::nullopt,
                          std::optional<StruckPassage> struck_passage = std::nullopt) {
  RepeatStep step = repeats(RepeatCheck::attack);
  step.rise_db = rise_db;
  step.ring = ring;
  step.heard_onset = heard_onset;
  step.fading_rise_db = fading_rise_db;
  step.struck_passage = struck_passage;
  return step;
}

// Steps that rest on a held sound's slow attack, leaving struck passages alone.
RiseStep held_rise(StruckPassage struck_passage) {
  RiseStep step;
  step.struck_passage = struck_passage;
  return step;
}

LateStep held_late(StruckPassage struck_passage) {
  LateStep step;
  step.struck_passage = struck_passage;
  return step;
}

ReleaseStep release(double span) {
  ReleaseStep step;
  step.span = span;
  return step;
}

VerifyStep verify(bool centred, std::optional<SeveralVoices> several_voices = std::nullopt) {
  VerifyStep step;
  step.centred = centred;
  step.several_voices = several_voices;
  return step;
}

// The vocals row's repeats: a held sound's rise or a sure onset within
// abutting pieces, except where chords are struck again.
RepeatStep single_voice_repeats() {
  RepeatStep step = attack_repeats(HELD_SOUND_RISE_DB, DEFAULT_MERGE_MAX_GAP, SURE_ONSET);
  step.several_voices = struck_again_in_chord();
  return step;
}

OverlapStep overlaps(bool at_next_onset) {
  OverlapStep step;
  step.at_next_onset = at_next_onset;
  return step;
}

}  // namespace

const char* step_name(const PipelineStep& step) {
  return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::name; }, step);
}

const std::vector<StemRecipe>& stem_recipes() {
  const double piano_rise = RepeatStep{}.rise_db;
  const double piano_ring = RepeatStep{}.ring;
  static const std::vector<StemRecipe> recipes = {
      // One string at a time, low and plucked: its notes are read at the
      // string heard, checked against the audio on centred frames, and
      // opened at their attacks; split pieces are joined and missed
      // restrikes filled in.
      {"bass",
       {RangeStep{}, QuietStep{}, ShortStep{}, ghosts(GhostCheck::velocity), repeats(RepeatCheck::velocity),
        FundamentalStep{}, verify(true), AttackStep{}, PrecursorStep{}, SplitStep{}, RestrikeStep{},
        silence_and_leaks(), release(ReleaseStep{}.span), QuantizeStep{}, overlaps(true)}},
      // Strummed chords: onsets to their attacks first, power chords keep
      // their octave, restrikes confirmed by the audio, a struck release.
      {"guitar",
       {RangeStep{}, QuietStep{}, ShortStep{}, ChordOnsetStep{}, ghosts(GhostCheck::power_chords),
        repeats(RepeatCheck::restrike), SilenceStep{}, release(STRUCK_RELEASE_SPAN), QuantizeStep{}, overlaps(false)}},
      // Struck keys: octaves heard with their ringing peaks, repeats by a
      // struck string's rise or a sure onset, a struck release.
      {"piano",
       {RangeStep{}, QuietStep{}, ShortStep{}, ghosts(GhostCheck::heard, true),
        attack_repeats(piano_rise, piano_ring, SURE_ONSET), silence_and_leaks(), release(STRUCK_RELEASE_SPAN),
        QuantizeStep{}, overlaps(false)}},
      // One sung note at a time: named by the contour, repeats by a held
      // sound's rise or a sure onset within abutting pieces only, checked
      // against the audio and opened at their attacks. Where loud chords
      // are struck the stem holds several voices: their restrikes stay and
      // the check against the audio keeps their notes.
      {"vocals",
       {ContourStep{}, RangeStep{}, QuietStep{}, ShortStep{}, ghosts(GhostCheck::velocity), single_voice_repeats(),
        verify(false, struck_in_loud_chord()), AttackStep{}, silence_and_leaks(), release(ReleaseStep{}.span),
        QuantizeStep{}, overlaps(true)}},
      // Held sounds (pads, strings, organs) with struck ones mixed in:
      // octaves heard without ringing peaks unless surely struck, repeats by
      // a held sound's rise, a faded strike's or an onset the recogniser
      // heard, onsets back to where a slow attack began and late-named notes
      // back to their beat; where a passage is struck, octaves and chords
      // the recogniser heard begin fairly surely are played, and slow attacks
      // are not looked for.
      {"other",
       {RangeStep{}, QuietStep{}, ShortStep{}, ghosts(GhostCheck::heard, false, SURE_ONSET, StruckPassage{}),
        attack_repeats(HELD_SOUND_RISE_DB, piano_ring, MIXED_STEM_ONSET, piano_rise, StruckPassage{}),
        held_rise(StruckPassage{}), silence_and_leaks(), release(ReleaseStep{}.span), held_late(StruckPassage{}),
        QuantizeStep{}, overlaps(false)}},
  };
  return recipes;
}

const StemRecipe& stem_recipe(const std::string& stem) {
  static const StemRecipe plain = {
      "",
      {RangeStep{}, QuietStep{}, ShortStep{}, GhostStep{}, RepeatStep{}, SilenceStep{}, ReleaseStep{}, QuantizeStep{},
       OverlapStep{}}};
  const auto& recipes = stem_recipes();
  const auto it = std::find_if(recipes.begin(), recipes.end(), [&](const StemRecipe& r) { return r.stem == stem; });
  return it != recipes.end() ? *it : plain;
}

}  // namespace morvelin
