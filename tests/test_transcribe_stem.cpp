#include <gtest/gtest.h>

#include <cmath>

#include "core/transcription/transcribe_bass.h"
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

std::vector<std::string> describe(const Notes& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) out.push_back(to_string(n));
  return out;
}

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

// Raw notes of the bass line plus what the chain is for: an octave ghost,
// a split-off tail, a phantom pitch, a note out of range and a note where the
// stem is silent.
const Notes RAW = {
    Note(0.53, 1.52, 45, 90), Note(1.52, 2.5, 45, 50),  // split in two
    Note(0.6, 1.5, 57, 40),                             // octave ghost
    Note(1.0, 1.4, 52, 60),                             // phantom
    Note(1.2, 1.4, 80, 100),                            // out of range for bass
    Note(2.8, 2.9, 45, 90),                             // stem silent there
};

TEST(TranscribeStem, RunsTheStepsInOrder) {
  const ChannelMajor audio = bass_line(3.0);
  const ChannelMajor mix = plus_constant(audio, 0.2f);
  StemPipelineOptions options;
  options.bpm = 120.0;
  options.mix = &mix;
  const Notes out = transcribe_stem(audio, "bass", RATE, RAW, options);

  Notes expected = postprocess(RAW, "bass", &audio, RATE);
  expected = move_to_fundamentals(expected, audio, RATE, stem_range("bass").lowest);
  expected = verify_with_audio(expected, audio, RATE, verify_settings("bass"));
  expected = refine_onsets_by_attack(expected, audio, RATE);
  expected = drop_precursors(expected, audio, RATE);
  expected = merge_split_notes(expected, split_spacing(120.0));
  expected = fill_restrikes(expected, audio, RATE, stem_range("bass").lowest, split_spacing(120.0));
  expected = drop_when_stem_is_quiet(expected, audio, mix, RATE);
  expected = trim_release_tails(expected, audio, RATE);
  QuantizeSettings q;
  q.division = detect_division(expected, 120.0);
  expected = clip_at_next_onset(clip_same_pitch_overlaps(quantize(expected, 120.0, q)));
  EXPECT_EQ(describe(out), describe(expected));
  // What is left is the one real note, on the grid.
  ASSERT_EQ(out.size(), 1u) << ::testing::PrintToString(describe(out));
  EXPECT_EQ(out[0].pitch(), 45);
  EXPECT_EQ(out[0].velocity(), 127);
}

TEST(TranscribeStem, QuantisationOnlyWithATempoAndAStrength) {
  const ChannelMajor audio = bass_line(3.0);
  const Notes raw = {Note(0.53, 1.2, 45, 90), Note(1.3, 2.4, 45, 90)};
  const Notes verified = verify_with_audio(
      move_to_fundamentals(postprocess(raw, "bass", &audio, RATE), audio, RATE, stem_range("bass").lowest), audio, RATE,
      verify_settings("bass"));
  const Notes unquantised = clip_at_next_onset(clip_same_pitch_overlaps(trim_release_tails(
      fill_restrikes(
          merge_split_notes(drop_precursors(refine_onsets_by_attack(verified, audio, RATE), audio, RATE), split_spacing(0.0)),
          audio, RATE, stem_range("bass").lowest, split_spacing(0.0)),
      audio, RATE)));
  StemPipelineOptions zero_bpm;
  zero_bpm.bpm = 0.0;
  StemPipelineOptions no_strength;
  no_strength.bpm = 120.0;
  no_strength.quantize_strength = 0.0;
  EXPECT_EQ(transcribe_stem(audio, "bass", RATE, raw), unquantised);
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
