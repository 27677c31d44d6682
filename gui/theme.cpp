/*
 * Makes every widget share one look: it registers the bundled fonts with Qt's font database,
 * builds UI and mono fonts from the family names kept below, and gives the application the Fusion
 * style, a dark palette and a style sheet. The family names start as the defaults and change only
 * after all three font files have registered, so fonts built before register_fonts succeeds name
 * the defaults. build_font reads those names at each call. install_qt_translations loads Qt's own
 * Japanese catalogue, separately from the theme.
 */
#include "gui/theme.h"

#include <stdexcept>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QPalette>
#include <QStyleFactory>
#include <QTranslator>

#include "core/audio/audio_io.h"
#include "core/base/paths.h"

namespace morvelin::gui {

namespace {

// The families fonts are built from. They start as the names the bundled
// files carry and are replaced together once all three files registered.
QString sora_family = FONT_FILES[0].default_family;
QString mono_family = FONT_FILES[1].default_family;
QString jp_family = FONT_FILES[2].default_family;

// build_font rejects any smaller size before it creates a font, so 9pt throws while 10pt works.
constexpr int MIN_FONT_SIZE_PT = 10;

// jp_family is read at each call, so this font uses whatever Japanese family is current when it is
// built and keeps it afterwards.
QFont build_font(const QString& latin_family, int size_pt, bool bold) {
  if (size_pt < MIN_FONT_SIZE_PT) {
    throw std::invalid_argument("Font size must be at least 10pt.");
  }
  QFont font;
  // Characters missing from the Latin family (the Japanese texts above all)
  // come from the second one.
  font.setFamilies({latin_family, jp_family});
  font.setPointSize(size_pt);
  // Only true changes the weight: false leaves the default weight, not an explicit normal one.
  if (bold) font.setBold(true);
  return font;
}

// %1 is BG_COLOR and %2 is ACCENT_BLUE, filled by arg in that order; every %2 gets the same
// accent.
QString style_sheet() {
  // Later rules win over earlier ones of equal weight: a checked button keeps
  // its look under the pointer, a disabled one always looks disabled.
  return QStringLiteral(
             "QWidget { background-color: %1; color: #f0f0f0; }\n"
             "QPushButton { background-color: #232830; border: 1px solid %2; "
             "border-radius: 4px; padding: 4px 12px; }\n"
             "QPushButton:hover { background-color: %2; }\n"
             "QPushButton:checked { background-color: %2; border: 1px solid %2; color: #0d1218; }\n"
             "QPushButton:disabled { border: 1px solid #555; background-color: #1a1a1a; color: #777; }\n"
             "QProgressBar { border: 1px solid %2; border-radius: 2px; text-align: center; }\n"
             "QProgressBar::chunk { background-color: %2; }\n"
             "QComboBox { background-color: #232830; border: 1px solid %2; border-radius: 4px; "
             "padding: 2px 4px; }\n")
      .arg(QLatin1String(BG_COLOR), QLatin1String(ACCENT_BLUE));
}

}  // namespace

QString default_fonts_dir() {
  return QString::fromStdString(join_path(assets_dir(), "fonts"));
}

QString icon_svg_path() {
  return QString::fromStdString(join_path(assets_dir(), "morvelin_icon.svg"));
}

FontFamilies register_fonts(const std::optional<QString>& fonts_dir) {
  const QDir dir(fonts_dir ? *fonts_dir : default_fonts_dir());
  FontFamilies families;
  for (const FontFile& entry : FONT_FILES) {
    const QString path = dir.filePath(QString::fromLatin1(entry.file));
    // Tested before adding the font, so a missing file raises FileNotFoundError with its path
    // instead of the generic registration failure.
    if (!QFileInfo(path).isFile()) {
      throw FileNotFoundError("Font file not found: " + path.toStdString());
    }
    const int id = QFontDatabase::addApplicationFont(path);
    // Qt returns -1 as the id of a font file it could not add.
    if (id == -1) {
      throw std::runtime_error("Failed to register font from " + path.toStdString());
    }
    const QStringList reported = QFontDatabase::applicationFontFamilies(id);
    if (reported.isEmpty()) {
      throw std::runtime_error("Font registered but no families found: " + path.toStdString());
    }
    // Only the first family Qt reports is kept, even for a file that reports several.
    families.emplace_back(QString::fromLatin1(entry.key), reported.first());
  }
  // Indices 0, 1 and 2 follow FONT_FILES order. These lines run only after the loop has finished,
  // so a throw on any file leaves all three names unchanged.
  sora_family = families[0].second;
  mono_family = families[1].second;
  jp_family = families[2].second;
  return families;
}

QFont get_ui_font(int size_pt, bool bold) { return build_font(sora_family, size_pt, bold); }

QFont get_mono_font(int size_pt, bool bold) { return build_font(mono_family, size_pt, bold); }

void apply_theme(QApplication& app) {
  // Fusion draws its controls from the palette set below, so the dark colours reach controls that
  // the style sheet does not name.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  const QColor text(240, 240, 240);
  const QColor panel(35, 40, 48);
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(BG_COLOR));
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, QColor(25, 30, 38));
  palette.setColor(QPalette::AlternateBase, panel);
  palette.setColor(QPalette::ToolTipBase, panel);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, panel);
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, QColor(255, 0, 0));
  palette.setColor(QPalette::Link, QColor(ACCENT_BLUE));
  palette.setColor(QPalette::Highlight, QColor(ACCENT_BLUE));
  palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  // Only the three text roles get a disabled colour; every other role keeps its active colour when
  // disabled.
  const QColor disabled(120, 120, 120);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  app.setPalette(palette);

  // Set after the palette; for the widget types it names, its rules take precedence over the
  // palette.
  app.setStyleSheet(style_sheet());
}

bool install_qt_translations(QCoreApplication& app) {
  // The interface is Japanese whatever the system's language, so the
  // Japanese catalogue is loaded by name rather than by the system locale.
  auto* translator = new QTranslator(&app);
  // Parented to the app, so it lives as long as the app does. On failure it is deleted at once and
  // nothing is installed.
  if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace morvelin::gui
