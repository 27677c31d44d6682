#include <gtest/gtest.h>

#include <cmath>

#include "core/transcription/transcribe_contour.h"

namespace morvelin {
namespace {

using basic_pitch::Activations;

// A contour whose voiced frames from `from` to `to` (seconds) peak at each
// frame's bin of `bins` in turn, with equal neighbours so the parabola keeps
// the bin's own pitch.
Activations contour_with(double from, double to, const std::vector<int>& bins, std::size_t frames = 300) {
  Activations c(frames, basic_pitch::CONTOUR_BINS);
  std::size_t k = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = basic_pitch::frame_time(f);
    if (t < from || t >= to) continue;
    const int b = bins[k++ % bins.size()];
    c.at(f, static_cast<std::size_t>(b)) = 0.8f;
    c.at(f, static_cast<std::size_t>(b - 1)) = 0.4f;
    c.at(f, static_cast<std::size_t>(b + 1)) = 0.4f;
  }
  return c;
}

// Contour bin where a pitch sung `thirds` thirds of a semitone off peaks
// (a bin above the layout's 3 (p - 21)).
int bin(int pitch, int thirds = 0) { return (pitch - 21) * 3 + 1 + thirds; }

TEST(ContourPitch, NotesAreNamedByTheNearestSemitoneOfTheirContour) {
  struct Case {
    const char* name;
    std::vector<int> bins;
    int pitch;  // the note as the posteriorgram named it
    int named;
  };
  const Case cases[] = {
      {"sung a third of a semitone sharp: the same note", {bin(60, 1)}, 60, 60},
      {"sung two thirds sharp: the semitone above", {bin(60, 2)}, 60, 61},
      {"sung two thirds flat: the semitone below", {bin(60, -2)}, 60, 59},
      {"named a semitone low, sung on the note above", {bin(61)}, 60, 61},
      // A vibrato swinging across the middle: the mean of its frames decides.
      {"vibrato, mostly a third sharp", {bin(60, 1), bin(60, 2), bin(60, 1)}, 60, 60},
      {"vibrato, mostly two thirds sharp", {bin(61, 2), bin(61, 1), bin(61, 2)}, 61, 62},
      // Read at the two bins beside its centre, 0.52 semitone above 60, with
      // 24 body frames at the lower and 20 at the upper: the median frame
      // lies at the lower bin (60.37), the centre of the frames at 60.52.
      {"vibrato read at two bins, a few frames more at the lower",
       {bin(60, 1), bin(60, 2), bin(60, 1), bin(60, 2), bin(60, 1), bin(60, 2), bin(60, 1), bin(60, 2), bin(60, 1)},
       60,
       61},
      // Frames slid to the next note (one in four) are left out of the mean.
      {"a third sharp, with frames on the next note", {bin(60, 1), bin(60, 1), bin(60, 1), bin(61, 1)}, 60, 60},
      {"a peak beyond a semitone is another note", {bin(60, 5)}, 60, 60},
  };
  for (const Case& c : cases) {
    const Activations contour = contour_with(0.5, 1.5, c.bins);
    const Notes out = name_by_contour({Note(0.5, 1.5, c.pitch, 80)}, contour);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].pitch(), c.named) << c.name;
    EXPECT_EQ(out[0].start(), 0.5) << c.name;
    EXPECT_EQ(out[0].end(), 1.5) << c.name;
    EXPECT_EQ(out[0].velocity(), 80) << c.name;
  }
}

// A contour whose voiced frames from 0.5 s to 1.5 s peak at a fractional
// layout bin (3 (p - 21) for MIDI p): a Gaussian a bin wide centred there
// over the nearest bin and its neighbours.
Activations contour_at(double layout_bin) {
  const auto b = static_cast<int>(std::lround(layout_bin));
  Activations c(300, basic_pitch::CONTOUR_BINS);
  for (std::size_t f = 0; f < c.frames; ++f) {
    const double t = basic_pitch::frame_time(f);
    if (t < 0.5 || t >= 1.5) continue;
    for (int k = b - 1; k <= b + 1; ++k)
      c.at(f, static_cast<std::size_t>(k)) =
          static_cast<float>(0.8 * std::exp(-0.5 * (k - layout_bin) * (k - layout_bin)));
  }
  return c;
}

// The contour's peaks are read as Gaussians: a Gaussian peak a third of a
// bin above bin 120 is found there, where a parabola through the three
// values would place it 0.016 semitone lower.
TEST(ContourPitch, PeaksAreReadAsGaussians) {
  const double layout_bin = 120 + 1.0 / 3.0;
  const auto heard = contour_pitch(contour_at(layout_bin), Note(0.5, 1.5, 61, 80));
  ASSERT_TRUE(heard.has_value());
  EXPECT_NEAR(*heard, 21 + (layout_bin - CONTOUR_BIN_OFFSET) / 3.0, 1e-4);
}

TEST(ContourPitch, NotesSungAlmostHalfASemitoneOffKeepTheirSide) {
  // A voice patch tuned within a cent reads 0.30 semitone above the pitch
  // sung. Notes sung 49 cents off, which the posteriorgram named on the far
  // side of the middle, are named at their nearest semitone.
  const struct {
    double sung;
    int posteriorgram, named;
  } cases[] = {{60.49, 61, 60}, {60.51, 60, 61}, {59.51, 59, 60}, {61.49, 62, 61}};
  for (const auto& c : cases) {
    const Activations contour = contour_at((c.sung + 0.30 - 21) * 3);
    const Note note(0.5, 1.5, c.posteriorgram, 80);
    const auto heard = contour_pitch(contour, note);
    ASSERT_TRUE(heard.has_value()) << c.sung;
    EXPECT_NEAR(*heard, c.sung, 0.02) << c.sung;
    EXPECT_EQ(name_by_contour({note}, contour)[0].pitch(), c.named) << c.sung;
  }
}

TEST(ContourPitch, TheBodyDecidesAndUnvoicedNotesStay) {
  // A scoop: the first quarter of the note two thirds flat, the rest on the
  // note a third sharp. The body leaves the scoop out.
  Activations scoop = contour_with(1.25, 2.0, {bin(64, 1)});
  const Activations start = contour_with(1.0, 1.25, {bin(64, -2)});
  for (std::size_t i = 0; i < scoop.data.size(); ++i) scoop.data[i] = std::max(scoop.data[i], start.data[i]);
  const auto heard = contour_pitch(scoop, Note(1.0, 2.0, 64, 80));
  ASSERT_TRUE(heard.has_value());
  EXPECT_NEAR(*heard, 64 + (2 - CONTOUR_BIN_OFFSET) / 3.0, 1e-9);
  // The bin the layout names for the pitch reads a third of a semitone flat.
  const auto layout = contour_pitch(contour_with(1.0, 2.0, {(64 - 21) * 3}), Note(1.0, 2.0, 64, 80));
  ASSERT_TRUE(layout.has_value());
  EXPECT_NEAR(*layout, 64 - CONTOUR_BIN_OFFSET / 3.0, 1e-9);
  // No voiced frame under the note, a note past the contour's end, an
  // empty contour: the note keeps its pitch.
  const Activations quiet(300, basic_pitch::CONTOUR_BINS);
  EXPECT_FALSE(contour_pitch(quiet, Note(1.0, 2.0, 64, 80)).has_value());
  EXPECT_FALSE(contour_pitch(scoop, Note(10.0, 11.0, 64, 80)).has_value());
  EXPECT_FALSE(contour_pitch(Activations(), Note(1.0, 2.0, 64, 80)).has_value());
  // A short piece (under 70 ms of voiced body) keeps the posteriorgram's pitch.
  const Activations sharp = contour_with(0.5, 1.5, {bin(60, 2)});
  EXPECT_EQ(name_by_contour({Note(0.5, 0.6, 60, 80)}, sharp)[0].pitch(), 60);
  EXPECT_EQ(name_by_contour({Note(0.5, 0.65, 60, 80)}, sharp)[0].pitch(), 61);
  const Notes two = {Note(1.0, 2.0, 64, 80), Note(1.0, 2.0, 40, 70)};
  EXPECT_EQ(name_by_contour(two, quiet), two);
}

// A contour made of stretches, each voiced from `from` to `to` at one bin.
struct Stretch {
  double from, to;
  int bin;
};
Activations contour_of(const std::vector<Stretch>& stretches) {
  Activations c(300, basic_pitch::CONTOUR_BINS);
  for (const Stretch& s : stretches) {
    const Activations part = contour_with(s.from, s.to, {s.bin});
    for (std::size_t i = 0; i < c.data.size(); ++i) c.data[i] = std::max(c.data[i], part.data[i]);
  }
  return c;
}

TEST(JoinScoops, AShortPieceLeaningIntoTheNextNoteJoinsIt) {
  struct Case {
    const char* name;
    Notes notes;
    std::vector<Stretch> contour;
    Notes joined;
  };
  const Note piece(1.0, 1.12, 65, 90);
  const Note held(1.12, 2.0, 64, 70);
  // The contour leaves the piece's semitone halfway through it, as the
  // recogniser's posteriorgram lags a sung glide.
  const std::vector<Stretch> glide = {{1.0, 1.06, bin(65)}, {1.06, 2.0, bin(64)}};
  const Case cases[] = {
      {"a scoop from above", {piece, held}, glide, {Note(1.0, 2.0, 64, 90)}},
      {"a scoop from below", {Note(1.0, 1.12, 63, 60), held}, {{1.0, 1.06, bin(63)}, {1.06, 2.0, bin(64)}},
       {Note(1.0, 2.0, 64, 70)}},
      {"a glide two semitones down, a frame apart", {piece, Note(1.13, 2.0, 63, 70)},
       {{1.0, 1.06, bin(65)}, {1.06, 2.0, bin(63)}}, {Note(1.0, 2.0, 63, 90)}},
      {"a chain of pieces", {Note(0.92, 1.0, 66, 50), piece, held},
       {{0.92, 0.96, bin(66)}, {0.96, 1.06, bin(65)}, {1.06, 2.0, bin(64)}}, {Note(0.92, 2.0, 64, 90)}},
      // A run's short note holds its own pitch to its end.
      {"a short note holding its pitch", {piece, held}, {{1.0, 1.12, bin(65)}, {1.12, 2.0, bin(64)}}, {piece, held}},
      {"leaning away from the next note", {piece, held}, {{1.0, 1.12, bin(65, 1)}, {1.12, 2.0, bin(64)}},
       {piece, held}},
      // An attack that stays on its semitone to its end, less than a
      // semitone from the pitch the held note is sung at.
      {"an attack above a note sung a third sharp", {piece, held}, {{1.0, 1.12, bin(65)}, {1.12, 2.0, bin(64, 1)}},
       {Note(1.0, 2.0, 64, 90)}},
      {"an attack below a note sung a third flat", {Note(1.0, 1.12, 63, 60), held},
       {{1.0, 1.12, bin(63)}, {1.12, 2.0, bin(64, -1)}}, {Note(1.0, 2.0, 64, 70)}},
      {"a short note a semitone and a third from the next", {piece, held},
       {{1.0, 1.12, bin(65)}, {1.12, 2.0, bin(64, -1)}}, {piece, held}},
      // The end of the note before, broken off: only a lean would join it.
      {"the end of a note of the piece's own pitch", {Note(0.6, 1.0, 65, 80), piece, held},
       {{0.6, 1.12, bin(65)}, {1.12, 2.0, bin(64, 1)}}, {Note(0.6, 1.0, 65, 80), piece, held}},
      {"too long for a scoop", {Note(0.96, 1.12, 65, 90), held}, glide, {Note(0.96, 1.12, 65, 90), held}},
      {"a gap before the next note", {piece, Note(1.16, 2.0, 64, 70)}, glide, {piece, Note(1.16, 2.0, 64, 70)}},
      {"a leap of three semitones", {piece, Note(1.12, 2.0, 62, 70)}, {{1.0, 1.06, bin(65)}, {1.06, 2.0, bin(62)}},
       {piece, Note(1.12, 2.0, 62, 70)}},
      {"the same pitch again (the repeats step's case)", {piece, Note(1.12, 2.0, 65, 70)}, {{1.0, 2.0, bin(65)}},
       {piece, Note(1.12, 2.0, 65, 70)}},
      {"the next note no longer than the piece", {piece, Note(1.12, 1.2, 64, 70)}, glide,
       {piece, Note(1.12, 1.2, 64, 70)}},
      {"no voiced frame under the piece", {piece, held}, {{1.12, 2.0, bin(64)}}, {piece, held}},
      // Another voice holds the pitch already: joining would double it.
      {"the held pitch sounding over the piece", {piece, Note(1.0, 1.12, 64, 50), held}, glide,
       {piece, Note(1.0, 1.12, 64, 50), held}},
  };
  for (const Case& c : cases) EXPECT_EQ(join_scoops(c.notes, contour_of(c.contour)), c.joined) << c.name;
  // Without a contour nothing joins.
  EXPECT_EQ(join_scoops({piece, held}, Activations()), Notes({piece, held}));
}

// The attack of a sung note heard sharp or flat is sometimes a short note of
// its own that starts with the held note: one voice sings one of them.
TEST(JoinScoops, AShortPieceStartingWithTheHeldNoteJoinsIt) {
  struct Case {
    const char* name;
    Notes notes;
    Notes joined;
  };
  const Note held(1.0, 2.0, 64, 70);
  const Case cases[] = {
      {"the same onset, a semitone above", {Note(1.0, 1.1, 65, 90), held}, {Note(1.0, 2.0, 64, 90)}},
      {"a frame after the held onset, two below", {Note(1.012, 1.1, 62, 50), held}, {Note(1.0, 2.0, 64, 70)}},
      {"a frame before it", {held, Note(0.99, 1.1, 65, 90)}, {Note(0.99, 2.0, 64, 90)}},
      // Notes a third apart are two voices; a long one is a note of its own.
      {"a third above", {Note(1.0, 1.1, 67, 90), held}, {Note(1.0, 1.1, 67, 90), held}},
      {"too long for a scoop", {Note(1.0, 1.2, 65, 90), held}, {Note(1.0, 1.2, 65, 90), held}},
      {"too far from the held onset", {Note(1.05, 1.15, 65, 90), held}, {Note(1.05, 1.15, 65, 90), held}},
      {"the other note no longer", {Note(1.0, 1.1, 65, 90), Note(1.0, 1.1, 64, 70)},
       {Note(1.0, 1.1, 65, 90), Note(1.0, 1.1, 64, 70)}},
  };
  const Activations contour = contour_of({{1.0, 2.0, bin(64)}});
  for (const Case& c : cases) EXPECT_EQ(join_scoops(c.notes, contour), c.joined) << c.name;
  EXPECT_EQ(join_scoops({Note(1.0, 1.1, 65, 90), held}, Activations()), Notes({Note(1.0, 1.1, 65, 90), held}));
}

TEST(JoinScoops, KeepsInputOrderWithTheJoinedNoteInItsPiecesPlace) {
  const Activations contour = contour_of({{1.0, 1.06, bin(65)}, {1.06, 2.0, bin(64)}, {2.5, 3.0, bin(60)}});
  const Notes notes = {Note(2.5, 3.0, 60, 80), Note(1.12, 2.0, 64, 70), Note(0.2, 0.8, 72, 60), Note(1.0, 1.12, 65, 90)};
  EXPECT_EQ(join_scoops(notes, contour), Notes({Note(2.5, 3.0, 60, 80), Note(0.2, 0.8, 72, 60), Note(1.0, 2.0, 64, 90)}));
}

}  // namespace
}  // namespace morvelin
