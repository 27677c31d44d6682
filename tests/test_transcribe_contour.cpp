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
      // A vibrato swinging across the middle: the median frame decides.
      {"vibrato, mostly a third sharp", {bin(60, 1), bin(60, 2), bin(60, 1)}, 60, 60},
      {"vibrato, mostly two thirds sharp", {bin(61, 2), bin(61, 1), bin(61, 2)}, 61, 62},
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

TEST(ContourPitch, TheBodyDecidesAndUnvoicedNotesStay) {
  // A scoop: the first quarter of the note two thirds flat, the rest on the
  // note a third sharp. The body leaves the scoop out.
  Activations scoop = contour_with(1.25, 2.0, {bin(64, 1)});
  const Activations start = contour_with(1.0, 1.25, {bin(64, -2)});
  for (std::size_t i = 0; i < scoop.data.size(); ++i) scoop.data[i] = std::max(scoop.data[i], start.data[i]);
  const auto heard = contour_pitch(scoop, Note(1.0, 2.0, 64, 80));
  ASSERT_TRUE(heard.has_value());
  EXPECT_NEAR(*heard, 64 + 1.0 / 3.0, 1e-9);
  // The bin the layout names for the pitch reads a third of a semitone flat.
  const auto layout = contour_pitch(contour_with(1.0, 2.0, {(64 - 21) * 3}), Note(1.0, 2.0, 64, 80));
  ASSERT_TRUE(layout.has_value());
  EXPECT_NEAR(*layout, 64 - 1.0 / 3.0, 1e-9);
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

}  // namespace
}  // namespace morvelin
