// The look every widget shares: the dark colour scheme, the per-stem colours,
// the three bundled font families and where the fonts and the header badge
// lie. register_fonts must run after the QApplication exists and before any
// widget is built, because each widget takes its font when it is built.
// Thread-safety: GUI thread only.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <QFont>
#include <QString>

class QApplication;
class QCoreApplication;

namespace morvelin::gui {

inline constexpr const char* BG_COLOR = "#0d1218";
inline constexpr const char* ACCENT_BLUE = "#378ADD";
// Status line colours of a failure and of a warning; ordinary status text
// keeps the palette's #f0f0f0.
inline constexpr const char* ERROR_COLOR = "#ff6b6b";
inline constexpr const char* WARNING_COLOR = "#f2c94c";

// Display name and waveform colour of each stem, in the stem order of the
// whole program (entry i is stem i; the names lower-cased are the stem names
// of file names and transcription).
struct StemColor {
  const char* name;
  const char* color;
};
inline constexpr std::array<StemColor, 6> STEM_COLORS = {{
    {"DRUMS", "#c5f636"},
    {"BASS", "#a78bfa"},
    {"OTHER", "#7a8794"},
    {"VOCALS", "#378ADD"},  // the accent colour
    {"GUITAR", "#f6a336"},
    {"PIANO", "#36d6e7"},
}};

// Bundled fonts in order of registration, with the family name in force
// until registration succeeds.
struct FontFile {
  const char* key;
  const char* file;
  const char* default_family;
};
inline constexpr std::array<FontFile, 3> FONT_FILES = {{
    {"sora", "SoraVariable.ttf", "Sora"},
    {"mono", "JetBrainsMono-Regular.ttf", "JetBrains Mono"},
    {"jp", "NotoSansJP-Subset.ttf", "Noto Sans JP"},
}};

// Font key ("sora", "mono", "jp") to the family Qt reports, in FONT_FILES order.
using FontFamilies = std::vector<std::pair<QString, QString>>;

// <installation root>/assets/fonts and <installation root>/assets/morvelin_icon.svg.
QString default_fonts_dir();
QString icon_svg_path();

// Adds the three font files of `fonts_dir` (default_fonts_dir() when absent)
// to Qt's application fonts, in FONT_FILES order, and returns the families Qt
// reports. Only when all three succeed do the UI, mono and Japanese families
// become the reported ones; a failure leaves them as they were (files added
// before the failing one stay added). Throws:
//   FileNotFoundError   "Font file not found: <path>"
//   std::runtime_error  "Failed to register font from <path>"
//                       "Font registered but no families found: <path>"
FontFamilies register_fonts(const std::optional<QString>& fonts_dir = std::nullopt);

// Font for ordinary text: the Sora family, then the Japanese family for
// characters Sora lacks. Throws std::invalid_argument
// "Font size must be at least 10pt." below 10 points.
QFont get_ui_font(int size_pt = 10, bool bold = false);

// The same with JetBrains Mono first (file information, time readout, brand).
QFont get_mono_font(int size_pt = 10, bool bold = false);

// Fusion style, the dark palette and the application style sheet.
void apply_theme(QApplication& app);

// Qt's own Japanese translations ("qtbase_ja" from Qt's translations folder),
// so that the standard dialogs (open file, choose folder, message box
// buttons) speak the window's language. True when they were found and
// installed; without them those dialogs stay in English and nothing else
// changes.
bool install_qt_translations(QCoreApplication& app);

}  // namespace morvelin::gui
