#include <gtest/gtest.h>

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
  const Case cases[] = {
      {"to the nearest sixteenth", Note(0.30, 0.50, 60, 90), 4, 1.0, 0.0, Note(0.25, 0.45, 60, 90)},
      {"1.5 steps rounds to even", Note(0.1875, 0.3, 60, 90), 4, 1.0, 0.0, Note(0.25, 0.3625, 60, 90)},
      {"0.5 steps rounds to even", Note(0.0625, 0.2, 60, 90), 4, 1.0, 0.0, Note(0.0, 0.1375, 60, 90)},
      {"half strength", Note(0.30, 0.50, 60, 90), 4, 0.5, 0.0, Note(0.275, 0.475, 60, 90)},
      {"division 1 holds back a far note", Note(0.3, 0.5, 60, 90), 1, 1.0, 0.0, Note(0.3, 0.5, 60, 90)},
      {"division 1 pulls a near note", Note(0.6, 0.8, 60, 90), 1, 1.0, 0.0, Note(0.5, 0.7, 60, 90)},
      {"never below zero", Note(0.02, 0.03, 60, 90), 4, 1.0, 0.1, Note(0.0, 0.0, 60, 90)},
  };
  for (const Case& c : cases) {
    QuantizeSettings s;
    s.division = c.division;
    s.strength = c.strength;
    s.offset = c.offset;
    const Notes out = quantize({c.in}, 120.0, s);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_NEAR(out[0].start(), c.out.start(), 1e-12) << c.name;
    EXPECT_NEAR(out[0].end(), c.out.end(), 1e-12) << c.name;
    EXPECT_EQ(out[0].pitch(), c.out.pitch()) << c.name;
    EXPECT_EQ(out[0].velocity(), c.out.velocity()) << c.name;
  }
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
  for (const Case& c : cases) EXPECT_EQ(detect_division(onsets(c.starts), 120.0), c.division) << c.name;
  EXPECT_EQ(detect_division(onsets(quarters), 0.0), 4);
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

}  // namespace
}  // namespace morvelin
