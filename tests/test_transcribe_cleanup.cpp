#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "core/dsp/fft.h"

#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_signal.h"
#include "core/transcription/transcribe_stem.h"
#include "tests/notes_test_util.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;
constexpr double PI = 3.14159265358979323846;
const double INF = std::numeric_limits<double>::infinity();

using test::describe;

// The step S of a stem's recipe, with the values it runs with there.
template <typename S>
S recipe_step(const std::string& stem) {
  const S* step = find_step<S>(stem_recipe(stem));
  EXPECT_NE(step, nullptr) << stem;
  return step != nullptr ? *step : S{};
}

// One channel: a sine at the pitch's frequency whose amplitude steps from
// `before` to `after` at `step_time` (phase continuous).
ChannelMajor stepped_tone(int pitch, double seconds, double step_time, double before, double after) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(1, frames);
  const double f0 = pitch_frequency(pitch);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    audio.channel(0)[i] = static_cast<float>((t < step_time ? before : after) * std::sin(2 * PI * f0 * t));
  }
  return audio;
}

TEST(PitchBands, EdgesAt44100) {
  struct Case {
    int pitch;
    std::size_t lo1, hi1, lo2, hi2;
  };
  const Case cases[] = {{21, 1, 3, 2, 4}, {60, 11, 14, 23, 27}, {69, 19, 23, 39, 44}, {108, 187, 203, 375, 404}};
  for (const Case& c : cases) {
    const auto bands = detail::pitch_bands(c.pitch, RATE);
    ASSERT_EQ(bands.size(), 2u) << c.pitch;
    EXPECT_EQ(bands[0].lo, c.lo1) << c.pitch;
    EXPECT_EQ(bands[0].hi, c.hi1) << c.pitch;
    EXPECT_EQ(bands[1].lo, c.lo2) << c.pitch;
    EXPECT_EQ(bands[1].hi, c.hi2) << c.pitch;
  }
  // Second harmonic above Nyquist: one band; fundamental above: none.
  EXPECT_EQ(detail::pitch_bands(127, 22050.0).size(), 0u);
  EXPECT_EQ(detail::pitch_bands(120, 22050.0).size(), 1u);  // 8.4 kHz, its octave past 11.025 kHz
  EXPECT_EQ(detail::pitch_bands(100, 22050.0).size(), 2u);
}

TEST(PitchBandEnergy, FramesAreCentredAndCounted) {
  EXPECT_TRUE(detail::pitch_band_energy(std::vector<double>(5000, 0.1), RATE, {}).empty());
  // An impulse at sample 2560 shows most strongly in frame 10.
  std::vector<double> mono(6000, 0.0);
  mono[2560] = 1.0;
  const auto env = detail::pitch_band_energy(mono, RATE, {60, 69});
  ASSERT_EQ(env.size(), 2u);
  const auto& e = env.at(69);
  ASSERT_EQ(e.size(), 1u + 6000u / 256u);
  EXPECT_EQ(std::max_element(e.begin(), e.end()) - e.begin(), 10);
  // Fewer samples than a hop: one frame.
  EXPECT_EQ(detail::pitch_band_energy(std::vector<double>(100, 0.5), RATE, {60}).at(60).size(), 1u);
}

// Asked for a few spans only, the envelopes hold a whole pass's bits inside
// them (spans overlapping, running past either end) and 0 elsewhere.
TEST(PitchBandEnergy, SpansHoldTheWholePassBitsAndNothingElse) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  ChannelMajor audio(1, 12000);
  for (float& v : audio.data) v = dist(rng);
  const std::vector<int> pitches = {48, 69};
  const auto whole = detail::pitch_band_energy(audio, RATE, pitches);
  const std::vector<detail::FrameSpan> spans = {{-3, 2}, {10, 14}, {12, 16}, {44, 1000}};
  const auto part = detail::pitch_band_energy_in(audio, RATE, pitches, spans);
  for (int p : pitches) {
    const auto& w = whole.at(p);
    const auto& got = part.at(p);
    ASSERT_EQ(got.size(), w.size());
    for (std::size_t f = 0; f < w.size(); ++f) {
      const bool inside = f < 2 || (f >= 10 && f < 16) || f >= 44;
      EXPECT_EQ(got[f], inside ? w[f] : 0.0) << p << " frame " << f;
    }
  }
}

// Inside a scope the envelopes of its audio come from one shared pass and
// are the bits of a pass of their own, whatever pitches are asked in what
// order (one below the piano's range included); other audio is untouched.
TEST(PitchBandEnergy, ScopeServesTheSameBitsAndOnlyItsOwnAudio) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1, 1);
  ChannelMajor audio(2, 9000), other(1, 9000);
  for (float& v : audio.data) v = dist(rng);
  for (float& v : other.data) v = dist(rng);
  const std::vector<std::vector<int>> asks = {{60, 72}, {45, 100, 60}, {12, 60}, {108}};
  std::vector<std::map<int, std::vector<double>>> alone;
  for (const auto& pitches : asks) alone.push_back(detail::pitch_band_energy(audio, RATE, pitches));
  const auto other_alone = detail::pitch_band_energy(other, RATE, {60});
  {
    const detail::BandEnergyScope scope(audio, RATE);
    for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(detail::pitch_band_energy(audio, RATE, asks[i]), alone[i]) << i;
    EXPECT_EQ(detail::pitch_band_energy(other, RATE, {60}), other_alone);
    {
      const detail::BandEnergyScope inner(other, RATE);
      EXPECT_EQ(detail::pitch_band_energy(other, RATE, {60}), other_alone);
      EXPECT_EQ(detail::pitch_band_energy(audio, RATE, {60, 72}), alone[0]);
    }
    EXPECT_EQ(detail::pitch_band_energy(audio, RATE, {45, 100, 60}), alone[1]);  // the outer scope again
  }
}

TEST(PitchBandEnergy, MatchesDirectFrameComputation) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> mono(5000);
  for (double& v : mono) v = dist(rng);
  const auto env = detail::pitch_band_energy(mono, RATE, {45, 100});
  const auto window = hann_symmetric(2048);
  RealFft fft(2048);
  ASSERT_EQ(env.at(45).size(), 1u + 5000u / 256u);
  for (std::size_t f = 0; f < env.at(45).size(); ++f) {
    std::vector<double> frame(2048, 0.0);  // centred on sample 256 f, zeros outside
    for (std::size_t i = 0; i < 2048; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(256 * f + i) - 1024;
      if (at >= 0 && at < 5000) frame[i] = mono[static_cast<std::size_t>(at)] * window[i];
    }
    const auto spectrum = fft.forward(frame);
    for (int pitch : {45, 100}) {
      double expected = 0;
      for (const auto& band : detail::pitch_bands(pitch, RATE)) {
        double largest = 0;
        for (std::size_t k = band.lo; k < band.hi; ++k) largest = std::max(largest, std::abs(spectrum[k]));
        expected += largest;
      }
      EXPECT_NEAR(env.at(pitch)[f], expected, 1e-9) << pitch << " frame " << f;
    }
  }
}

TEST(OnsetRise, WindowAroundTheOnsetFrame) {
  // At 44100 Hz: k = round(t x 172.27), 6 frames back, 4 ahead.
  std::vector<double> env(400, 1.0);
  const double t = 1.0;  // k = 172
  env[166] = 0.5;        // lowest "before" value, inside k-6..k
  env[165] = 0.01;       // outside the look-back
  env[176] = 10.0;       // highest "after" value, k+4
  env[177] = 100.0;      // outside the look-ahead
  EXPECT_NEAR(detail::onset_rise_db(env, RATE, t), 20 * std::log10(10.0 / 0.5), 1e-12);
  // Digital silence around the onset: both sides floored, 0 dB.
  EXPECT_EQ(detail::onset_rise_db(std::vector<double>(400, 0.0), RATE, t), 0.0);
  // One frame: nothing to compare.
  EXPECT_EQ(detail::onset_rise_db({5.0}, RATE, 0.0), INF);
  // Onsets near and past the last frame.
  std::vector<double> tail(10, 2.0);
  tail[9] = 4.0;
  EXPECT_EQ(detail::onset_rise_db(tail, RATE, 10.0), INF);  // a > F - 2
  EXPECT_NEAR(detail::onset_rise_db(tail, RATE, 9.0 * 256 / RATE), 20 * std::log10(2.0), 1e-12);  // k = 9
}

struct AttackCase {
  const char* name;
  double rise_db;  // amplitude step of the tone at 1.0 s
  Notes in;
  Notes out;
};

TEST(MergeRepeatsByAttack, RiseDecidesBetweenContinuationAndStrike) {
  const AttackCase cases[] = {
      {"2 dB rise after a 0.5 s gap: merged", 2.0, {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 60, 110)},
       {Note(0.0, 2.0, 60, 90)}},
      {"10 dB rise: both stay", 10.0, {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 60, 40)},
       {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 60, 40)}},
      {"new strike cuts the ringing note", 10.0, {Note(0.0, 1.2, 60, 90), Note(1.0, 2.0, 60, 90)},
       {Note(0.0, 1.0, 60, 90), Note(1.0, 2.0, 60, 90)}},
      {"same start: the first keeps 1 ms", 10.0, {Note(1.0, 2.0, 60, 90), Note(1.0, 1.5, 60, 80)},
       {Note(1.0, 1.001, 60, 90), Note(1.0, 1.5, 60, 80)}},
      {"other pitches untouched", 2.0, {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 62, 90)},
       {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 62, 90)}},
  };
  for (const AttackCase& c : cases) {
    const ChannelMajor audio = stepped_tone(60, 2.5, 1.0, 0.1, 0.1 * std::pow(10.0, c.rise_db / 20.0));
    EXPECT_EQ(describe(merge_repeats_by_attack(c.in, audio, RATE)), describe(c.out)) << c.name;
  }
}

// The recogniser's onset output at a note's start: the onset matrix of a
// stem (frames x 88) holding `strength` at `pitch` on the frame of time t.
basic_pitch::Activations onsets_at(int pitch, double t, float strength) {
  basic_pitch::Activations onsets(static_cast<std::size_t>(5.0 * basic_pitch::FRAMES_PER_SECOND), basic_pitch::NOTE_BINS);
  onsets.at(basic_pitch::frame_at_or_after(t, onsets.frames), static_cast<std::size_t>(pitch - basic_pitch::MIDI_OFFSET)) =
      strength;
  return onsets;
}

// A steady tone split in two by the recogniser, or struck again where a busy
// mix hides the rise: only the onset output can tell, when the step asks it.
TEST(MergeRepeatsByAttack, AnOnsetTheRecogniserHeardIsANewStrike) {
  const ChannelMajor steady = stepped_tone(60, 3.0, 0.0, 0.2, 0.2);
  const Notes in = {Note(0.0, 1.0, 60, 90), Note(1.0, 2.0, 60, 90)};
  const Notes merged = {Note(0.0, 2.0, 60, 90)};
  const struct {
    const char* name;
    std::optional<double> heard_onset;
    float strength;  // at pitch 60, 1.0 s
    int onset_pitch;
    const Notes& out;
  } cases[] = {
      {"sure onset: a new strike", 0.8, 0.85f, 60, in},
      {"weaker onset: split piece", 0.8, 0.75f, 60, merged},
      {"onset at another pitch", 0.8, 0.95f, 61, merged},
      {"step does not ask", std::nullopt, 0.95f, 60, merged},
  };
  for (const auto& c : cases) {
    RepeatStep step;
    step.check = RepeatCheck::attack;
    step.rise_db = 12.0;
    step.heard_onset = c.heard_onset;
    const basic_pitch::Activations onsets = onsets_at(c.onset_pitch, 1.0, c.strength);
    EXPECT_EQ(describe(merge_repeats_by_attack(in, steady, RATE, step, &onsets)), describe(c.out)) << c.name;
  }
  RepeatStep asks;
  asks.heard_onset = 0.5;
  EXPECT_EQ(describe(merge_repeats_by_attack(in, steady, RATE, asks, nullptr)), describe(merged)) << "no onset output";
}

// Notes struck together loudly are a chord of several voices; a soft note
// beginning with them (a leak under the stem's own sound) or a note alone is not.
TEST(StruckInChord, LoudNotesStruckTogether) {
  // Velocities 100, 90, 90, 80, 40, 100 and 100: the 90th percentile is the
  // sorted velocity at floor(0.9 * 6) = 5, 100.
  const Notes notes = {Note(1.0, 2.0, 60, 100), Note(1.02, 2.0, 64, 90), Note(1.04, 2.0, 67, 90),
                       Note(2.0, 3.0, 60, 80),  Note(2.01, 3.0, 64, 40), Note(3.0, 4.0, 62, 100),
                       Note(3.05, 4.0, 65, 100)};
  const struct {
    const char* name;
    int partners;
    double loudness;
    std::vector<char> struck;
  } cases[] = {
      {"one partner", 1, 0.8, {1, 1, 1, 0, 0, 0, 0}},
      {"two partners: the middle note has both", 2, 0.8, {0, 1, 0, 0, 0, 0, 0}},
      {"louder asked", 1, 0.95, {0, 0, 0, 0, 0, 0, 0}},
      {"a soft partner counts when loud enough", 1, 0.4, {1, 1, 1, 1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SeveralVoices voices;
    voices.partners = c.partners;
    voices.loudness = c.loudness;
    EXPECT_EQ(struck_in_chord(notes, voices), c.struck) << c.name;
  }
  // The same pitch twice is not a chord; the notes' order is kept.
  EXPECT_EQ(struck_in_chord({Note(1.01, 2.0, 60, 90), Note(1.0, 2.0, 60, 90)}, SeveralVoices{}),
            (std::vector<char>{0, 0}));
  EXPECT_EQ(struck_in_chord({Note(1.01, 2.0, 64, 90), Note(5.0, 6.0, 62, 90), Note(1.0, 2.0, 60, 90)}, SeveralVoices{}),
            (std::vector<char>{1, 0, 1}));
  EXPECT_TRUE(struck_in_chord({}, SeveralVoices{}).empty());
}

TEST(MergeRepeatsByAttack, RingLimitAndDigitalSilence) {
  const ChannelMajor steady = stepped_tone(60, 4.0, 0.0, 0.2, 0.2);
  const ChannelMajor silence(2, 4 * 44100);
  for (const ChannelMajor* audio : {&steady, &silence}) {
    // 1.5 s after the end: judged, no rise, merged.
    EXPECT_EQ(describe(merge_repeats_by_attack({Note(0.0, 0.5, 60, 90), Note(2.0, 3.0, 60, 90)}, *audio, RATE)),
              describe({Note(0.0, 3.0, 60, 90)}));
    // 1.6 s after: left alone.
    EXPECT_EQ(describe(merge_repeats_by_attack({Note(2.1, 3.0, 60, 90), Note(0.0, 0.5, 60, 90)}, *audio, RATE)),
              describe({Note(0.0, 0.5, 60, 90), Note(2.1, 3.0, 60, 90)}));
  }
  EXPECT_TRUE(merge_repeats_by_attack({}, steady, RATE).empty());
}

TEST(MergeRepeatsByAttack, StemShorterThanAHopKeepsEveryNote) {
  const ChannelMajor tiny(1, 200);
  const Notes in = {Note(0.0, 0.5, 60, 90), Note(1.0, 2.0, 60, 90), Note(1.5, 2.5, 60, 10)};
  // Every judged note is a new strike and cuts the one still sounding.
  EXPECT_EQ(describe(merge_repeats_by_attack(in, tiny, RATE)),
            describe({Note(0.0, 0.5, 60, 90), Note(1.0, 1.5, 60, 90), Note(1.5, 2.5, 60, 10)}));
}

// A quiet upstroke after an accent (velocity 60 after 90) reads as a split
// held note to the velocity rule; the audio keeps it when the string is
// struck again, and the velocity rule alone still decides otherwise.
TEST(MergeRepeatsHeard, ARiseAtTheOnsetVetoesTheMerge) {
  const AttackCase cases[] = {
      {"12 dB rise: a restrike", 12.0, {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 60)},
       {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 60)}},
      {"no rise: a split held note", 0.0, {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 60)},
       {Note(0.0, 1.5, 60, 90)}},
      {"3 dB rise stays under the veto", 3.0, {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 60)},
       {Note(0.0, 1.5, 60, 90)}},
      {"restrike by velocity needs no audio", 0.0, {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 85)},
       {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 85)}},
      {"a gap past max_gap is never merged", 0.0, {Note(0.0, 0.5, 60, 90), Note(1.0, 1.5, 60, 60)},
       {Note(0.0, 0.5, 60, 90), Note(1.0, 1.5, 60, 60)}},
  };
  for (const AttackCase& c : cases) {
    const ChannelMajor audio = stepped_tone(60, 2.0, 1.0, 0.05, 0.05 * std::pow(10.0, c.rise_db / 20.0));
    EXPECT_EQ(describe(merge_repeats_heard(c.in, audio, RATE)), describe(c.out)) << c.name;
    // In the chain a guitar's onsets first go to their attacks.
    EXPECT_EQ(describe(postprocess(c.in, "guitar", &audio, RATE)),
              describe(merge_repeats_heard(refine_onsets_by_attack(c.in, audio, RATE, true), audio, RATE)))
        << c.name;
  }
  // Other stems merge by velocity alone.
  const ChannelMajor struck = stepped_tone(60, 2.0, 1.0, 0.05, 0.2);
  EXPECT_EQ(describe(postprocess({Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 60)}, "bass", &struck, RATE)),
            describe({Note(0.0, 1.5, 60, 90)}));
}

TEST(Postprocess, MergePathDependsOnStemAudioAndRate) {
  // Velocity merging keeps the restrike (90 >= 80); merging by attack on
  // digital silence sees no rise and joins the two.
  const Notes in = {Note(0.0, 1.0, 60, 100), Note(1.0, 2.0, 60, 90)};
  const Notes two = in;
  const Notes one = {Note(0.0, 2.0, 60, 100)};
  const ChannelMajor silence(2, 3 * 44100);
  EXPECT_EQ(postprocess(in, "piano", &silence, RATE), one);
  EXPECT_EQ(postprocess(in, "piano"), two);
  EXPECT_EQ(postprocess(in, "piano", &silence, 0.0), two);
  EXPECT_EQ(postprocess(in, "guitar", &silence, RATE), two);
  EXPECT_EQ(postprocess(in, "other", &silence, RATE), one);
  EXPECT_EQ(postprocess(in, "other"), two);
  // A 4.5 dB rise is a new strike of a piano key, a swell of a held pad;
  // so is a 10 dB one, the most an ensemble's chorus or a tremolo reaches.
  for (const double rise_db : {4.5, 10.0}) {
    const ChannelMajor swell = stepped_tone(60, 2.5, 1.0, 0.1, 0.1 * std::pow(10.0, rise_db / 20.0));
    EXPECT_EQ(postprocess(in, "piano", &swell, RATE), two) << rise_db;
    EXPECT_EQ(postprocess(in, "other", &swell, RATE), one) << rise_db;
  }
  const ChannelMajor struck = stepped_tone(60, 2.5, 1.0, 0.1, 0.5);  // 14 dB
  EXPECT_EQ(postprocess(in, "other", &struck, RATE), two);
}

// A clean-up case: notes of a stem in, the notes that must come out.
struct StemCase {
  const char* name;
  std::string stem;
  Notes in;
  Notes out;
};

// A sung note the recogniser splits into abutting pieces of like velocity
// (a vibrato's swell) is one note unless the voice rises by 12 dB; a note
// sung again after a breath stays whatever its rise.
TEST(Postprocess, VocalPiecesThatAbutAreOneNoteUnlessTheVoiceRisesAgain) {
  const StemCase cases[] = {
      {"abutting, 10 dB swell: one note", "vocals", {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 88)},
       {Note(0.0, 1.5, 60, 90)}},
      {"40 ms apart: still one", "vocals", {Note(0.0, 0.96, 60, 90), Note(1.0, 1.5, 60, 88)},
       {Note(0.0, 1.5, 60, 90)}},
      {"after a 200 ms breath: two", "vocals", {Note(0.0, 0.8, 60, 90), Note(1.0, 1.5, 60, 88)},
       {Note(0.0, 0.8, 60, 90), Note(1.0, 1.5, 60, 88)}},
  };
  const ChannelMajor swell = stepped_tone(60, 2.0, 1.0, 0.05, 0.05 * std::pow(10.0, 10.0 / 20.0));
  for (const StemCase& c : cases)
    EXPECT_EQ(describe(postprocess(c.in, c.stem, &swell, RATE)), describe(c.out)) << c.name;
  const ChannelMajor again = stepped_tone(60, 2.0, 1.0, 0.05, 0.3);  // 15.6 dB
  const Notes abutting = {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 88)};
  EXPECT_EQ(postprocess(abutting, "vocals", &again, RATE), abutting);
}

TEST(Postprocess, StepOrder) {
  const StemCase cases[] = {
      // Out-of-range 72 would remove 48 as a ghost if the gate ran later.
      {"gate before ghosts", "bass", {Note(0.0, 1.0, 72, 100), Note(0.0, 1.0, 48, 60)}, {Note(0.0, 1.0, 48, 60)}},
      // A 30 ms strong note would remove its octave if short notes stayed.
      {"short drop before ghosts", "piano", {Note(0.0, 0.03, 72, 100), Note(0.0, 1.0, 60, 50)},
       {Note(0.0, 1.0, 60, 50)}},
      // Merging first would join the ghost into a long note that overlaps
      // the strong one enough to go as a whole.
      {"ghosts before merging", "other",
       {Note(0.0, 1.0, 48, 100), Note(0.0, 1.0, 60, 50), Note(1.0, 3.0, 60, 30)},
       {Note(0.0, 1.0, 48, 100), Note(1.0, 3.0, 60, 30)}},
      {"quiet and short drops with defaults", "vocals",
       {Note(0.0, 1.0, 60, 17), Note(2.0, 2.04, 62, 90), Note(0.0, 0.045, 64, 18)}, {Note(0.0, 0.045, 64, 18)}},
      {"canonical result from shuffled input", "guitar",
       {Note(2.0, 3.0, 50, 90), Note(0.0, 1.0, 70, 90), Note(0.0, 1.0, 52, 90)},
       {Note(0.0, 1.0, 52, 90), Note(0.0, 1.0, 70, 90), Note(2.0, 3.0, 50, 90)}},
  };
  for (const StemCase& c : cases) EXPECT_EQ(describe(postprocess(c.in, c.stem)), describe(c.out)) << c.name;
}

// A power chord (a low note, its fifth and its octave struck together) is
// played as a whole on guitar: its soft octave is no ghost. Anything else
// keeps the velocity rule.
// One channel: steady sines, each (pitch, amplitude) over the whole length.
ChannelMajor steady_chord(const std::vector<std::pair<int, double>>& tones, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(1, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = 0.0;
    for (const auto& [pitch, amplitude] : tones) v += amplitude * std::sin(2 * PI * pitch_frequency(pitch) * t);
    audio.channel(0)[i] = static_cast<float>(v);
  }
  return audio;
}

// The stem plays pitch 60 and holds pitch 67 at `leak` of the level the mix
// has there (another stem plays it, in phase): the note at 67 goes when its
// share lies more than below_db under the mix. The note at 60 stays, and so
// does one after the audio ends, where the mix holds nothing.
TEST(DropLeakedNotes, ANoteTheStemHoldsFarBelowTheMixGoes) {
  struct Case {
    double share_db;
    double below_db;
    bool kept;
  };
  const Case cases[] = {{-24.0, 18.0, false}, {-12.0, 18.0, true}, {-12.0, 9.0, false}, {-17.0, 18.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.share_db << " dB, below " << c.below_db);
    const double share = std::pow(10.0, c.share_db / 20.0);
    const double played = 0.2;
    const double leak = share * played / (1.0 - share);  // leak / (leak + played) = share
    const ChannelMajor stem = steady_chord({{60, 0.2}, {67, leak}}, 2.0);
    const ChannelMajor mix = steady_chord({{60, 0.2}, {67, leak + played}}, 2.0);
    // Input order, not canonical.
    const Notes notes = {Note(1.0, 1.5, 67, 80), Note(0.5, 1.5, 60, 80), Note(2.5, 2.8, 67, 80)};
    const Notes expected = c.kept ? notes : Notes{notes[1], notes[2]};
    EXPECT_EQ(describe(drop_leaked_notes(notes, stem, mix, RATE, c.below_db, 0.1)), describe(expected));
  }
}

TEST(OctaveGhosts, GuitarKeepsTheOctaveOfAPowerChord) {
  const Note low(0.0, 0.5, 40, 100), third(0.0, 0.5, 44, 80), fifth(0.01, 0.5, 47, 80), octave(0.02, 0.5, 52, 50);
  const Note loud_octave = octave.with_velocity(100);
  const StemCase cases[] = {
      {"power chord", "guitar", {low, fifth, octave}, {low, fifth, octave}},
      {"power chord on piano without audio", "piano", {low, fifth, octave}, {low, fifth}},
      {"single note and its ghost", "guitar", {low, octave}, {low}},
      {"a third makes a full chord", "guitar", {low, fifth, third, octave}, {low, third, fifth}},
      {"fifth struck later", "guitar", {low, fifth.with_times(0.06, 0.5), octave}, {low, fifth.with_times(0.06, 0.5)}},
      {"octave struck later", "guitar", {low, fifth, octave.with_times(0.08, 0.5)}, {low, fifth}},
      {"two octaves up", "guitar", {low, fifth, Note(0.02, 0.5, 64, 50)}, {low, fifth}},
      {"low note weaker than its octave", "guitar", {low.with_velocity(50), fifth, loud_octave}, {fifth, loud_octave}},
  };
  for (const StemCase& c : cases) EXPECT_EQ(describe(postprocess(c.in, c.stem)), describe(c.out)) << c.name;
}

}  // namespace
}  // namespace morvelin

namespace morvelin {
namespace {

// A piano-like tone of pitch 48 (harmonics 1, 1/2, 1/3, ... falling off
// smoothly), with or without a second string an octave up (its fundamental
// and a second harmonic of half its level).
ChannelMajor octave_fixture(double upper_amplitude) {
  const auto frames = static_cast<std::size_t>(2.0 * RATE);
  ChannelMajor audio(1, frames);
  const double f0 = pitch_frequency(48);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = upper_amplitude * (std::sin(2 * PI * 2 * f0 * t) + 0.5 * std::sin(2 * PI * 4 * f0 * t));
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * PI * h * f0 * t) / h;
    audio.channel(0)[i] = static_cast<float>(0.1 * v);
  }
  return audio;
}

// The weak upper note of an octave stays on piano when the lower note's
// second harmonic stands out of its series (a second string), and goes as a
// ghost when the series falls off smoothly; other stems, and ghosts below,
// are judged by velocity alone.
TEST(OctaveGhosts, PianoKeepsAnOctaveTheAudioHolds) {
  const Notes notes = {Note(0.5, 1.5, 48, 100), Note(0.5, 1.5, 60, 60)};
  const Notes strong_only = {notes[0]};
  const ChannelMajor played = octave_fixture(1.5), ghost = octave_fixture(0.0);
  EXPECT_GE(detail::harmonic_peak_db(played, RATE, pitch_frequency(48), 2, 0.5), GhostStep{}.peak_db);
  EXPECT_LT(detail::harmonic_peak_db(ghost, RATE, pitch_frequency(48), 2, 0.5), 0.0);
  EXPECT_EQ(postprocess(notes, "piano", &played, RATE), notes);
  EXPECT_EQ(postprocess(notes, "piano", &ghost, RATE), strong_only);
  EXPECT_EQ(postprocess(notes, "guitar", &played, RATE), strong_only);
  EXPECT_EQ(postprocess(notes, "piano"), strong_only);  // no audio: velocity alone
  const Notes below = {Note(0.5, 1.5, 60, 100), Note(0.5, 1.5, 48, 60)};
  EXPECT_EQ(postprocess(below, "piano", &played, RATE), Notes{below[0]});
}

// A softer upper string: its fundamental alone is no 9 dB peak, but together
// with its second harmonic it stands out of the series. That is enough for an
// octave struck with its lower note, not for one that begins while the lower
// note rings.
TEST(OctaveGhosts, AnOctaveStruckTogetherIsJudgedOnItsFirstTwoHarmonics) {
  const ChannelMajor soft = octave_fixture(0.7), ghost = octave_fixture(0.0);
  const double f0 = pitch_frequency(48);
  const std::vector<double> peaks = detail::harmonic_peaks_db(soft, RATE, f0, {2, 4, 170}, 0.5);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_LT(peaks[0], GhostStep{}.peak_db);
  EXPECT_GE(0.5 * (peaks[0] + peaks[1]), GhostStep{}.series_db);
  EXPECT_EQ(peaks[2], -INF);  // its upper neighbour lies past Nyquist at 44.1 kHz
  EXPECT_EQ(peaks[0], detail::harmonic_peak_db(soft, RATE, f0, 2, 0.5));

  const Notes together = {Note(0.5, 1.5, 48, 100), Note(0.52, 1.5, 60, 60)};
  const Notes late = {Note(0.2, 1.5, 48, 100), Note(0.5, 1.5, 60, 60)};
  EXPECT_EQ(postprocess(together, "piano", &soft, RATE), together);
  EXPECT_EQ(postprocess(together, "piano", &ghost, RATE), Notes{together[0]});
  EXPECT_EQ(postprocess(late, "piano", &soft, RATE), Notes{late[0]});
  EXPECT_EQ(postprocess(together, "other", &soft, RATE), together);
  // A strong peak keeps an upper key struck over a ringing bass on piano;
  // in a sustained sound it is one note's register and goes.
  const ChannelMajor loud = octave_fixture(1.5);
  EXPECT_EQ(postprocess(late, "piano", &loud, RATE), late);
  EXPECT_EQ(postprocess(late, "other", &loud, RATE), Notes{late[0]});
  EXPECT_EQ(postprocess(late, "guitar", &loud, RATE), Notes{late[0]});
}

// Where the audio holds no octave peak, a held sound's octave that begins
// with its lower note and lasts most of it (an organ's register) stays on a
// sustained stem; shorter, later, or on piano, it goes as a ghost.
TEST(OctaveGhosts, AHeldSoundDoubledAtTheOctaveKeepsBoth) {
  const ChannelMajor ghost = octave_fixture(0.0);
  struct Case {
    const char* name;
    Note upper;
    bool ringing;
    bool kept;
  };
  const Case cases[] = {
      {"held the whole way", Note(0.52, 1.5, 60, 60), false, true},
      {"over 80 % of the lower note", Note(0.52, 1.35, 60, 60), false, true},
      {"a third of it", Note(0.52, 0.85, 60, 60), false, false},
      {"begins later", Note(0.6, 1.5, 60, 60), false, false},
      {"piano", Note(0.52, 1.5, 60, 60), true, false},
  };
  for (const Case& c : cases) {
    const Notes in = {Note(0.5, 1.5, 48, 100), c.upper};
    GhostStep step;
    step.ringing_peaks = c.ringing;
    const Notes out = remove_octave_ghosts_heard(in, ghost, RATE, step);
    EXPECT_EQ(out.size(), c.kept ? 2u : 1u) << c.name;
  }
}

// An upper note the harmonics call a ghost stays when the recogniser is sure
// it began there.
TEST(OctaveGhosts, AnUpperNoteTheRecogniserHeardBeginStays) {
  const ChannelMajor ghost = octave_fixture(0.0);
  const Notes in = {Note(0.5, 1.5, 48, 100), Note(0.6, 1.5, 60, 60)};
  GhostStep step;
  step.heard_onset = 0.8;
  for (const auto& [strength, kept] : {std::pair{0.9f, true}, std::pair{0.7f, false}}) {
    const basic_pitch::Activations onsets = onsets_at(60, 0.6, strength);
    EXPECT_EQ(remove_octave_ghosts_heard(in, ghost, RATE, step, &onsets).size(), kept ? 2u : 1u) << strength;
  }
  EXPECT_EQ(remove_octave_ghosts_heard(in, ghost, RATE, step, nullptr).size(), 1u);
}

}  // namespace
}  // namespace morvelin

namespace morvelin {
namespace {

// One channel: a sine at the pitch's frequency under an amplitude envelope.
template <typename Envelope>
ChannelMajor shaped_tone(int pitch, double seconds, Envelope amplitude) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(1, frames);
  const double f0 = pitch_frequency(pitch);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    audio.channel(0)[i] = static_cast<float>(amplitude(t) * std::sin(2 * PI * f0 * t));
  }
  return audio;
}

double decibels(double db) { return std::pow(10.0, db / 20.0); }

TEST(TrimReleaseTails, EndsWhereTheSoundIsLetGo) {
  // Held at 0.2 until 1.0 s, then released at 600 dB/s: the recognised note
  // runs on through the tail to 1.4 s.
  const ChannelMajor released = shaped_tone(60, 2.0, [](double t) { return t < 1.0 ? 0.2 : 0.2 * decibels(-600 * (t - 1.0)); });
  // A plucked string: 20 dB/s from the start, never let go.
  const ChannelMajor decaying = shaped_tone(60, 2.0, [](double t) { return 0.5 * decibels(-20 * t); });
  // Vibrato-like dip of 12 dB for 30 ms at 0.5 s that comes back.
  const ChannelMajor dipping =
      shaped_tone(60, 2.0, [](double t) { return (t > 0.5 && t < 0.53) ? 0.2 * decibels(-12) : 0.2; });
  const ChannelMajor silence(1, 2 * 44100);
  // A voice held to 1.0 s, then let go at 70 dB/s.
  const ChannelMajor sung =
      shaped_tone(60, 2.0, [](double t) { return t < 1.0 ? 0.2 : 0.2 * decibels(-70 * (t - 1.0)); });
  // A muted string dying away at 80 dB/s on its own.
  const ChannelMajor muted = shaped_tone(60, 2.0, [](double t) { return 0.5 * decibels(-80 * t); });
  const double guitar = recipe_step<ReleaseStep>("guitar").span;
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Note note;
    double lo, hi;  // bounds of the end
    double span = ReleaseStep{}.span;
  };
  const Case cases[] = {
      {"release", &released, Note(0.1, 1.4, 60, 90), 0.98, 1.02},
      {"note ends before the release: never longer", &released, Note(0.1, 0.8, 60, 90), 0.8, 0.8},
      {"natural decay", &decaying, Note(0.0, 1.5, 60, 90), 1.5, 1.5},
      {"dip that recovers", &dipping, Note(0.0, 1.0, 60, 90), 1.0, 1.0},
      {"digital silence", &silence, Note(0.2, 1.0, 60, 90), 1.0, 1.0},
      {"a note that starts in the tail keeps 30 ms", &released, Note(0.99, 1.4, 60, 90), 1.02, 1.04},
      {"a slower release", &sung, Note(0.1, 1.5, 60, 90), 1.0, 1.08},
      {"guitar: a fast release", &released, Note(0.1, 1.4, 60, 90), 0.98, 1.02, guitar},
      {"guitar: no cut at a voice's release rate", &sung, Note(0.1, 1.5, 60, 90), 1.5, 1.5, guitar},
      {"guitar: a string dying away on its own", &muted, Note(0.0, 0.6, 60, 90), 0.6, 0.6, guitar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseStep step;
    step.span = c.span;
    const Notes out = trim_release_tails({c.note}, *c.audio, RATE, step);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GE(out[0].end(), c.lo - 1e-9);
    EXPECT_LE(out[0].end(), c.hi + 1e-9);
    EXPECT_EQ(out[0].start(), c.note.start());
    EXPECT_EQ(out[0].velocity(), c.note.velocity());
  }
}

// A low E struck at 1.0 s and recognised 60 ms late: the onset goes back to
// the attack (the centred analysis frames see a sudden one up to 25 ms
// early), unless the attack lies out of reach (too far back, or before a
// note of another pitch that is not one of its harmonics; in chords mode,
// before an earlier note of its own pitch).
TEST(RefineOnsetsByAttack, OnsetsGoBackToTheAttack) {
  const ChannelMajor struck = shaped_tone(40, 2.0, [](double t) { return t < 1.0 ? 0.0 : 0.3; });
  const ChannelMajor steady = shaped_tone(40, 2.0, [](double) { return 0.3; });
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Notes in;
    double lo, hi;  // bounds of the pitch-40 note's new start
    bool chords = false;
  };
  const Case cases[] = {
      {"late onset", &struck, {Note(1.06, 1.5, 40, 90)}, 0.975, 1.015},
      {"no attack near", &steady, {Note(1.06, 1.5, 40, 90)}, 1.06, 1.06},
      {"attack more than 100 ms back", &struck, {Note(1.15, 1.5, 40, 90)}, 1.15, 1.15},
      {"an earlier note of another pitch bounds the search", &struck,
       {Note(1.06, 1.5, 40, 90), Note(1.03, 1.05, 45, 90)}, 1.06, 1.06},
      {"its own harmonic heard first does not", &struck, {Note(1.06, 1.5, 40, 90), Note(1.0, 1.2, 52, 60)},
       0.975, 1.015},
      {"in a chord another pitch does not bound it", &struck, {Note(1.06, 1.5, 40, 90), Note(1.03, 1.05, 45, 90)},
       0.975, 1.015, true},
      {"in a chord its own earlier note does", &struck, {Note(1.06, 1.5, 40, 90), Note(1.03, 1.05, 40, 90)},
       1.06, 1.06, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notes out = refine_onsets_by_attack(c.in, *c.audio, RATE, c.chords);
    ASSERT_EQ(out.size(), c.in.size());
    const auto note =
        std::find_if(out.begin(), out.end(), [](const Note& n) { return n.pitch() == 40 && n.end() == 1.5; });
    ASSERT_NE(note, out.end());
    EXPECT_GE(note->start(), c.lo - 1e-9);
    EXPECT_LE(note->start(), c.hi + 1e-9);
    EXPECT_EQ(note->end(), 1.5);
  }
  EXPECT_TRUE(refine_onsets_by_attack({}, struck, RATE).empty());
}

// A lead of two layers 10 cents apart: a held note beats, its level falling
// about 20 dB every 350 ms and coming back as steeply as an attack. B4 from
// 0.55 s dips at 0.725 s and comes back; C5 (a semitone up, the same bins at
// its fundamental) follows at 0.80 s and is named on time there. The way
// back up is B4's sound and does not move C5's onset; a C5 named late after
// a B4 that stopped keeps going back to its own attack; in chords mode no
// rise is passed over.
TEST(RefineOnsetsByAttack, ABeatInTheNoteBeforeIsNoAttack) {
  const auto lead = [](double b4_end, double c5_start) {
    const auto frames = static_cast<std::size_t>(1.4 * RATE);
    ChannelMajor audio(1, frames);
    const double detune = std::pow(2.0, 5.0 / 1200.0);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / RATE;
      double v = 0.0;
      for (const auto& [pitch, from, to] : {std::tuple{71, 0.55, b4_end}, std::tuple{72, c5_start, 1.4}}) {
        if (t < from || t >= to) continue;
        const double f0 = pitch_frequency(pitch);
        v += 0.15 * (std::sin(2 * PI * f0 * detune * (t - from)) + std::sin(2 * PI * f0 / detune * (t - from)));
      }
      audio.channel(0)[i] = static_cast<float>(v);
    }
    return audio;
  };
  const ChannelMajor legato = lead(0.80, 0.80);
  const ChannelMajor detached = lead(0.70, 0.75);
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    double c5_named;
    double lo, hi;  // bounds of C5's new start
    bool chords = false;
  };
  const Case cases[] = {
      {"the beat of the note before", &legato, 0.80, 0.80, 0.80},
      {"its own attack after the note before stopped", &detached, 0.80, 0.725, 0.765},
      {"in chords mode nothing is passed over", &legato, 0.80, 0.70, 0.77, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notes in = {Note(0.55, c.c5_named, 71, 90), Note(c.c5_named, 1.4, 72, 90)};
    const Notes out = refine_onsets_by_attack(in, *c.audio, RATE, c.chords);
    ASSERT_EQ(out.size(), 2u);
    const auto c5 = std::find_if(out.begin(), out.end(), [](const Note& n) { return n.pitch() == 72; });
    ASSERT_NE(c5, out.end());
    EXPECT_GE(c5->start(), c.lo - 1e-9);
    EXPECT_LE(c5->start(), c.hi + 1e-9);
  }
}

// A strings-like note whose amplitude ramps up from 1.0 s over 300 ms is
// recognised at 1.15 s, half way up: the onset goes back to 30 % of that
// level, about 45 ms into the ramp. A sharp attack stays within a frame of
// itself; a note with no rise before it, or whose rise lies inside an
// earlier note of its pitch, stays put; nothing moves later.
TEST(MoveOnsetsToRise, OnsetsGoBackToWhereTheSoundBegan) {
  const auto ramp = [](double t) { return 0.3 * std::clamp((t - 1.0) / 0.3, 0.0, 1.0); };
  const ChannelMajor swelling = shaped_tone(57, 2.5, ramp);
  const ChannelMajor struck = shaped_tone(57, 2.5, [](double t) { return t < 1.0 ? 0.0 : 0.3; });
  const ChannelMajor steady = shaped_tone(57, 2.5, [](double) { return 0.3; });
  // A held note from 0.2 s to 0.9 s, then the same pitch swelling from 1.0 s.
  const ChannelMajor again =
      shaped_tone(57, 2.5, [&](double t) { return t >= 0.2 && t < 0.9 ? 0.3 : ramp(t); });
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Notes in;
    double lo, hi;  // bounds of the new start of the note ending at 2.0 s
  };
  const Case cases[] = {
      {"slow attack recognised late", &swelling, {Note(1.15, 2.0, 57, 90)}, 1.02, 1.06},
      {"sharp attack on time", &struck, {Note(1.01, 2.0, 57, 90)}, 0.99, 1.01},
      {"sharp attack recognised late", &struck, {Note(1.08, 2.0, 57, 90)}, 0.99, 1.01},
      {"no rise before it", &steady, {Note(1.15, 2.0, 57, 90)}, 1.15, 1.15},
      {"digital silence", &steady, {Note(0.0, 2.0, 57, 90)}, 0.0, 0.0},
      {"the rise began more than 300 ms back", &swelling, {Note(1.45, 2.0, 57, 90)}, 1.15, 1.45},
      {"an earlier note of the pitch bounds it", &again, {Note(0.2, 1.08, 57, 90), Note(1.15, 2.0, 57, 90)},
       1.08, 1.15},
      {"a note of another pitch does not", &swelling, {Note(1.1, 1.12, 64, 90), Note(1.15, 2.0, 57, 90)}, 1.02,
       1.06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notes out = move_onsets_to_rise(c.in, *c.audio, RATE);
    ASSERT_EQ(out.size(), c.in.size());
    const auto note = std::find_if(out.begin(), out.end(), [](const Note& n) { return n.end() == 2.0; });
    ASSERT_NE(note, out.end());
    EXPECT_GE(note->start(), c.lo - 1e-9);
    EXPECT_LE(note->start(), c.hi + 1e-9);
    EXPECT_EQ(note->velocity(), 90);
  }
  EXPECT_TRUE(move_onsets_to_rise({}, struck, RATE).empty());
}

// A pad whose pitch 60 sounds throughout (its band shows no rise when the
// note is named) and a pitch 67 struck at 1.06 s, on a 120 BPM grid from
// 0 s (beat lines every 0.5 s): a note named without an attack within half
// a beat after a line goes back to it; the cases list what keeps a note.
TEST(LateOnsetsToBeats, ANoteNamedLateWithoutAnAttackGoesBackToItsBeat) {
  ChannelMajor audio = shaped_tone(60, 2.5, [](double) { return 0.2; });
  const ChannelMajor struck = shaped_tone(67, 2.5, [](double t) { return t < 1.06 ? 0.0 : 0.2; });
  for (std::size_t i = 0; i < audio.data.size(); ++i) audio.data[i] += struck.data[i];
  struct Case {
    const char* name;
    Notes in;
    double start;  // of the pitch-60 note ending at 2.0 s
    double first_beat = 0.0;
    double bpm = 120.0;
  };
  const Case cases[] = {
      {"named 120 ms late", {Note(1.12, 2.0, 60, 90)}, 1.0},
      {"more than half a beat late", {Note(1.3, 2.0, 60, 90)}, 1.3},
      {"on its line", {Note(1.0, 2.0, 60, 90)}, 1.0},
      {"the line lies before the first beat", {Note(1.05, 2.0, 60, 90)}, 1.05, 1.1},
      {"the grid from a later first beat", {Note(1.12, 2.0, 60, 90)}, 1.1, 0.1},
      {"inside an earlier note of its pitch", {Note(0.2, 1.05, 60, 90), Note(1.12, 2.0, 60, 90)}, 1.12},
      {"past a struck note in between", {Note(1.06, 1.5, 67, 90), Note(1.12, 2.0, 60, 90)}, 1.12},
      {"a chord tone on the line does not hold it", {Note(1.01, 1.5, 67, 90), Note(1.12, 2.0, 60, 90)}, 1.0},
      {"no tempo", {Note(1.12, 2.0, 60, 90)}, 1.12, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notes out = late_onsets_to_beats(c.in, audio, RATE, c.bpm, c.first_beat);
    ASSERT_EQ(out.size(), c.in.size());
    const auto note =
        std::find_if(out.begin(), out.end(), [](const Note& n) { return n.pitch() == 60 && n.end() == 2.0; });
    ASSERT_NE(note, out.end());
    EXPECT_NEAR(note->start(), c.start, 1e-9);
  }
  // Struck at its onset: it stays.
  const Notes struck_note = {Note(1.06, 2.0, 67, 90)};
  EXPECT_EQ(late_onsets_to_beats(struck_note, audio, RATE, 120.0, 0.0), struck_note);
}

// A bass note struck at 1.0 s, recognised with a short piece of its pitch
// before it: the piece goes when it has no attack of its own and the note
// after it has one; a struck note, a piece farther away, another pitch or a
// following note without an attack keep everything.
TEST(DropPrecursors, APieceBeforeTheAttackGoes) {
  const ChannelMajor struck = shaped_tone(40, 2.0, [](double t) { return t < 1.0 ? 0.0 : 0.3; });
  const ChannelMajor twice =
      shaped_tone(40, 2.0, [](double t) { return (t >= 0.5 && t < 0.95) || t >= 1.0 ? 0.3 : 0.0; });
  const ChannelMajor steady = shaped_tone(40, 2.0, [](double) { return 0.3; });
  const Note main(1.0, 1.5, 40, 90);
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Notes in;
    Notes out;
  };
  const Case cases[] = {
      {"a precursor", &struck, {Note(0.9, 0.98, 40, 60), main}, {main}},
      {"a struck note before", &twice, {Note(0.5, 0.95, 40, 90), main}, {Note(0.5, 0.95, 40, 90), main}},
      {"a gap wider than max_gap", &struck, {Note(0.8, 0.9, 40, 60), main}, {Note(0.8, 0.9, 40, 60), main}},
      {"another pitch", &struck, {Note(0.9, 0.98, 45, 60), main}, {Note(0.9, 0.98, 45, 60), main}},
      {"another onset between", &struck, {Note(0.9, 1.2, 40, 60), Note(0.95, 0.99, 52, 60), main},
       {Note(0.9, 1.2, 40, 60), Note(0.95, 0.99, 52, 60), main}},
      {"no attack after it either", &steady, {Note(0.9, 0.98, 40, 60), main}, {Note(0.9, 0.98, 40, 60), main}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(drop_precursors(c.in, *c.audio, RATE)), describe(c.out)) << c.name;
  EXPECT_TRUE(drop_precursors({}, struck, RATE).empty());
}

// A power chord struck at 1.0 s whose fifth the recogniser hears 60 ms late
// (the root's harmonics cover its onset): on guitar the fifth goes back to
// the strum, so the shape is a power chord and its soft octave stays.
TEST(OctaveGhosts, GuitarHearsALateFifthWithItsChord) {
  ChannelMajor audio(1, static_cast<std::size_t>(2.0 * RATE));
  for (std::size_t i = 0; i < audio.frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = 0.0;
    if (t >= 1.0)
      for (int pitch : {40, 47, 52}) v += 0.1 * std::sin(2 * PI * pitch_frequency(pitch) * t);
    audio.channel(0)[i] = static_cast<float>(v);
  }
  const Notes in = {Note(1.0, 1.5, 40, 100), Note(1.06, 1.5, 47, 80), Note(1.0, 1.5, 52, 50)};
  const Notes out = postprocess(in, "guitar", &audio, RATE);
  ASSERT_EQ(out.size(), 3u);
  for (const Note& n : out) {
    EXPECT_GE(n.start(), 0.975) << to_string(n);
    EXPECT_LE(n.start(), 1.015) << to_string(n);
  }
  // Without the audio the fifth stays late and the octave is taken for a ghost.
  EXPECT_EQ(postprocess(in, "guitar").size(), 2u);
}

TEST(TrimReleaseTails, EachPitchOnItsOwnBandsAndCanonicalOrder) {
  // Pitch 60 is let go at 1.0 s; pitch 67 sounds on to the end.
  const double f60 = pitch_frequency(60), f67 = pitch_frequency(67);
  ChannelMajor audio(1, 2 * 44100);
  for (std::size_t i = 0; i < audio.frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double a60 = t < 1.0 ? 0.2 : 0.2 * decibels(-600 * (t - 1.0));
    audio.channel(0)[i] = static_cast<float>(a60 * std::sin(2 * PI * f60 * t) + 0.2 * std::sin(2 * PI * f67 * t));
  }
  const Notes out = trim_release_tails({Note(0.1, 1.5, 67, 80), Note(0.1, 1.4, 60, 90)}, audio, RATE);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].pitch(), 60);
  EXPECT_LT(out[0].end(), 1.02);
  EXPECT_EQ(out[1], Note(0.1, 1.5, 67, 80));
  EXPECT_TRUE(trim_release_tails({}, audio, RATE).empty());
}

}  // namespace
}  // namespace morvelin

namespace morvelin {
namespace {

// "Other" holds what a four-source separation puts there: pads, and guitar
// and piano too. A repeat that comes back 12 dB at once (read as a rise of
// about 10 dB through the analysis window) after the pitch faded by about
// 27 dB since its strike is a string struck again and stays; the same rise
// on a held sound that kept its level is a swell of one split note.
TEST(Postprocess, OtherKeepsRestrikesOfAFadingSound) {
  const auto restruck = [](double t) {
    return t < 0.5 ? 0.3 * std::exp(-t / 0.15) : 0.3 * std::exp(-0.5 / 0.15) * decibels(12.0);
  };
  const auto held = [](double t) { return t < 0.5 ? 0.1 : 0.1 * decibels(12.0); };
  const Notes in = {Note(0.0, 0.45, 60, 90), Note(0.5, 1.0, 60, 90)};
  const ChannelMajor struck_audio = shaped_tone(60, 1.5, restruck);
  const ChannelMajor held_audio = shaped_tone(60, 1.5, held);
  EXPECT_EQ(describe(postprocess(in, "other", &struck_audio, RATE)), describe(in));
  EXPECT_EQ(describe(postprocess(in, "other", &held_audio, RATE)), describe({Note(0.0, 1.0, 60, 90)}));
  // A faded sound that swells back by as much over 80 ms (a bowed or blown
  // swell) rises by more than a struck string's 3.5 dB, but not steeply:
  // one note.
  const auto swelling = [](double t) {
    const double faded = 0.3 * std::exp(-0.5 / 0.15);
    return t < 0.5 ? 0.3 * std::exp(-t / 0.15)
                   : faded * (1.0 + (decibels(12.0) - 1.0) * std::min(1.0, (t - 0.5) / 0.08));
  };
  const ChannelMajor swell_audio = shaped_tone(60, 1.5, swelling);
  EXPECT_EQ(describe(postprocess(in, "other", &swell_audio, RATE)), describe({Note(0.0, 1.0, 60, 90)}));
  const auto swell = detail::pitch_band_energy(swell_audio, RATE, {60}).at(60);
  EXPECT_GE(detail::onset_rise_db(swell, RATE, 0.5), *recipe_step<RepeatStep>("other").fading_rise_db);
  EXPECT_LT(detail::steepest_rise_db(swell, RATE, 0.5), RepeatStep{}.struck_attack_db);
  // The fall is measured from the strike's peak to just before the repeat.
  const auto fading = detail::pitch_band_energy(struck_audio, RATE, {60}).at(60);
  EXPECT_GT(detail::fall_since_strike_db(fading, RATE, 0.0, 0.5), 25.0);
  const auto steady = detail::pitch_band_energy(held_audio, RATE, {60}).at(60);
  EXPECT_NEAR(detail::fall_since_strike_db(steady, RATE, 0.0, 0.5), 0.0, 0.5);
  EXPECT_EQ(detail::fall_since_strike_db(steady, RATE, 0.0, 0.05), 0.0);  // the repeat inside the peak span
}

// The recogniser's onset output holding each (pitch, time, strength) on the
// frame of that time; 5 s long.
struct OnsetAt {
  int pitch;
  double t;
  float strength;
};
basic_pitch::Activations onset_matrix(const std::vector<OnsetAt>& at) {
  basic_pitch::Activations onsets(static_cast<std::size_t>(5.0 * basic_pitch::FRAMES_PER_SECOND),
                                  basic_pitch::NOTE_BINS);
  for (const OnsetAt& a : at)
    onsets.at(basic_pitch::frame_at_or_after(a.t, onsets.frames),
              static_cast<std::size_t>(a.pitch - basic_pitch::MIDI_OFFSET)) = a.strength;
  return onsets;
}

// Short notes of pitches far from the ones a test judges (no octave of
// them), struck at 0.3, 0.7, 0.9 and 1.5 s with onsets of `strength`: sure,
// they make the passage from 0.5 to 1.3 s a struck one.
struct Neighbours {
  Notes notes;
  std::vector<OnsetAt> onsets;
};
Neighbours neighbours(float strength) {
  Neighbours n;
  const std::pair<int, double> at[] = {{85, 0.3}, {86, 0.7}, {87, 0.9}, {89, 1.5}};
  for (const auto& [pitch, t] : at) {
    n.notes.push_back(Note(t, t + 0.1, pitch, 90));
    n.onsets.push_back({pitch, t, strength});
  }
  return n;
}

Notes joined(Notes a, const Notes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return sorted_notes(a);
}

std::vector<OnsetAt> joined(std::vector<OnsetAt> a, const std::vector<OnsetAt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A passage is struck when at least a share of the notes within the span
// of a note, itself and both edges included, begin with a sure onset, at
// enough moments.
TEST(StruckPassage, ShareOfSureOnsetsAroundEachNoteAndTheirMoments) {
  const Notes ordered = {Note(0.0, 0.4, 60, 90), Note(0.5, 0.9, 62, 90), Note(1.0, 1.4, 64, 90), Note(2.5, 2.9, 60, 90),
                         Note(4.0, 4.4, 60, 90)};
  const std::vector<double> strength = {0.9, 0.1, 0.1, 0.7, 0.69};
  const struct {
    double share;
    int moments;
    std::vector<char> struck;
  } cases[] = {
      // The first three see one sure onset in three (the note at 1.0 s lies
      // on the first note's edge); the note at 2.5 s is alone and sure, the
      // one at 4.0 s alone and just below.
      {0.35, 1, {0, 0, 0, 1, 0}},
      {0.3, 1, {1, 1, 1, 1, 0}},
      {0.3, 2, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    StruckPassage passage;
    passage.share = c.share;
    passage.moments = c.moments;
    EXPECT_EQ(detail::in_struck_passage(ordered, strength, passage), c.struck) << c.share << " " << c.moments;
  }
  // A chord begun surely is one moment: alone it stays held when two are
  // asked; struck again 0.6 s later it makes the second.
  const Notes chord = {Note(0.0, 1.0, 60, 90), Note(0.01, 1.0, 64, 90), Note(0.02, 1.0, 67, 90), Note(0.6, 1.0, 60, 90),
                       Note(0.62, 1.0, 64, 90)};
  StruckPassage two;
  two.moments = 2;
  EXPECT_EQ(detail::in_struck_passage({chord.begin(), chord.begin() + 3}, {0.9, 0.9, 0.9}, two),
            (std::vector<char>{0, 0, 0}));
  EXPECT_EQ(detail::in_struck_passage(chord, {0.9, 0.9, 0.9, 0.9, 0.9}, two), (std::vector<char>{1, 1, 1, 1, 1}));
  EXPECT_TRUE(detail::in_struck_passage({}, {}, StruckPassage{}).empty());
  const basic_pitch::Activations onsets = onset_matrix({{60, 0.0, 0.9f}, {62, 0.5, 0.4f}});
  EXPECT_EQ(detail::onset_strengths({ordered[0], ordered[1], ordered[2]}, onsets),
            (std::vector<double>{double{0.9f}, double{0.4f}, 0.0}));
}

// In a struck passage, a repeat whose onset the recogniser heard fairly
// surely while another pitch of the chord begins with it as surely is the
// chord struck again, however little its band rose; "other" asks for it.
TEST(MergeRepeatsByAttack, AChordStruckAgainInAStruckPassageIsANewStrike) {
  const ChannelMajor steady = stepped_tone(60, 3.0, 0.0, 0.2, 0.2);
  // A held 60 split at 1.0 s and a 64 beginning with the repeat.
  const Notes split = {Note(0.0, 1.0, 60, 90), Note(1.0, 2.0, 60, 90), Note(1.01, 2.0, 64, 90)};
  const Notes merged = {Note(0.0, 2.0, 60, 90), Note(1.01, 2.0, 64, 90)};
  const struct {
    const char* name;
    float around, repeat, chord;  // onset strengths of the neighbours and 60 at 0 s, 60 at 1 s, 64
    bool asks;
    const Notes& out;
  } cases[] = {
      {"chord struck again", 0.9f, 0.6f, 0.65f, true, split},
      {"the chord's other note unsure", 0.9f, 0.6f, 0.55f, true, merged},
      {"the repeat unsure", 0.9f, 0.5f, 0.65f, true, merged},
      {"a held passage", 0.6f, 0.6f, 0.65f, true, merged},
      {"step does not ask", 0.9f, 0.6f, 0.65f, false, merged},
  };
  for (const auto& c : cases) {
    RepeatStep step = recipe_step<RepeatStep>("other");
    ASSERT_TRUE(step.struck_passage);
    if (!c.asks) step.struck_passage.reset();
    const Neighbours around = neighbours(c.around);
    const basic_pitch::Activations onsets =
        onset_matrix(joined(around.onsets, {{60, 0.0, c.around}, {60, 1.0, c.repeat}, {64, 1.01, c.chord}}));
    EXPECT_EQ(describe(merge_repeats_by_attack(joined(split, around.notes), steady, RATE, step, &onsets)),
              describe(joined(c.out, around.notes)))
        << c.name;
  }
}

// Where a stem meant for one voice strikes chords, the single-voice merge of
// abutting pieces would join the chords' restrikes: in the vocals row a note
// struck in a loud chord where its pitch had faded is a new strike; a held
// chord the recogniser split at one moment, a note joined by soft ones, stay merged.
TEST(MergeRepeatsByAttack, AChordOfSeveralVoicesStruckAgainIsANewStrike) {
  // Struck at 0 s and fading at 20 dB/s, struck again at 1.0 s 10 dB up:
  // less than a held sound's rise.
  const ChannelMajor fading = shaped_tone(60, 3.0, [](double t) {
    return t < 1.0 ? 0.5 * decibels(-20 * t) : 0.5 * decibels(-10 - 20 * (t - 1.0));
  });
  const ChannelMajor steady = stepped_tone(60, 3.0, 0.0, 0.2, 0.2);
  const RepeatStep vocals = recipe_step<RepeatStep>("vocals");
  ASSERT_TRUE(vocals.several_voices);
  const int partners = vocals.several_voices->partners;
  // Pitch 60 split at 1.0 s, with `partners` notes of other pitches beginning with the repeat.
  const auto split = [&](int velocity) {
    Notes notes = {Note(0.0, 1.0, 60, 90), Note(1.0, 2.0, 60, 90)};
    for (int k = 0; k < partners; ++k) notes.push_back(Note(1.01, 2.0, 64 + 3 * k, velocity));
    return notes;
  };
  const auto merged = [&](int velocity) {
    Notes notes = split(velocity);
    notes.erase(notes.begin() + 1);
    notes[0] = notes[0].with_end(2.0);
    return notes;
  };
  const struct {
    const char* name;
    const ChannelMajor& audio;
    int velocity;  // of the partners
    bool asks;
    Notes out;
  } cases[] = {
      {"a loud chord struck again", fading, 90, true, split(90)},
      {"a held chord split together", steady, 90, true, merged(90)},
      {"soft partners", fading, 30, true, merged(30)},
      {"step does not ask", fading, 90, false, merged(90)},
  };
  for (const auto& c : cases) {
    RepeatStep step = vocals;
    if (!c.asks) step.several_voices.reset();
    EXPECT_EQ(describe(merge_repeats_by_attack(split(c.velocity), c.audio, RATE, step)), describe(c.out)) << c.name;
  }
}

// In a struck passage, an upper octave the recogniser heard begin more
// surely than the lower note at that moment is played; a ghost, the lower
// note's harmonic, begins no more surely than the lower note. "other" asks.
TEST(OctaveGhosts, AnOctaveHeardBeginMoreSurelyThanItsLowerNoteInAStruckPassageStays) {
  const ChannelMajor ghost = octave_fixture(0.0);
  const Notes octave = {Note(0.5, 1.5, 48, 100), Note(0.6, 1.5, 60, 60)};
  const struct {
    const char* name;
    float around, upper, lower_at_upper;  // neighbours and 48 at 0.5 s, 60 at 0.6 s, 48 at 0.6 s
    bool asks;
    bool kept;
  } cases[] = {
      {"heard begin", 0.9f, 0.6f, 0.0f, true, true},
      {"the lower note heard as surely", 0.9f, 0.6f, 0.58f, true, false},
      {"upper onset unsure", 0.9f, 0.45f, 0.0f, true, false},
      {"a held passage", 0.6f, 0.6f, 0.0f, true, false},
      {"step does not ask", 0.9f, 0.6f, 0.0f, false, false},
  };
  for (const auto& c : cases) {
    GhostStep step = recipe_step<GhostStep>("other");
    ASSERT_TRUE(step.struck_passage);
    if (!c.asks) step.struck_passage.reset();
    const Neighbours around = neighbours(c.around);
    // The lower note's onset at 0.6 s sits on its own frame, apart from 0.5 s.
    const basic_pitch::Activations onsets =
        onset_matrix(joined(around.onsets, {{48, 0.5, c.around}, {60, 0.6, c.upper}, {48, 0.6, c.lower_at_upper}}));
    const Notes out = remove_octave_ghosts_heard(joined(octave, around.notes), ghost, RATE, step, &onsets);
    EXPECT_EQ(out.size(), c.kept ? 6u : 5u) << c.name;
  }
}

// A note in a struck passage was named at its attack: the slow-rise and
// late-beat steps of "other" leave it where it is.
TEST(MoveOnsetsToRise, ANoteInAStruckPassageStays) {
  const ChannelMajor swelling =
      shaped_tone(57, 2.5, [](double t) { return 0.3 * std::clamp((t - 1.0) / 0.3, 0.0, 1.0); });
  const RiseStep step = recipe_step<RiseStep>("other");
  ASSERT_TRUE(step.struck_passage);
  for (const auto& [strength, stays] : {std::pair{0.9f, true}, std::pair{0.5f, false}}) {
    const Neighbours around = neighbours(strength);
    const basic_pitch::Activations onsets = onset_matrix(joined(around.onsets, {{57, 1.15, strength}}));
    const Notes in = joined({Note(1.15, 2.0, 57, 90)}, around.notes);
    for (const basic_pitch::Activations* heard : {&onsets, static_cast<const basic_pitch::Activations*>(nullptr)}) {
      const Notes out = move_onsets_to_rise(in, swelling, RATE, step, heard);
      const auto note = std::find_if(out.begin(), out.end(), [](const Note& n) { return n.pitch() == 57; });
      ASSERT_NE(note, out.end());
      if (stays && heard != nullptr)
        EXPECT_EQ(note->start(), 1.15);
      else
        EXPECT_LT(note->start(), 1.1) << strength;
    }
  }
}

TEST(LateOnsetsToBeats, ANoteInAStruckPassageStays) {
  const ChannelMajor pad = shaped_tone(60, 2.5, [](double) { return 0.2; });
  const LateStep step = recipe_step<LateStep>("other");
  ASSERT_TRUE(step.struck_passage);
  for (const auto& [strength, stays] : {std::pair{0.9f, true}, std::pair{0.5f, false}}) {
    const Neighbours around = neighbours(strength);
    const basic_pitch::Activations onsets = onset_matrix(joined(around.onsets, {{60, 1.12, strength}}));
    const Notes in = joined({Note(1.12, 2.0, 60, 90)}, around.notes);
    for (const basic_pitch::Activations* heard : {&onsets, static_cast<const basic_pitch::Activations*>(nullptr)}) {
      const Notes out = late_onsets_to_beats(in, pad, RATE, 120.0, 0.0, step, heard);
      const auto note = std::find_if(out.begin(), out.end(), [](const Note& n) { return n.pitch() == 60; });
      ASSERT_NE(note, out.end());
      EXPECT_NEAR(note->start(), stays && heard != nullptr ? 1.12 : 1.0, 1e-9) << strength;
    }
  }
}

}  // namespace
}  // namespace morvelin
