// Renders the real window offscreen to a PNG and checks what a person would
// see: the background colour, a drawn badge, and the Japanese status text in
// the bundled font. Every Japanese text of the program (scripts/jp_texts.txt)
// must be drawn from the bundled fonts alone, with no missing-glyph boxes.
// Also starts the program itself: the self-test switch and the fatal font
// failure.
#include "gui/main_window.h"
#include "tests/window_controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <QApplication>
#include <QFileInfo>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QRawFont>
#include <QTextLayout>

#include "core/base/paths.h"
#include "gui/theme.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"

namespace morvelin::gui {
namespace {

using window_test::child;
using window_test::stem_rows;

QApplication& app() { return test::gui_app(true); }

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

QStringList japanese_texts() {
  std::ifstream in(test::source_dir() + "/scripts/jp_texts.txt");
  QStringList texts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    texts << QString::fromStdString(line);
  }
  return texts;
}

// Pixels of `rect` in `image` that differ from `bg`.
int ink(const QImage& image, const QRect& rect, QRgb bg) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) count += image.pixel(x, y) != bg;
  }
  return count;
}

// A widget's area in the window's grab, which is in device pixels.
QRect rect_in_grab(const QWidget* widget, const QWidget* window, qreal ratio) {
  const QRectF logical(widget->mapTo(window, QPoint(0, 0)), widget->size());
  return QRectF(logical.topLeft() * ratio, logical.size() * ratio).toRect();
}

TEST(WindowRender, PngShowsBackgroundBadgeAndStatusText) {
  app();
  MainWindow window;
  window.show();
  settle();
  test::TempDir dir;
  const QString png = QString::fromStdString(dir.file("window.png"));
  ASSERT_TRUE(window.grab().save(png, "PNG"));
  QImage image;
  ASSERT_TRUE(image.load(png));
  image = image.convertToFormat(QImage::Format_RGB32);
  const qreal ratio = window.devicePixelRatio();
  ASSERT_EQ(image.size(), (QSizeF(1100, 748) * ratio).toSize());

  // Corners inside the 16-pixel margin show the background.
  const QRgb bg = QColor("#0d1218").rgb();
  const int right = image.width() - 4, bottom = image.height() - 4;
  for (const QPoint& p : {QPoint(3, 3), QPoint(right, 3), QPoint(3, bottom), QPoint(right, bottom)}) {
    EXPECT_EQ(image.pixel(p), bg) << p.x() << "," << p.y();
  }

  const QLabel* badge = window.findChild<QLabel*>("badge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->size(), QSize(60, 40));
  const QRect badge_rect = rect_in_grab(badge, &window, ratio);
  std::set<QRgb> badge_colours;
  for (int y = badge_rect.top(); y <= badge_rect.bottom(); ++y) {
    for (int x = badge_rect.left(); x <= badge_rect.right(); ++x) badge_colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(ink(image, badge_rect, bg), 150);
  EXPECT_GT(badge_colours.size(), 6u);  // the frame and six coloured bars

  // The status line holds its Japanese text as drawn ink, and the text it
  // shows is laid out from the bundled fonts only, without a missing glyph.
  const QRect status_rect = rect_in_grab(child<QLabel>(window, "status_label"), &window, ratio);
  EXPECT_GT(ink(image, status_rect, bg), 200);
  QTextLayout layout(child<QLabel>(window, "status_label")->text(), child<QLabel>(window, "status_label")->font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  bool japanese_run = false;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QString family = run.rawFont().familyName();
    EXPECT_TRUE(family == "Sora" || family == "Noto Sans JP") << family.toStdString();
    japanese_run |= family == "Noto Sans JP";
    for (quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0u) << family.toStdString();
  }
  EXPECT_TRUE(japanese_run);
}

TEST(WindowRender, EveryJapaneseTextIsInTheBundledFonts) {
  app();
  const QStringList texts = japanese_texts();
  ASSERT_FALSE(texts.isEmpty());
  const QRawFont jp(default_fonts_dir() + "/NotoSansJP-Subset.ttf", 13);
  ASSERT_TRUE(jp.isValid());
  const QFont ui = get_ui_font(10);
  const QFontMetrics metrics(ui);
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    for (const uint ch : text.toUcs4()) {
      if (ch < 0x80) continue;  // Latin letters come from Sora
      EXPECT_TRUE(jp.supportsCharacter(ch)) << "U+" << std::hex << ch;
      EXPECT_TRUE(metrics.inFontUcs4(ch)) << "U+" << std::hex << ch;
    }
    QTextLayout layout(text, ui);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const QString family = run.rawFont().familyName();
      EXPECT_TRUE(family == "Sora" || family == "Noto Sans JP") << family.toStdString();
      for (quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0u) << family.toStdString();
    }
  }
}

struct ProgramRun {
  int exit_code = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString out, err;
};

ProgramRun run_program(const QString& program, const QStringList& args) {
  QProcess process;
  process.setWorkingDirectory("/");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(program, args);
  ProgramRun run;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    run.err = "did not end";
    return run;
  }
  run.exit_code = process.exitCode();
  run.status = process.exitStatus();
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

QString program_path() { return QString::fromStdString(installation_root() + "/bin/morvelin"); }

TEST(ProgramStart, SelftestSwitchAnywhereEndsWithoutWindow) {
  app();
  ASSERT_TRUE(QFileInfo(program_path()).isExecutable()) << program_path().toStdString();
  const QStringList cases[] = {{"--selftest", "-style", "fusion"}, {"-style", "fusion", "--selftest"}};
  for (const QStringList& args : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const ProgramRun run = run_program(program_path(), args);
    EXPECT_EQ(run.status, QProcess::NormalExit);
    // The report runs instead of the window; PASS and status 0 go together.
    EXPECT_TRUE(run.out.startsWith("MORVELIN selftest\n")) << run.out.toStdString();
    EXPECT_EQ(run.exit_code == 0, run.out.contains("\nresult: PASS\n")) << run.out.toStdString();
  }
}

TEST(ProgramStart, MissingFontIsFatalWithItsPath) {
  app();
  // An installed tree of its own: bin/ with the program and its run-path
  // libraries, assets/ with the badge and all fonts but JetBrains Mono.
  namespace fs = std::filesystem;
  test::TempDir tree;
  const fs::path root(tree.path());
  const fs::path installed(installation_root());
  fs::create_directories(root / "bin");
  fs::create_directories(root / "assets" / "fonts");
  fs::copy_file(installed / "bin" / "morvelin", root / "bin" / "morvelin");
  if (fs::exists(installed / "lib")) fs::copy(installed / "lib", root / "lib", fs::copy_options::recursive);
  fs::copy_file(installed / "assets" / "morvelin_icon.svg", root / "assets" / "morvelin_icon.svg");
  for (const char* font : {"SoraVariable.ttf", "NotoSansJP-Subset.ttf"}) {
    fs::copy_file(installed / "assets" / "fonts" / font, root / "assets" / "fonts" / font);
  }
  const ProgramRun run = run_program(QString::fromStdString((root / "bin" / "morvelin").string()), {});
  EXPECT_EQ(run.status, QProcess::NormalExit);
  EXPECT_NE(run.exit_code, 0);
  const std::string expected =
      "Font file not found: " + (root / "assets" / "fonts" / "JetBrainsMono-Regular.ttf").string();
  EXPECT_TRUE(run.err.toStdString().find(expected) != std::string::npos) << run.err.toStdString();
  EXPECT_TRUE(run.out.isEmpty());
}

}  // namespace
}  // namespace morvelin::gui
