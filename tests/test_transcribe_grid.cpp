#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/transcription/transcribe_grid.h"

namespace morvelin {
namespace {

Notes onsets(const std::vector<double>& starts) {
  Notes out;
  for (double s : starts) out.emplace_back(s, s + 0.1, 60, 100);
  return out;
}

TEST(AlignOffset, PhaseFromOnsets) {
  EXPECT_EQ(align_offset(onsets({0.3}), 120.0), 0.05078125);  // 26 x 0.125 / 64
  EXPECT_EQ(align_offset(onsets({0.0, 0.5, 1.0}), 120.0), 0.0);
  EXPECT_EQ(align_offset({}, 120.0), 0.0);
  EXPECT_EQ(align_offset(onsets({0.3}), 0.0), 0.0);
  EXPECT_EQ(align_offset(onsets({0.3}), -10.0), 0.0);
  // Velocity weighs: the loud onset wins over two soft ones.
  const Notes mixed = {Note(0.03125, 0.2, 60, 127), Note(0.0, 0.2, 60, 10), Note(0.125, 0.3, 60, 10)};
  EXPECT_EQ(align_offset(mixed, 120.0), 0.03125);
}

TEST(Quantize, Table) {
  struct Case {
    const char* name;
    Note in;
    int division;
    double strength;
    double offset;
    Note out;
  };
  // 120 BPM: a note fits a line within 0.2 steps and at most 35 ms; one
  // farther from every line stays where it was played.
  const double none = -1.0;  // no first line
  const Case cases[] = {
      {"to the nearest sixteenth", Note(0.27, 0.47, 60, 90), 4, 1.0, 0.0, Note(0.25, 0.45, 60, 90)},
      {"0.19 steps fits", Note(0.27375, 0.4, 60, 90), 4, 1.0, 0.0, Note(0.25, 0.37625, 60, 90)},
      {"a sixteenth note 50 ms off stays", Note(0.30, 0.50, 60, 90), 4, 1.0, 0.0, Note(0.30, 0.50, 60, 90)},
      {"half a step off stays", Note(0.1875, 0.3, 60, 90), 4, 1.0, 0.0, Note(0.1875, 0.3, 60, 90)},
      {"half strength", Note(0.27, 0.47, 60, 90), 4, 0.5, 0.0, Note(0.26, 0.46, 60, 90)},
      {"division 1 holds back a far note", Note(0.3, 0.5, 60, 90), 1, 1.0, 0.0, Note(0.3, 0.5, 60, 90)},
      {"division 1 pulls a near note", Note(0.53, 0.8, 60, 90), 1, 1.0, 0.0, Note(0.5, 0.77, 60, 90)},
      {"division 1: 40 ms is too far", Note(0.54, 0.8, 60, 90), 1, 1.0, 0.0, Note(0.54, 0.8, 60, 90)},
      {"never below zero", Note(0.01, 0.02, 60, 90), 4, 1.0, 0.115, Note(0.0, 0.0, 60, 90)},
  };
  for (const Case& c : cases) {
    QuantizeSettings s;
    s.division = c.division;
    s.strength = c.strength;
    s.offset = c.offset;
    if (c.offset == none) s.offset.reset();
    const Notes out = quantize({c.in}, 120.0, s);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_NEAR(out[0].start(), c.out.start(), 1e-12) << c.name;
    EXPECT_NEAR(out[0].end(), c.out.end(), 1e-12) << c.name;
    EXPECT_EQ(out[0].pitch(), c.out.pitch()) << c.name;
    EXPECT_EQ(out[0].velocity(), c.out.velocity()) << c.name;
  }
}

// 60 BPM, sixteenths (lines every 0.25 s, a note fits within 35 ms). A
// triplet run sung 60 ms late puts its third note 23 ms before a sixteenth
// line; it stays where it was sung, while its fourth note, 60 ms late of the
// beat, is far from any line, and 20 ms late of it is pulled to it (a line
// the triplets share). Sixteenths as late move.
TEST(Quantize, TripletFiguresKeepOffTheSixteenthLines) {
  const auto starts = [](const std::vector<double>& onsets) {
    Notes notes;
    for (double t : onsets) notes.emplace_back(t, t + 0.1, 60, 90);
    QuantizeSettings s;
    s.offset = 0.0;
    std::vector<double> out;
    for (const Note& n : quantize(notes, 60.0, s)) out.push_back(n.start());
    return out;
  };
  const auto near = [](const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::fabs(a[i] - b[i]) > 1e-9) return false;
    return true;
  };
  struct Case {
    const char* name;
    std::vector<double> in, out;
  };
  const Case cases[] = {
      {"late triplets stay", {1.06, 1.393, 1.727, 2.06}, {1.06, 1.393, 1.727, 2.06}},
      {"a shared line still pulls", {1.02, 1.353, 1.687, 2.02}, {1.0, 1.353, 1.687, 2.0}},
      {"late sixteenths move", {1.023, 1.273, 1.523, 1.773}, {1.0, 1.25, 1.5, 1.75}},
      {"two notes are no figure", {1.393, 1.727}, {1.393, 1.75}},
      {"sixteenth triplets", {1.06, 1.227, 1.393, 1.56, 1.727}, {1.06, 1.227, 1.393, 1.56, 1.727}},
      {"a chord counts once", {1.06, 1.393, 1.727, 1.74}, {1.06, 1.393, 1.727, 1.74}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(near(starts(c.in), c.out)) << c.name << ": " << ::testing::PrintToString(starts(c.in));
}

TEST(Quantize, GuardsReturnTheInputUnsortedAndTheResultIsCanonical) {
  const Notes unsorted = {Note(1.01, 1.2, 64, 90), Note(0.26, 0.4, 60, 90)};
  QuantizeSettings none;
  none.strength = 0.0;
  EXPECT_EQ(quantize(unsorted, 0.0), unsorted);
  EXPECT_EQ(quantize(unsorted, -5.0), unsorted);
  EXPECT_EQ(quantize(unsorted, 120.0, none), unsorted);
  EXPECT_TRUE(quantize({}, 120.0).empty());

  // Without an offset the phase comes from align_offset.
  const Notes late = {Note(0.81, 1.0, 60, 90), Note(0.31, 0.5, 62, 90), Note(0.56, 0.7, 64, 90)};
  QuantizeSettings with_phase;
  with_phase.offset = align_offset(late, 120.0);
  ASSERT_GT(*with_phase.offset, 0.0);
  const Notes out = quantize(late, 120.0);
  EXPECT_EQ(out, quantize(late, 120.0, with_phase));
  EXPECT_EQ(out[0].pitch(), 62);
  EXPECT_EQ(out[2].pitch(), 60);
}

TEST(DetectDivision, Table) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    int division;
  };
  std::vector<double> quarters, eighths, triplets, sixteenths;
  for (int k = 0; k < 8; ++k) quarters.push_back(0.5 * k);
  for (int k = 0; k < 16; ++k) eighths.push_back(0.25 * k);
  for (int k = 0; k < 24; ++k) triplets.push_back(0.5 * k / 3.0);
  for (int k = 0; k < 16; ++k) sixteenths.push_back(0.125 * k);
  const Case cases[] = {
      {"quarter beats", quarters, 1},
      {"beats and off-beat eighths", eighths, 2},
      {"every eighth triplet", triplets, 3},
      {"every sixteenth", sixteenths, 4},
      {"a single note", {0.377}, 1},
      {"no notes", {}, 4},
      {"nothing fits", {0.0, 0.0501, 0.1337, 0.2213, 0.3071, 0.4113, 0.4787, 0.5391, 0.6657, 0.7233}, 4},
  };
  // The grid through the song's first beat (0.0 here), as the export passes
  // it (a single note at 0.377 s then fits no line).
  for (const Case& c : cases) {
    if (std::string(c.name) != "a single note") {
      EXPECT_EQ(detect_division(onsets(c.starts), 120.0, DIVISION_THRESHOLD, 0.0), c.division) << c.name;
    }
  }
  // The grid through the stem's own phase: a phase fitted to ten scattered
  // notes lets some of them fit the finest grid, whose lines lie near them
  // anyway; everything else is the same.
  for (const Case& c : cases) {
    if (std::string(c.name) != "nothing fits") {
      EXPECT_EQ(detect_division(onsets(c.starts), 120.0), c.division) << c.name;
    }
  }
  EXPECT_EQ(detect_division(onsets(quarters), 0.0), 4);
}

// A shuffle: chords on the beat and on the swung off-beat (beat + 2/3). The
// low mean residual of quarters with the phase on the off-beats once chose
// division 1 and pulled the on-beat chords onto the off-beats; the notes fit
// eighth triplets, with the song's phase as with the stem's own.
TEST(DetectDivision, ShuffleFitsTriplets) {
  std::vector<double> starts;
  for (int beat = 0; beat < 16; ++beat) {
    for (int voice = 0; voice < 3; ++voice) starts.push_back(0.5 * beat + 0.003 * voice);
    if (beat % 2 == 1)
      for (int voice = 0; voice < 4; ++voice) starts.push_back(0.5 * beat + 0.5 * 2 / 3 + 0.004 * voice);
  }
  EXPECT_EQ(detect_division(onsets(starts), 120.0), 3);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, DIVISION_THRESHOLD, 0.0), 3);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, DIVISION_THRESHOLD, 0.5 * 2 / 3), 3);
  // With the song's phase on the off-beats nothing is moved onto them.
  QuantizeSettings s;
  s.division = 1;
  s.offset = 0.5 * 2 / 3;
  const Notes out = quantize(onsets(starts), 120.0, s);
  const Notes in = sorted_notes(onsets(starts));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i].start(), in[i].start(), 0.0121);
}

// The third argument is the residual threshold: eight notes on the beats and
// two on off-beat eighths have a mean residual of 0.1 on the quarter grid,
// below the default threshold of 0.12 but not below 0.05; the grid's phase
// is the fourth.
TEST(DetectDivision, ThresholdIsTheThirdArgument) {
  std::vector<double> starts;
  for (int k = 0; k < 8; ++k) starts.push_back(0.5 * k);
  starts.push_back(0.25);
  starts.push_back(1.25);
  EXPECT_EQ(detect_division(onsets(starts), 120.0), 1);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, 0.12), 1);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, 0.05), 2);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, 0.12, 0.0), 1);
  EXPECT_EQ(detect_division(onsets(starts), 120.0, 0.05, 0.0), 2);
}

TEST(DetectDivision, ResidualScoresOfTheCoarserGrids) {
  std::vector<double> eighths, triplets;
  for (int k = 0; k < 16; ++k) eighths.push_back(0.25 * k);
  for (int k = 0; k < 24; ++k) triplets.push_back(0.5 * k / 3.0);
  const auto score = [](const std::vector<double>& starts, int d) {
    const Notes notes = onsets(starts);
    const double step = 0.5 / d;
    const double phase = align_offset(notes, 120.0, d);
    double sum = 0;
    for (const Note& n : notes) sum += detail::grid_residual(n.start(), phase, step);
    return sum / static_cast<double>(notes.size());
  };
  EXPECT_NEAR(score(eighths, 1), 0.25, 1e-12);
  EXPECT_NEAR(score(triplets, 1), 2.0 / 9.0, 1e-9);
  EXPECT_NEAR(score(triplets, 2), 2.0 / 9.0, 1e-9);
  EXPECT_NEAR(detail::grid_residual(-0.1, 0.0, 0.25), 0.4, 1e-12);  // mod takes the divisor's sign
}

TEST(ClipSamePitchOverlaps, Table) {
  struct Case {
    const char* name;
    Notes in;
    Notes out;
  };
  const Case cases[] = {
      {"overlap cut 1 ms before the next start", {Note(0.5, 1.5, 60, 90), Note(0.0, 1.0, 60, 90)},
       {Note(0.0, 0.499, 60, 90), Note(0.5, 1.5, 60, 90)}},
      {"same start keeps 1 ms", {Note(0.0, 1.0, 60, 90), Note(0.0, 2.0, 60, 80)},
       {Note(0.0, 0.001, 60, 90), Note(0.0, 2.0, 60, 80)}},
      {"different pitches untouched", {Note(0.0, 1.0, 60, 90), Note(0.5, 1.5, 62, 90)},
       {Note(0.0, 1.0, 60, 90), Note(0.5, 1.5, 62, 90)}},
      {"touching notes untouched", {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 90)},
       {Note(0.0, 1.0, 60, 90), Note(1.0, 1.5, 60, 90)}},
      {"only the latest note of the pitch is cut",
       {Note(0.0, 3.0, 60, 90), Note(1.0, 2.0, 60, 90), Note(1.5, 2.5, 60, 90)},
       {Note(0.0, 0.999, 60, 90), Note(1.0, 1.499, 60, 90), Note(1.5, 2.5, 60, 90)}},
  };
  for (const Case& c : cases) {
    const Notes out = clip_same_pitch_overlaps(c.in);
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].start(), c.out[i].start()) << c.name;
      EXPECT_NEAR(out[i].end(), c.out[i].end(), 1e-12) << c.name;
      EXPECT_EQ(out[i].velocity(), c.out[i].velocity()) << c.name;
    }
  }
  EXPECT_TRUE(clip_same_pitch_overlaps({}).empty());
}

// One note at a time: a note still sounding when another pitch begins ends
// there; same-pitch overlaps are clip_same_pitch_overlaps' business.
TEST(ClipAtNextOnset, Table) {
  struct Case {
    const char* name;
    Notes in;
    Notes out;
  };
  const Case cases[] = {
      {"tail into the next note", {Note(0.5, 1.5, 45, 90), Note(0.0, 0.8, 33, 90)},
       {Note(0.0, 0.499, 33, 90), Note(0.5, 1.5, 45, 90)}},
      {"the first later onset decides",
       {Note(0.0, 3.0, 40, 90), Note(1.0, 1.2, 43, 90), Note(2.0, 2.5, 45, 90)},
       {Note(0.0, 0.999, 40, 90), Note(1.0, 1.2, 43, 90), Note(2.0, 2.5, 45, 90)}},
      {"same start: both stay", {Note(0.0, 1.0, 40, 90), Note(0.0, 2.0, 43, 80)},
       {Note(0.0, 1.0, 40, 90), Note(0.0, 2.0, 43, 80)}},
      {"same pitch untouched", {Note(0.0, 1.0, 40, 90), Note(0.5, 1.5, 40, 90)},
       {Note(0.0, 1.0, 40, 90), Note(0.5, 1.5, 40, 90)}},
      {"touching notes untouched", {Note(0.0, 1.0, 40, 90), Note(1.0, 1.5, 43, 90)},
       {Note(0.0, 1.0, 40, 90), Note(1.0, 1.5, 43, 90)}},
      {"a same-pitch note first, then another pitch",
       {Note(0.0, 2.0, 40, 90), Note(0.5, 0.7, 40, 90), Note(1.0, 1.5, 43, 90)},
       {Note(0.0, 0.999, 40, 90), Note(0.5, 0.7, 40, 90), Note(1.0, 1.5, 43, 90)}},
  };
  for (const Case& c : cases) {
    const Notes out = clip_at_next_onset(c.in);
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].start(), c.out[i].start()) << c.name;
      EXPECT_EQ(out[i].pitch(), c.out[i].pitch()) << c.name;
      EXPECT_NEAR(out[i].end(), c.out[i].end(), 1e-12) << c.name;
    }
  }
  EXPECT_TRUE(clip_at_next_onset({}).empty());
}

}  // namespace
}  // namespace morvelin
