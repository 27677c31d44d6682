#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/transcription/transcribe_bass.h"
#include "core/transcription/transcribe_signal.h"
#include "tests/notes_test_util.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;
constexpr double PI = 3.14159265358979323846;

using test::describe;

// A bass string from `start` to `end` with the harmonics of a plucked low
// note: the fundamental weaker than the 2nd and 3rd, the 6th soft.
struct String {
  int pitch;
  double start, end;
  double fundamental = 0.4;  // relative to the 2nd harmonic
  double amplitude = 1.0;
};

ChannelMajor strings(double seconds, const std::vector<String>& list) {
  static const double partials[] = {0.0, 1.0, 1.0, 0.8, 0.4, 0.15};
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(1, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = 0.0;
    for (const String& s : list) {
      if (t < s.start || t >= s.end) continue;
      const double f0 = pitch_frequency(s.pitch);
      for (int h = 1; h <= 6; ++h)
        v += 0.05 * s.amplitude * (h == 1 ? s.fundamental : partials[h - 1]) * std::sin(2 * PI * h * f0 * (t - s.start));
    }
    audio.channel(0)[i] = static_cast<float>(v);
  }
  return audio;
}

// E1 (pitch 28) struck at 1.0 s. The recogniser's note at any of its 2nd to
// 6th harmonics goes down to it, as does an A1's octave when its fundamental
// is all but missing; a note and its harmonics heard together become one. An E2 played at its own pitch, a lower string below the
// lowest pitch, and a harmonic of a string that rings on from before without
// a new attack stay; a string struck again while its earlier note still
// rings takes its harmonic.
TEST(MoveToFundamentals, HarmonicsOfALowStringGoDownToIt) {
  const ChannelMajor e1 = strings(2.0, {{28, 1.0, 1.6}});
  const ChannelMajor e2 = strings(2.0, {{40, 1.0, 1.6}});
  const ChannelMajor thin = strings(2.0, {{33, 1.0, 1.6, 0.05}});  // A1, its fundamental 26 dB down
  const ChannelMajor ringing = strings(2.0, {{28, 0.5, 2.0}});
  const ChannelMajor restruck = strings(2.0, {{28, 0.5, 0.95}, {28, 1.0, 1.6}});
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Notes in;
    Notes out;
    int lowest = 24;
  };
  const Case cases[] = {
      {"2nd harmonic", &e1, {Note(1.0, 1.3, 40, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"3rd harmonic", &e1, {Note(1.0, 1.3, 47, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"4th harmonic", &e1, {Note(1.0, 1.3, 52, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"5th harmonic", &e1, {Note(1.0, 1.3, 56, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"6th harmonic", &e1, {Note(1.0, 1.3, 59, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"heard together", &e1, {Note(1.0, 1.3, 28, 50), Note(1.02, 1.4, 40, 70), Note(1.0, 1.2, 52, 60)},
       {Note(1.0, 1.4, 28, 70)}},
      {"a weak fundamental", &thin, {Note(1.0, 1.3, 45, 70)}, {Note(1.0, 1.3, 33, 70)}},
      {"the string itself", &e1, {Note(1.0, 1.3, 28, 70)}, {Note(1.0, 1.3, 28, 70)}},
      {"played at its own pitch", &e2, {Note(1.0, 1.3, 40, 70)}, {Note(1.0, 1.3, 40, 70)}},
      {"below the lowest pitch", &e1, {Note(1.0, 1.3, 40, 70)}, {Note(1.0, 1.3, 40, 70)}, 30},
      {"a string ringing on", &ringing, {Note(0.5, 2.0, 28, 90), Note(1.0, 1.3, 40, 40)},
       {Note(0.5, 2.0, 28, 90), Note(1.0, 1.3, 40, 40)}},
      {"a string struck again", &restruck, {Note(0.5, 1.2, 28, 90), Note(1.0, 1.3, 40, 70)},
       {Note(0.5, 1.2, 28, 90), Note(1.0, 1.3, 28, 70)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(move_to_fundamentals(c.in, *c.audio, RATE, c.lowest)), describe(c.out)) << c.name;
  EXPECT_TRUE(move_to_fundamentals({}, e1, RATE, 24).empty());
}

// Pieces of one held note: a later note of the same pitch that follows
// without a gap and begins less than the spacing after the note joins it;
// a later start, a gap, or another onset between keep the notes apart.
TEST(MergeSplitNotes, PiecesOfOneNoteJoin) {
  struct Case {
    const char* name;
    Notes in;
    Notes out;
  };
  const Case cases[] = {
      {"a piece", {Note(1.0, 1.08, 40, 90), Note(1.08, 1.4, 40, 95)}, {Note(1.0, 1.4, 40, 95)}},
      {"three pieces", {Note(1.0, 1.05, 40, 90), Note(1.05, 1.09, 40, 80), Note(1.09, 1.4, 40, 85)},
       {Note(1.0, 1.4, 40, 90)}},
      {"overlapping", {Note(1.0, 1.3, 40, 90), Note(1.06, 1.2, 40, 80)}, {Note(1.0, 1.3, 40, 90)}},
      {"a small gap", {Note(1.0, 1.04, 40, 90), Note(1.06, 1.4, 40, 80)}, {Note(1.0, 1.4, 40, 90)}},
      {"a repeat a spacing later", {Note(1.0, 1.1, 40, 90), Note(1.1, 1.4, 40, 90)},
       {Note(1.0, 1.1, 40, 90), Note(1.1, 1.4, 40, 90)}},
      {"a gap", {Note(1.0, 1.02, 40, 90), Note(1.06, 1.4, 40, 90)}, {Note(1.0, 1.02, 40, 90), Note(1.06, 1.4, 40, 90)}},
      {"another pitch", {Note(1.0, 1.05, 40, 90), Note(1.05, 1.4, 45, 90)},
       {Note(1.0, 1.05, 40, 90), Note(1.05, 1.4, 45, 90)}},
      {"another onset between", {Note(1.0, 1.05, 40, 90), Note(1.03, 1.05, 45, 90), Note(1.05, 1.4, 40, 90)},
       {Note(1.0, 1.05, 40, 90), Note(1.03, 1.05, 45, 90), Note(1.05, 1.4, 40, 90)}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(merge_split_notes(c.in, 0.1)), describe(c.out)) << c.name;
  EXPECT_TRUE(merge_split_notes({}, 0.1).empty());
  // Three quarters of a sixteenth, at most 0.1 s.
  EXPECT_DOUBLE_EQ(split_spacing(0.0), 0.1);
  EXPECT_DOUBLE_EQ(split_spacing(60.0), 0.1);
  EXPECT_DOUBLE_EQ(split_spacing(120.0), 0.09375);
  EXPECT_DOUBLE_EQ(split_spacing(200.0), 0.05625);
}

// E1 struck at 0.5 s and again at 0.75 s, the second strike without a note.
// It gets one from the middle of its attack (at the string heard, with the
// velocity of the note before, which ends there if it sounds on). A string
// held, a strike too soft or too soon after the note, one that is the next
// note's own, and one with a note of its pitch get none.
TEST(FillRestrikes, AStrikeWithoutANoteGetsOne) {
  const ChannelMajor twice = strings(2.0, {{28, 0.5, 0.7}, {28, 0.75, 0.95}});
  const ChannelMajor held = strings(2.0, {{28, 0.5, 1.5}});
  const ChannelMajor soft = strings(2.0, {{28, 0.5, 0.7}, {28, 0.75, 0.95, 0.4, 0.2}});
  const ChannelMajor soon = strings(2.0, {{28, 0.5, 0.53}, {28, 0.58, 0.95}});
  struct Case {
    const char* name;
    const ChannelMajor* audio;
    Notes in;
    int pitch;  // of the added note; 0: none is added
    double end = 0.0;        // 0: one length of the note before after its start
    double first_end = 0.0;  // of the note before, when it is cut
  };
  const Case cases[] = {
      {"a missed strike", &twice, {Note(0.5, 0.7, 28, 80)}, 28},
      {"up to the next onset", &twice, {Note(0.5, 0.7, 28, 80), Note(0.9, 1.2, 33, 80)}, 28, 0.9},
      {"the note before sounds on", &twice, {Note(0.5, 0.95, 28, 80)}, 28, 0.95, 0.75},
      {"recognised an octave up", &twice, {Note(0.5, 0.7, 40, 80)}, 28},
      {"held", &held, {Note(0.5, 1.5, 28, 80)}, 0},
      {"too soft", &soft, {Note(0.5, 0.7, 28, 80)}, 0},
      {"too soon", &soon, {Note(0.5, 0.53, 28, 80)}, 0},
      {"the next note's own strike", &twice, {Note(0.5, 0.7, 28, 80), Note(0.75, 0.95, 33, 80)}, 0},
      {"a note of its pitch there", &twice, {Note(0.5, 0.7, 28, 80), Note(0.77, 0.95, 28, 80)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notes out = fill_restrikes(c.in, *c.audio, RATE, 24, 0.1);
    if (c.pitch == 0) {
      EXPECT_EQ(describe(out), describe(c.in));
      continue;
    }
    ASSERT_EQ(out.size(), c.in.size() + 1) << ::testing::PrintToString(describe(out));
    const Note& added = out[1];
    EXPECT_NEAR(added.start(), 0.75, 0.02);
    EXPECT_EQ(added.pitch(), c.pitch);
    EXPECT_EQ(added.velocity(), 80);
    EXPECT_NEAR(added.end(), c.end != 0.0 ? c.end : added.start() + 0.2, 1e-9);
    EXPECT_EQ(out[0].end(), c.first_end != 0.0 ? added.start() : c.in[0].end());
  }
  EXPECT_TRUE(fill_restrikes({}, twice, RATE, 24, 0.1).empty());
}

}  // namespace
}  // namespace morvelin
