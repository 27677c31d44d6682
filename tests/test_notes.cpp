/*
 * Tests the note model: Note as a value type with equality and hashing, the canonical
 * start-then-pitch order, per-stem pitch ranges, and the filters that gate range, drop quiet or
 * short notes, remove octave ghosts and merge repeats. Notes are compared through their describe()
 * text, so a failure prints both lists. The ghost filter is also checked against a plain pairwise
 * reference on dense random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "core/notes_model/notes.h"
#include "tests/notes_test_util.h"

namespace morvelin {
namespace {

using test::describe;

// Wraps the expected notes in a Notes initializer list and compares descriptions rather than
// vectors.
#define EXPECT_NOTES(actual, ...) EXPECT_EQ(describe(actual), describe(Notes{__VA_ARGS__}))

TEST(Note, ValueSemanticsEqualityAndHashing) {
  // Arguments are start, end, pitch and velocity, as the duration 1.25 − 0.5 = 0.75 shows.
  const Note a(0.5, 1.25, 60, 100);
  EXPECT_DOUBLE_EQ(a.duration(), 0.75);
  EXPECT_EQ(a.with_end(2.0), Note(0.5, 2.0, 60, 100));
  EXPECT_EQ(a.with_velocity(3), Note(0.5, 1.25, 60, 3));
  EXPECT_EQ(a.with_times(1.0, 1.5), Note(1.0, 1.5, 60, 100));
  EXPECT_EQ(a, Note(0.5, 1.25, 60, 100));  // the copies left `a` alone
  EXPECT_NE(a, Note(0.5, 1.25, 61, 100));
  // The two equal notes collapse in the set, leaving 2 of 3.
  std::unordered_set<Note> set = {a, Note(0.5, 1.25, 60, 100), Note(0.5, 1.25, 60, 99)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Notes, CanonicalOrderIsStartThenPitchAndStable) {
  // The two notes at start 0 and pitch 60 differ only in end, and they keep their input order
  // (velocity 3 before 4). So the sort is stable and ignores end.
  const Notes in = {Note(1.0, 2.0, 60, 1), Note(0.0, 1.0, 64, 2), Note(0.0, 1.0, 60, 3), Note(0.0, 5.0, 60, 4)};
  EXPECT_NOTES(sorted_notes(in), Note(0.0, 1.0, 60, 3), Note(0.0, 5.0, 60, 4), Note(0.0, 1.0, 64, 2),
               Note(1.0, 2.0, 60, 1));
}

TEST(Notes, StemTables) {
  EXPECT_EQ(transcribable_stems(), (std::vector<std::string>{"bass", "guitar", "piano", "vocals", "other"}));
  EXPECT_FALSE(is_transcribable("drums"));
  EXPECT_TRUE(is_transcribable("other"));
  EXPECT_EQ(stem_range("vocals").lowest, 36);
  EXPECT_EQ(stem_range("vocals").highest, 84);
  EXPECT_EQ(stem_range("guitar").lowest, 40);
  // drums gets the full MIDI range, 0 to 127.
  EXPECT_EQ(stem_range("drums").lowest, 0);
  EXPECT_EQ(stem_range("drums").highest, 127);
}

TEST(Notes, EveryFilterMapsEmptyToEmpty) {
  EXPECT_TRUE(apply_range_gate({}, "bass").empty());
  EXPECT_TRUE(drop_quiet({}).empty());
  EXPECT_TRUE(drop_short({}).empty());
  EXPECT_TRUE(remove_octave_ghosts({}).empty());
  EXPECT_TRUE(merge_repeats({}).empty());
}

TEST(Notes, RangeGateEdgesAndUnlistedStems) {
  // With the bass range 24 to 60, both edges are kept while 23, 61, 0 and 127 go, and survivors
  // keep their input order. drums and an unknown stem pass through unchanged.
  const Notes in = {Note(0, 1, 61, 90), Note(0, 1, 23, 90), Note(0, 1, 24, 90), Note(1, 2, 60, 90),
                    Note(0, 1, 0, 90), Note(0, 1, 127, 90)};
  EXPECT_NOTES(apply_range_gate(in, "bass"), Note(0, 1, 24, 90), Note(1, 2, 60, 90));  // input order
  EXPECT_EQ(apply_range_gate(in, "drums"), in);
  EXPECT_EQ(apply_range_gate(in, "kazoo"), in);
}

TEST(Notes, QuietAndShortDropsAtTheirEdges) {
  // Velocity 18 stays and 17 goes; output keeps input order.
  EXPECT_NOTES(drop_quiet({Note(1, 2, 60, 18), Note(0, 1, 60, 17)}), Note(1, 2, 60, 18));
  // 0.3 - 0.255 is a hair below 0.045 in double precision, so it goes.
  ASSERT_LT(0.3 - 0.255, 0.045);
  // A duration of exactly 0.045 is kept and 0.044 is dropped.
  EXPECT_NOTES(drop_short({Note(0.5, 0.6, 60, 90), Note(0.0, 0.045, 60, 90), Note(0.255, 0.3, 60, 90),
                           Note(0.0, 0.044, 61, 90)}),
               Note(0.5, 0.6, 60, 90), Note(0.0, 0.045, 60, 90));
}

struct GhostCase {
  const char* name;
  Notes in;
  Notes out;
};

TEST(Notes, OctaveGhostTable) {
  const Note strong(0.0, 1.0, 48, 100);
  // A ghost differs by whole octaves, is quieter than 0.75 of the louder note (75 against 100),
  // and overlaps it by more than zero and by at least half the shorter duration. In the overlap
  // case, 0.2 of overlap is under half of the shorter 0.7.
  const GhostCase cases[] = {
      {"74 is below 75: removed", {strong, Note(0.5, 1.5, 60, 74)}, {strong}},
      {"75 is not below 75.0: kept", {strong, Note(0.5, 1.5, 60, 75)}, {strong, Note(0.5, 1.5, 60, 75)}},
      {"touching ends do not overlap", {strong, Note(1.0, 2.0, 60, 10)}, {strong, Note(1.0, 2.0, 60, 10)}},
      {"two octaves below", {strong, Note(0.0, 1.0, 24, 50)}, {strong}},
      {"same pitch is no ghost", {strong, Note(0.0, 1.0, 48, 10)}, {strong, Note(0.0, 1.0, 48, 10)}},
      {"a fifth is no ghost", {strong, Note(0.0, 1.0, 55, 10)}, {strong, Note(0.0, 1.0, 55, 10)}},
      {"equal velocities both stay", {strong, Note(0.0, 1.0, 60, 100)}, {strong, Note(0.0, 1.0, 60, 100)}},
      {"overlap under half the shorter", {strong, Note(0.8, 1.5, 60, 10)}, {strong, Note(0.8, 1.5, 60, 10)}},
      {"weak note first in canonical order", {Note(0.5, 1.5, 36, 10), strong}, {strong}},
      // A removes B; B, once removed, would have removed C but removes nothing.
      {"chain A B C",
       {Note(0.0, 1.0, 48, 100), Note(0.0, 2.0, 60, 70), Note(1.5, 2.0, 72, 50)},
       {Note(0.0, 1.0, 48, 100), Note(1.5, 2.0, 72, 50)}},
  };
  for (const GhostCase& c : cases) {
    EXPECT_EQ(describe(remove_octave_ghosts(c.in)), describe(c.out)) << c.name;
  }
}

// The pitch-class shortcut must give exactly what the plain pairwise scan gives.
Notes ghosts_by_definition(const Notes& notes, double ratio, double min_overlap) {
  // Works on canonical order so the result lines up with remove_octave_ghosts.
  const Notes ordered = sorted_notes(notes);
  std::vector<std::size_t> visit(ordered.size());
  for (std::size_t i = 0; i < visit.size(); ++i) visit[i] = i;
  // The loudest notes act first; the stable sort keeps canonical order among equal velocities.
  std::stable_sort(visit.begin(), visit.end(),
                   [&](std::size_t a, std::size_t b) { return ordered[a].velocity() > ordered[b].velocity(); });
  std::vector<bool> dropped(ordered.size(), false);
  for (std::size_t i : visit) {
    // A dropped note can no longer remove others, which gives the chain case its result.
    if (dropped[i]) continue;
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      if (j == i || dropped[j]) continue;
      const int d = ordered[j].pitch() - ordered[i].pitch();
      const double overlap =
          std::min(ordered[i].end(), ordered[j].end()) - std::max(ordered[i].start(), ordered[j].start());
      // d != 0 with d % 12 == 0 catches any whole number of octaves, in either direction.
      if (d != 0 && d % 12 == 0 && ordered[j].velocity() < ratio * ordered[i].velocity() && overlap > 0 &&
          overlap >= min_overlap * std::min(ordered[i].duration(), ordered[j].duration())) {
        dropped[j] = true;
      }
    }
  }
  Notes out;
  for (std::size_t j = 0; j < ordered.size(); ++j) {
    if (!dropped[j]) out.push_back(ordered[j]);
  }
  return out;
}

TEST(Notes, OctaveGhostsMatchThePairwiseDefinitionOnDenseRandomInput) {
  std::mt19937 rng(5);
  Notes in;
  for (int i = 0; i < 400; ++i) {
    // Starts and lengths on a 1/8 grid within a short span create many exact ties and heavy
    // overlap.
    const double start = std::uniform_int_distribution<int>(0, 40)(rng) * 0.125;
    const double length = std::uniform_int_distribution<int>(1, 12)(rng) * 0.125;
    in.emplace_back(start, start + length, std::uniform_int_distribution<int>(30, 80)(rng),
                    std::uniform_int_distribution<int>(20, 127)(rng));
  }
  const Notes expected = ghosts_by_definition(in, 0.75, 0.5);
  // At least a tenth of the notes must be removed for the comparison to mean anything.
  ASSERT_LT(expected.size(), in.size() * 9 / 10);  // the input really has ghosts
  EXPECT_EQ(remove_octave_ghosts(in), expected);
}

struct MergeCase {
  const char* name;
  Notes in;
  Notes out;
};

TEST(Notes, MergeRepeatsTable) {
  // Same-pitch notes that overlap the previous note, or start less than 0.0625 after its end,
  // merge into it when weak enough: after 100, 60 and 75 join but 80 does not. Each later note is
  // compared with the first of the run, and the merged note keeps the latest end.
  const MergeCase cases[] = {
      {"weak tail joins", {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 60, 60)}, {Note(0.0, 1.5, 60, 100)}},
      {"80 is a restrike", {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 60, 80)},
       {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 60, 80)}},
      {"overlapping tail", {Note(0.0, 1.0, 60, 100), Note(0.8, 1.2, 60, 50)}, {Note(0.0, 1.2, 60, 100)}},
      {"gap of 0.5 s", {Note(0.0, 1.0, 60, 100), Note(1.5, 2.0, 60, 10)},
       {Note(0.0, 1.0, 60, 100), Note(1.5, 2.0, 60, 10)}},
      {"gap of exactly 0.0625 s is too long", {Note(0.0, 1.0, 60, 100), Note(1.0625, 2.0, 60, 10)},
       {Note(0.0, 1.0, 60, 100), Note(1.0625, 2.0, 60, 10)}},
      {"run 100/70/75 compares with the first",
       {Note(0.0, 1.0, 60, 100), Note(1.0, 2.0, 60, 70), Note(2.0, 3.0, 60, 75)}, {Note(0.0, 3.0, 60, 100)}},
      {"absorbed inside keeps the end", {Note(0.0, 2.0, 60, 100), Note(0.5, 1.0, 60, 40)}, {Note(0.0, 2.0, 60, 100)}},
      {"other pitches are independent", {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 62, 10)},
       {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 62, 10)}},
      {"result is canonical", {Note(1.0, 1.5, 40, 90), Note(0.0, 1.0, 60, 100)},
       {Note(0.0, 1.0, 60, 100), Note(1.0, 1.5, 40, 90)}},
  };
  for (const MergeCase& c : cases) EXPECT_EQ(describe(merge_repeats(c.in)), describe(c.out)) << c.name;
}

}  // namespace
}  // namespace morvelin
