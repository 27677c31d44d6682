#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "gui/player.h"
#include "gui/song_document.h"
#include "tests/window_test_util.h"

namespace morvelin::gui {
namespace {

using window_test::app;

// Stems the document cannot use (a run that delivered the wrong number, or
// one missing) are refused with a message and leave the stems it had, their
// mixer and what the player plays as they were.
TEST(SongDocument, StemsItCannotUseChangeNothing) {
  app();
  SongDocument doc;
  const StemList kept = window_test::six_stems(4410, {{3, 440.0}});
  doc.take_stems(kept);
  const auto mixer = doc.mixer();
  ASSERT_TRUE(mixer);
  ASSERT_EQ(doc.player()->mixer(), mixer);

  StemList missing = window_test::six_stems(4410);
  missing[2] = nullptr;
  struct Case {
    const char* label;
    StemList stems;
    std::string message;
  };
  const Case cases[] = {
      {"five stems", StemList(kept.begin(), kept.end() - 1), "expected 6 stems, got 5"},
      {"seven stems", [&] { StemList s = kept; s.push_back(kept[0]); return s; }(), "expected 6 stems, got 7"},
      {"a stem missing", missing, "a stem is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      doc.take_stems(c.stems);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    ASSERT_TRUE(doc.stems());
    EXPECT_EQ(*doc.stems(), kept);
    EXPECT_EQ(doc.mixer(), mixer);
    EXPECT_EQ(doc.player()->mixer(), mixer);
  }
}

}  // namespace
}  // namespace morvelin::gui
