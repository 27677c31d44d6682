#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/transcription/transcribe_bass.h"
#include "core/transcription/stem_recipe.h"
#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_grid.h"
#include "core/transcription/transcribe_signal.h"
#include "core/transcription/transcribe_silence.h"
#include "core/transcription/transcribe_stem.h"
#include "core/transcription/transcribe_verify.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;
constexpr double PI = 3.14159265358979323846;

// Stereo stem: pitch 45 (110 Hz, with two overtones) from 0.5 to 2.5 s.
ChannelMajor bass_line(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(2, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = 0;
    if (t >= 0.5 && t < 2.5) {
      for (int h = 1; h <= 3; ++h) v += 0.3 / h * std::sin(2 * PI * h * 110.0 * t);
    }
    audio.channel(0)[i] = audio.channel(1)[i] = static_cast<float>(v);
  }
  return audio;
}

ChannelMajor plus_constant(const ChannelMajor& stem, float level) {
  ChannelMajor mix = stem;
  for (float& v : mix.data) v += level;
  return mix;
}

// The steps each stem runs, as --trace names them: with everything at hand
// (a tempo, the song's grid, the mix, the recogniser's contour), and without
// what some steps need, which then do not run.
TEST(TranscribeStem, EachStemRunsItsRecipeSteps) {
  const ChannelMajor audio = bass_line(3.0);
  const ChannelMajor mix = plus_constant(audio, 0.2f);
  const basic_pitch::Activations contour(300, basic_pitch::CONTOUR_BINS);
  StemPipelineOptions full;
  full.bpm = 120.0;
  full.grid_offset = 0.0;
  full.mix = &mix;
  full.contour = &contour;
  StemPipelineOptions tempo_only;
  tempo_only.bpm = 120.0;
  const StemPipelineOptions bare;
  using Steps = std::vector<std::string>;
  struct Case {
    const char* stem;
    const StemPipelineOptions* options;
    Steps steps;
  };
  const Case cases[] = {
      {"bass",
       &full,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "fundamental", "verify", "attack", "precursor", "split",
        "restrike", "silence", "release", "quantize", "overlaps"}},
      {"guitar",
       &full,
       {"raw", "range", "quiet", "short", "onsets", "ghosts", "repeats", "silence", "release", "quantize", "overlaps"}},
      {"piano",
       &full,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "silence", "release", "quantize", "overlaps"}},
      {"vocals",
       &full,
       {"raw", "contour", "range", "quiet", "short", "ghosts", "repeats", "verify", "attack", "silence", "release",
        "quantize", "overlaps"}},
      {"other",
       &full,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "rise", "silence", "release", "late", "quantize",
        "overlaps"}},
      {"drums",
       &full,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "silence", "release", "quantize", "overlaps"}},
      // No contour, mix or tempo.
      {"vocals",
       &bare,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "verify", "attack", "release", "overlaps"}},
      {"other", &bare, {"raw", "range", "quiet", "short", "ghosts", "repeats", "rise", "release", "overlaps"}},
      // A tempo without the song's grid: no late notes back to the beat.
      {"other",
       &tempo_only,
       {"raw", "range", "quiet", "short", "ghosts", "repeats", "rise", "release", "quantize", "overlaps"}},
  };
  const Notes raw = {Note(0.53, 1.2, 45, 90), Note(1.3, 2.4, 45, 90)};
  for (const Case& c : cases) {
    Steps traced;
    StemPipelineOptions options = *c.options;
    options.trace = [&traced](const std::string& step, const Notes&) { traced.push_back(step); };
    transcribe_stem(audio, c.stem, RATE, raw, options);
    EXPECT_EQ(traced, c.steps) << c.stem;
    if (c.options == &full) {
      // With everything at hand the trace is the recipe itself.
      Steps recipe = {"raw"};
      for (const PipelineStep& step : stem_recipe(c.stem).steps) recipe.push_back(step_name(step));
      EXPECT_EQ(recipe, c.steps) << c.stem;
    }
  }
}

// The clean-up head alone: the recipe's steps up to the repeats; without
// audio the guitar's onsets to their attacks do not run.
TEST(TranscribeStem, PostprocessRunsTheRecipeUpToTheRepeats) {
  const ChannelMajor audio = bass_line(3.0);
  const Notes raw = {Note(0.53, 1.2, 45, 90), Note(1.3, 2.4, 45, 90)};
  const auto steps_of = [&](const std::string& stem, const ChannelMajor* with) {
    std::vector<std::string> traced;
    PostprocessSettings settings;
    settings.trace = [&traced](const std::string& step, const Notes&) { traced.push_back(step); };
    postprocess(raw, stem, with, RATE, settings);
    return traced;
  };
  const std::vector<std::string> head = {"range", "quiet", "short", "ghosts", "repeats"};
  const std::vector<std::string> with_onsets = {"range", "quiet", "short", "onsets", "ghosts", "repeats"};
  EXPECT_EQ(steps_of("guitar", &audio), with_onsets);
  EXPECT_EQ(steps_of("guitar", nullptr), head);
  EXPECT_EQ(steps_of("vocals", &audio), head);  // no contour here, no verification
  EXPECT_EQ(steps_of("bass", &audio), head);
}

// The values each stem's steps run with where they differ between stems.
TEST(TranscribeStem, RecipeValuesPerStem) {
  struct Case {
    const char* stem;
    GhostCheck ghosts;
    bool ringing_peaks;
    RepeatCheck repeats;
    double rise_db;
    double ring;
    std::optional<double> fading_rise_db;
    double release_span;
    bool at_next_onset;
  };
  const double struck_rise = RepeatStep{}.rise_db;
  const double held_rise = 12.0;
  const double ring = RepeatStep{}.ring;
  const double held_span = ReleaseStep{}.span;
  const Case cases[] = {
      {"bass", GhostCheck::velocity, false, RepeatCheck::velocity, struck_rise, ring, std::nullopt, held_span, true},
      {"guitar", GhostCheck::power_chords, false, RepeatCheck::restrike, struck_rise, ring, std::nullopt, 0.05, false},
      {"piano", GhostCheck::heard, true, RepeatCheck::attack, struck_rise, ring, std::nullopt, 0.05, false},
      {"vocals", GhostCheck::velocity, false, RepeatCheck::attack, held_rise, DEFAULT_MERGE_MAX_GAP, std::nullopt,
       held_span, true},
      {"other", GhostCheck::heard, false, RepeatCheck::attack, held_rise, ring, struck_rise, held_span, false},
  };
  ASSERT_EQ(stem_recipes().size(), transcribable_stems().size());
  for (std::size_t i = 0; i < stem_recipes().size(); ++i) EXPECT_EQ(stem_recipes()[i].stem, transcribable_stems()[i]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const StemRecipe& recipe = stem_recipe(c.stem);
    ASSERT_EQ(recipe.stem, c.stem);
    const GhostStep* ghosts = find_step<GhostStep>(recipe);
    const RepeatStep* repeats = find_step<RepeatStep>(recipe);
    const ReleaseStep* release = find_step<ReleaseStep>(recipe);
    const OverlapStep* overlaps = find_step<OverlapStep>(recipe);
    ASSERT_TRUE(ghosts && repeats && release && overlaps);
    EXPECT_EQ(ghosts->check, c.ghosts);
    EXPECT_EQ(ghosts->ringing_peaks, c.ringing_peaks);
    EXPECT_EQ(repeats->check, c.repeats);
    EXPECT_EQ(repeats->rise_db, c.rise_db);
    EXPECT_EQ(repeats->ring, c.ring);
    EXPECT_EQ(repeats->fading_rise_db, c.fading_rise_db);
    EXPECT_EQ(release->span, c.release_span);
    EXPECT_EQ(overlaps->at_next_onset, c.at_next_onset);
  }
  // Only the bass is verified on centred frames.
  EXPECT_TRUE(find_step<VerifyStep>(stem_recipe("bass"))->centred);
  EXPECT_FALSE(find_step<VerifyStep>(stem_recipe("vocals"))->centred);
}

TEST(TranscribeStem, QuantisationOnlyWithATempoAndAStrength) {
  const ChannelMajor audio = bass_line(3.0);
  const Notes raw = {Note(0.53, 1.2, 45, 90), Note(1.3, 2.4, 45, 90)};
  const Notes unquantised = transcribe_stem(audio, "bass", RATE, raw);
  StemPipelineOptions zero_bpm;
  zero_bpm.bpm = 0.0;
  StemPipelineOptions no_strength;
  no_strength.bpm = 120.0;
  no_strength.quantize_strength = 0.0;
  EXPECT_EQ(transcribe_stem(audio, "bass", RATE, raw, zero_bpm), unquantised);
  EXPECT_EQ(transcribe_stem(audio, "bass", RATE, raw, no_strength), unquantised);
  StemPipelineOptions quantised;
  quantised.bpm = 120.0;
  EXPECT_NE(transcribe_stem(audio, "bass", RATE, raw, quantised), unquantised);
}

TEST(TranscribeStem, GivenDivisionSkipsDetection) {
  const ChannelMajor silence(2, 4 * 44100);
  // Eighth triplets: detection picks 3, a given 4 pulls them to sixteenths.
  Notes raw;
  for (int k = 0; k < 9; ++k) raw.emplace_back(k / 6.0, k / 6.0 + 0.1, 60 + 2 * k, 90);
  ASSERT_EQ(detect_division(raw, 120.0), 3);
  StemPipelineOptions given;
  given.bpm = 120.0;
  given.division = 4;
  QuantizeSettings sixteenths;
  sixteenths.division = 4;
  EXPECT_EQ(transcribe_stem(silence, "guitar", RATE, raw, given), quantize(raw, 120.0, sixteenths));
  StemPipelineOptions detected;
  detected.bpm = 120.0;
  detected.division = 0;  // 0 means "detect"
  QuantizeSettings triplets;
  triplets.division = 3;
  EXPECT_EQ(transcribe_stem(silence, "guitar", RATE, raw, detected), quantize(raw, 120.0, triplets));
}

TEST(TranscribeStem, OnlyBassAndVocalsAreVerified) {
  // Pitch 52 does not sound: verification drops it and rescales velocities.
  const ChannelMajor audio = bass_line(3.0);
  const Notes raw = {Note(0.53, 2.4, 45, 90), Note(1.0, 1.4, 52, 60)};
  for (const char* stem : {"bass", "vocals"}) {
    const Notes out = transcribe_stem(audio, stem, RATE, raw);
    ASSERT_EQ(out.size(), 1u) << stem;
    EXPECT_EQ(out[0].velocity(), 127) << stem;
  }
  EXPECT_EQ(transcribe_stem(audio, "piano", RATE, raw), raw);
  // Struck loudly together with the sounding note, 52 is a chord of several
  // voices, not one voice: the vocals row keeps it, the bass row does not.
  const Notes chord = {Note(0.53, 2.4, 45, 90), Note(0.54, 1.4, 52, 90)};
  EXPECT_EQ(transcribe_stem(audio, "vocals", RATE, chord).size(), 2u);
  EXPECT_EQ(transcribe_stem(audio, "bass", RATE, chord).size(), 1u);
  // Those of "other" go back to where their sound began.
  EXPECT_EQ(transcribe_stem(audio, "other", RATE, raw), move_onsets_to_rise(raw, audio, RATE));
  // A guitar's onsets only go to their attacks.
  EXPECT_EQ(transcribe_stem(audio, "guitar", RATE, raw), refine_onsets_by_attack(raw, audio, RATE, true));
}

// A held "other" note the recogniser names 120 ms after the beat with no
// attack in its band goes back to the beat of the song's grid; a piano
// note there stays near where it was named (quantisation only pulls it to
// a line that fits), and without the song's grid "other" keeps it too.
TEST(TranscribeStem, OtherNotesNamedLateGoBackToTheBeat) {
  const ChannelMajor audio = bass_line(3.0);
  const Notes raw = {Note(1.12, 2.0, 45, 90)};
  StemPipelineOptions options;
  options.bpm = 120.0;
  options.grid_offset = 0.0;
  const Notes other = transcribe_stem(audio, "other", RATE, raw, options);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].start(), 1.0);
  EXPECT_GT(transcribe_stem(audio, "piano", RATE, raw, options)[0].start(), 1.1);
  options.grid_offset.reset();
  EXPECT_GT(transcribe_stem(audio, "other", RATE, raw, options)[0].start(), 1.1);
}

TEST(TranscribeStem, LocalSilenceDropNeedsAMix) {
  const ChannelMajor audio = bass_line(3.0);
  const ChannelMajor mix = plus_constant(audio, 0.2f);
  const Notes raw = {Note(0.53, 1.2, 45, 90), Note(2.7, 2.9, 50, 90)};  // the second where the stem is silent
  EXPECT_EQ(transcribe_stem(audio, "piano", RATE, raw), raw);
  StemPipelineOptions with_mix;
  with_mix.mix = &mix;
  EXPECT_EQ(transcribe_stem(audio, "piano", RATE, raw, with_mix), Notes{raw[0]});
}

// A note the stem holds far below the mix at its pitch is another part's
// leak: the keys, the voice, the pads and the bass drop it; the guitar,
// whose chords share their pitches with louder parts, keeps it.
TEST(TranscribeStem, LeakedNotesGoExceptInTheGuitar) {
  const ChannelMajor line = bass_line(3.0);
  ChannelMajor stem = line;
  ChannelMajor mix = line;
  for (std::size_t i = 0; i < line.frames; ++i) {
    const double leaked = std::sin(2 * PI * pitch_frequency(69) * static_cast<double>(i) / RATE);
    for (std::size_t c = 0; c < 2; ++c) {
      stem.channel(c)[i] += static_cast<float>(0.005 * leaked);  // 36 dB below the mix
      mix.channel(c)[i] += static_cast<float>(0.305 * leaked);
    }
  }
  const Notes raw = {Note(0.6, 1.4, 45, 90), Note(1.6, 2.4, 69, 90)};
  StemPipelineOptions options;
  options.mix = &mix;
  for (const char* stem_name : {"piano", "other", "guitar"}) {
    SCOPED_TRACE(stem_name);
    const Notes out = transcribe_stem(stem, stem_name, RATE, raw, options);
    const bool guitar = std::string(stem_name) == "guitar";
    ASSERT_EQ(out.size(), guitar ? 2u : 1u);
    EXPECT_EQ(out[0].pitch(), 45);
  }
  // Without the mix nothing tells the leak.
  EXPECT_EQ(transcribe_stem(stem, "piano", RATE, raw).size(), 2u);
}

TEST(TranscribeStem, OverlapsMadeByQuantisationAreClipped) {
  const ChannelMajor silence(2, 3 * 44100);
  // A restrike (velocity kept) that quantisation moves into the first note.
  const Notes raw = {Note(0.0, 0.52, 60, 90), Note(0.53, 1.0, 60, 90)};
  StemPipelineOptions options;
  options.bpm = 120.0;
  options.division = 2;
  const Notes out = transcribe_stem(silence, "guitar", RATE, raw, options);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].start(), 0.5);
  EXPECT_NEAR(out[0].end(), 0.499, 1e-12);
}

}  // namespace
}  // namespace morvelin
