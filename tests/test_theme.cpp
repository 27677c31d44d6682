// Fonts and theme: registration of the bundled fonts and its failures, the
// family lists and sizes of the font helpers, the palette, and the button
// looks that depend on the order of the style sheet's rules.
#include "gui/theme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QStyle>

#include "core/audio/audio_io.h"
#include "core/base/paths.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"

namespace morvelin::gui {
namespace {

// Without the theme: the tests apply it themselves where they need it.
QApplication& app() { return test::gui_app(false); }

namespace fs = std::filesystem;

// Builds a path inside the bundled fonts folder, so tests can copy real font files into a
// temporary folder under any name they choose.
std::string bundled(const char* file) {
  return (fs::path(default_fonts_dir().toStdString()) / file).string();
}

// std::filesystem::copy_file fails when the target already exists, so each name is written only
// once per folder; the swapped-files test depends on this by giving each target a different name.
void copy_font(const char* bundled_file, const test::TempDir& dir, const char* as_file) {
  fs::copy_file(bundled(bundled_file), dir.file(as_file));
}

QStringList families_of(const QFont& font) { return font.families(); }

// What register_fonts returns for the bundled folder: each role key mapped to the family name Qt
// reads from its file.
const FontFamilies BUNDLED = {{"sora", "Sora"}, {"mono", "JetBrains Mono"}, {"jp", "Noto Sans JP"}};

// Runs first (each test also runs in a process of its own under CTest): a
// failure before any success leaves the names the files are known by.
TEST(RegisterFonts, FailureBeforeAnySuccessKeepsDefaultFamilies) {
  // The application object is created before any font call, because Qt's font database needs one.
  app();
  test::TempDir dir;
  // JetBrains Mono is left out, so registration stops partway with Sora already added.
  copy_font("SoraVariable.ttf", dir, "SoraVariable.ttf");
  copy_font("NotoSansJP-Subset.ttf", dir, "NotoSansJP-Subset.ttf");
  EXPECT_THROW(register_fonts(QString::fromStdString(dir.path())), FileNotFoundError);
  // Nothing has succeeded yet in this process, so the family names are still the defaults: the
  // primary family, then the Japanese fallback.
  EXPECT_EQ(families_of(get_ui_font()), QStringList({"Sora", "Noto Sans JP"}));
  EXPECT_EQ(families_of(get_mono_font()), QStringList({"JetBrains Mono", "Noto Sans JP"}));
}

TEST(RegisterFonts, BundledFolderGivesExactlyThreeFamilies) {
  app();
  // Fonts and icon are found under the installation root, not the working directory, which the
  // next test relies on.
  EXPECT_EQ(default_fonts_dir().toStdString(), installation_root() + "/assets/fonts");
  EXPECT_EQ(icon_svg_path().toStdString(), installation_root() + "/assets/morvelin_icon.svg");
  // A second call with the same folder gives the same map; the folder passed explicitly and the
  // default one give the same result.
  EXPECT_EQ(register_fonts(), BUNDLED);
  EXPECT_EQ(register_fonts(default_fonts_dir()), BUNDLED);
}

TEST(RegisterFonts, FindsFontsFromAnyWorkingDirectory) {
  app();
  const fs::path before = fs::current_path();
  // With "/" as the working directory, any lookup relative to the working directory would fail;
  // EXPECT rather than ASSERT ensures the directory is restored before the check.
  fs::current_path("/");
  FontFamilies families;
  EXPECT_NO_THROW(families = register_fonts());
  fs::current_path(before);
  EXPECT_EQ(families, BUNDLED);
}

TEST(RegisterFonts, FailuresNameTheFile) {
  app();
  struct Case {
    const char* what;
    std::function<void(const test::TempDir&)> fill;
    const char* failing_file;
    const char* message_head;
    bool missing;  // FileNotFoundError rather than another runtime failure
  };
  // An empty folder reports SoraVariable.ttf, so the first missing file in registration order is
  // the one named.
  const Case cases[] = {
      {"empty folder", [](const test::TempDir&) {}, "SoraVariable.ttf", "Font file not found: ", true},
      {"no JetBrains Mono",
       [](const test::TempDir& d) {
         copy_font("SoraVariable.ttf", d, "SoraVariable.ttf");
         copy_font("NotoSansJP-Subset.ttf", d, "NotoSansJP-Subset.ttf");
       },
       "JetBrainsMono-Regular.ttf", "Font file not found: ", true},
      {"no Japanese font",
       [](const test::TempDir& d) {
         copy_font("SoraVariable.ttf", d, "SoraVariable.ttf");
         copy_font("JetBrainsMono-Regular.ttf", d, "JetBrainsMono-Regular.ttf");
       },
       "NotoSansJP-Subset.ttf", "Font file not found: ", true},
      {"not a font",
       [](const test::TempDir& d) { std::ofstream(d.file("SoraVariable.ttf")) << "not a font"; },
       "SoraVariable.ttf", "Failed to register font from ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.fill(dir);
    // The message is the head followed by the full path inside the temporary folder, e.g. "Font
    // file not found: <dir>/SoraVariable.ttf".
    const std::string expected = std::string(c.message_head) + dir.file(c.failing_file);
    // FileNotFoundError is caught first; any other std::runtime_error reaches the second handler,
    // where the case must not be a missing file.
    try {
      register_fonts(QString::fromStdString(dir.path()));
      ADD_FAILURE() << "no failure";
    } catch (const FileNotFoundError& e) {
      EXPECT_TRUE(c.missing);
      EXPECT_EQ(e.what(), expected);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(RegisterFonts, FamiliesComeFromTheFilesAndChangeOnlyOnSuccess) {
  app();
  // The files swapped: the "sora" file holds JetBrains Mono and vice versa.
  // The map reports what Qt reads from each file, and those names take over.
  test::TempDir swapped;
  // The file names stay the same but their contents are swapped, so the reported families show
  // they come from the fonts, not from the file names.
  copy_font("JetBrainsMono-Regular.ttf", swapped, "SoraVariable.ttf");
  copy_font("SoraVariable.ttf", swapped, "JetBrainsMono-Regular.ttf");
  copy_font("NotoSansJP-Subset.ttf", swapped, "NotoSansJP-Subset.ttf");
  const FontFamilies expected = {{"sora", "JetBrains Mono"}, {"mono", "Sora"}, {"jp", "Noto Sans JP"}};
  EXPECT_EQ(register_fonts(QString::fromStdString(swapped.path())), expected);
  // The UI font now leads with whatever family the "sora" file actually contains.
  EXPECT_EQ(families_of(get_ui_font()), QStringList({"JetBrains Mono", "Noto Sans JP"}));

  // A folder without JetBrains Mono fails after Sora was added; the names in
  // force stay those of the last success.
  test::TempDir partial;
  copy_font("SoraVariable.ttf", partial, "SoraVariable.ttf");
  copy_font("NotoSansJP-Subset.ttf", partial, "NotoSansJP-Subset.ttf");
  // This failure happens after one file was added, yet neither helper's families change, so the
  // names only change when registration fully succeeds.
  EXPECT_THROW(register_fonts(QString::fromStdString(partial.path())), FileNotFoundError);
  EXPECT_EQ(families_of(get_ui_font()), QStringList({"JetBrains Mono", "Noto Sans JP"}));
  EXPECT_EQ(families_of(get_mono_font()), QStringList({"Sora", "Noto Sans JP"}));

  // The bundled names are restored, so anything that runs later in this process sees the defaults
  // again.
  EXPECT_EQ(register_fonts(), BUNDLED);
  EXPECT_EQ(families_of(get_ui_font()), QStringList({"Sora", "Noto Sans JP"}));
}

TEST(Fonts, SizesBelowTenPointsAreRefused) {
  app();
  register_fonts();
  struct Case {
    int size;
    bool ok;
  };
  // 10 is the smallest size accepted; 9, zero and negative sizes are all refused.
  const Case cases[] = {{9, false}, {0, false}, {-3, false}, {10, true}, {14, true}, {16, true}};
  // The same cases run against both font helpers, wrapped as std::function so one loop covers
  // both.
  for (const auto& make : {std::function<QFont(int)>([](int s) { return get_ui_font(s); }),
                           std::function<QFont(int)>([](int s) { return get_mono_font(s); })}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      if (c.ok) {
        EXPECT_EQ(make(c.size).pointSize(), c.size);
      } else {
        try {
          make(c.size);
          ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Font size must be at least 10pt.");
        }
      }
    }
  }
}

TEST(Fonts, FamilyOrderSizeAndWeight) {
  app();
  register_fonts();
  // The second argument asks for bold; the UI font without arguments shows that the default size
  // is 10 and not bold.
  const QFont mono = get_mono_font(10, true);
  EXPECT_EQ(mono.families(), QStringList({"JetBrains Mono", "Noto Sans JP"}));
  EXPECT_EQ(mono.pointSize(), 10);
  EXPECT_TRUE(mono.bold());
  const QFont ui = get_ui_font();
  EXPECT_EQ(ui.families(), QStringList({"Sora", "Noto Sans JP"}));
  EXPECT_EQ(ui.pointSize(), 10);
  EXPECT_FALSE(ui.bold());
  EXPECT_TRUE(get_ui_font(16, true).bold());
}

TEST(ApplyTheme, StyleAndPalette) {
  QApplication& a = app();
  apply_theme(a);
  // The style sheet wraps the style; without it the base style shows.
  const QString sheet = a.styleSheet();
  a.setStyleSheet(QString());
  EXPECT_STREQ(a.style()->metaObject()->className(), "QFusionStyle");
  a.setStyleSheet(sheet);
  struct Case {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    QColor color;
  };
  const Case cases[] = {
      {QPalette::Active, QPalette::Window, QColor("#0d1218")},
      {QPalette::Inactive, QPalette::Window, QColor("#0d1218")},
      {QPalette::Active, QPalette::WindowText, QColor(240, 240, 240)},
      {QPalette::Active, QPalette::Base, QColor(25, 30, 38)},
      {QPalette::Active, QPalette::AlternateBase, QColor(35, 40, 48)},
      {QPalette::Active, QPalette::ToolTipBase, QColor(35, 40, 48)},
      {QPalette::Active, QPalette::ToolTipText, QColor(240, 240, 240)},
      {QPalette::Active, QPalette::Text, QColor(240, 240, 240)},
      {QPalette::Active, QPalette::Button, QColor(35, 40, 48)},
      {QPalette::Active, QPalette::ButtonText, QColor(240, 240, 240)},
      {QPalette::Active, QPalette::BrightText, QColor(255, 0, 0)},
      {QPalette::Active, QPalette::Link, QColor("#378ADD")},
      {QPalette::Active, QPalette::Highlight, QColor("#378ADD")},
      {QPalette::Active, QPalette::HighlightedText, QColor(255, 255, 255)},
      {QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120)},
      {QPalette::Disabled, QPalette::Text, QColor(120, 120, 120)},
      {QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120)},
  };
  // Read after the sheet is restored, so these are the colours the themed application actually
  // uses.
  const QPalette palette = QApplication::palette();
  for (const Case& c : cases) {
    EXPECT_EQ(palette.color(c.group, c.role), c.color) << c.group << "/" << c.role;
  }
  // The sheet sets no fonts, leaving fonts entirely to the helpers.
  EXPECT_FALSE(a.styleSheet().contains("font"));
}

// Smallest per-channel distance from `target` to any pixel of `image`.
int closest_distance(const QImage& image, const QColor& target) {
  // 255 is the largest possible channel difference, which is also the result for an empty image.
  int best = 255;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      // The distance is the largest of the three channel differences: (235, 245, 240) against
      // (240, 240, 240) gives 5.
      const int d = std::max({std::abs(p.red() - target.red()), std::abs(p.green() - target.green()),
                              std::abs(p.blue() - target.blue())});
      best = std::min(best, d);
    }
  }
  return best;
}

TEST(ApplyTheme, CheckedAndDisabledToggleLooks) {
  QApplication& a = app();
  register_fonts();
  apply_theme(a);
  struct Case {
    const char* what;
    bool enabled;
    QColor fill, text, border;
  };
  const Case cases[] = {
      {"checked", true, QColor("#378ADD"), QColor("#0d1218"), QColor("#378ADD")},
      {"checked and disabled", false, QColor("#1a1a1a"), QColor("#777777"), QColor("#555555")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Checkable and checked, so both cases exercise the style sheet's checked rule; the disabled
    // case shows whether the disabled rule takes priority, which depends on rule order.
    QPushButton button(QStringLiteral("MIDI"));
    button.setFont(get_ui_font(10, true));
    button.setCheckable(true);
    button.setChecked(true);
    button.setEnabled(c.enabled);
    // A fixed size makes the sampled pixel positions predictable.
    button.setFixedSize(90, 30);
    // grab() renders the button off screen with the applied theme.
    const QImage image = button.grab().toImage();
    const int mid = image.height() / 2;
    // At mid-height, x = 4 lies inside the border and shows the fill colour, while x = 0 shows the
    // border itself.
    EXPECT_EQ(image.pixelColor(4, mid).rgb(), c.fill.rgb());
    EXPECT_EQ(image.pixelColor(0, mid).rgb(), c.border.rgb());
    // The text is anti-aliased, so the check only requires some pixel in the middle area to come
    // within 12 per channel of the expected text colour.
    EXPECT_LE(closest_distance(image.copy(20, 5, 50, 20), c.text), 12);
  }
}

}  // namespace
}  // namespace morvelin::gui
