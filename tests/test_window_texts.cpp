// The window's own words: rates as musicians write them, shortened paths,
// the engine's English failures turned into Japanese ones a user can act on,
// and a bundled Japanese face that draws song titles, not only the
// interface's texts.
#include <gtest/gtest.h>

#include <iconv.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QFontMetrics>
#include <QRawFont>

#include "core/audio/audio_io.h"
#include "gui/texts.h"
#include "gui/theme.h"
#include "tests/qt_test_app.h"

namespace morvelin::gui {
namespace {

// Rates are cut down to whole kilohertz, never rounded up: 44100 gives 44kHz, 47999 gives 47kHz
// and 500 gives 0kHz.
TEST(WindowTexts, SampleRatesInWholeKilohertz) {
  const std::pair<int, const char*> cases[] = {{48000, "48kHz"}, {44100, "44kHz"}, {22050, "22kHz"},
                                               {11025, "11kHz"}, {96000, "96kHz"}, {8000, "8kHz"},
                                               {88200, "88kHz"}, {47999, "47kHz"}, {500, "0kHz"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(format_sample_rate(rate), QString::fromLatin1(text)) << rate;
  // A "%1" in the file name has to come out literally, and 185.9 seconds shows as 3:05: 185 whole
  // seconds are 3 minutes and 5, so the fraction is dropped rather than rounded to 3:06.
  EXPECT_EQ(file_info_line(QStringLiteral("100%1.wav"), 185.9, 44100, 2), QStringLiteral("100%1.wav  3:05 44kHz 2ch"));
}

TEST(WindowTexts, PathsAreShortenedToFolderAndName) {
  // Only the last folder and the file name are kept behind "…"; a path with one folder or none
  // comes back unchanged.
  EXPECT_EQ(short_path(QStringLiteral("/home/user/Music/Album/song.wav")), QStringLiteral("…/Album/song.wav"));
  EXPECT_EQ(short_path(QStringLiteral("/music/song.wav")), QStringLiteral("/music/song.wav"));
  EXPECT_EQ(short_path(QStringLiteral("song.wav")), QStringLiteral("song.wav"));
}

// Each case throws the kind of exception a load can end with and checks the text load_failure_text
// builds from it and the path; a missing file and an unsupported extension keep the loader's own
// message.
TEST(WindowTexts, LoadFailuresInTheUsersWords) {
  const QString path = QStringLiteral("/home/user/Music/夏の歌.wav");
  struct Case {
    const char* what;
    std::function<void()> fail;
    QString path;
    QString text;
  };
  const Case cases[] = {
      {"missing: the loader's message, path as given",
       [] { throw FileNotFoundError("Audio file not found: /home/user/Music/夏の歌.wav"); }, path,
       QStringLiteral("Audio file not found: /home/user/Music/夏の歌.wav")},
      {"a folder", [] { throw std::system_error(EISDIR, std::generic_category(), "Audio file not readable: x"); },
       path, QStringLiteral("フォルダは開けません。曲のファイルを選んでください: …/Music/夏の歌.wav")},
      {"no permission", [] { throw std::system_error(EACCES, std::generic_category(), "x"); }, path,
       QStringLiteral("このファイルを読む権限がありません: …/Music/夏の歌.wav")},
      {"a WAV that does not decode",
       [] { throw AudioFormatError("この形式は非対応です", "File contains data in an unknown format."); }, path,
       QStringLiteral("ファイルを読み取れませんでした（中身が音声データとして認識できません）。壊れているか、拡張子と"
                      "中身の形式が違います: …/Music/夏の歌.wav")},
      {"a cut FLAC", [] { throw AudioFormatError("この形式は非対応です", "Unexpected end of file."); },
       QStringLiteral("/a/b/c.FLAC"),
       QStringLiteral("ファイルを読み取れませんでした（ファイルが途中で切れています）。壊れているか、拡張子と中身の形式"
                      "が違います: …/b/c.FLAC")},
      {"a reason the window does not know is quoted",
       [] { throw AudioFormatError("この形式は非対応です", "Some new reason."); }, QStringLiteral("/a/b/c.mp3"),
       QStringLiteral("ファイルを読み取れませんでした（Some new reason.）。壊れているか、拡張子と中身の形式が違います: "
                      "…/b/c.mp3")},
      {"an unsupported extension keeps the loader's advice",
       [] { throw AudioFormatError("この形式は非対応です (拡張子: m4a)。", "x"); }, QStringLiteral("/a/b/c.m4a"),
       QStringLiteral("この形式は非対応です (拡張子: m4a)。")},
      {"not a local file", [] { throw FileNotFoundError("Audio file not found: "); }, QString(),
       QStringLiteral("Audio file not found: ")},
  };
  // FAIL marks a case whose lambda returns without throwing; the handler catches std::exception,
  // so every thrown type must derive from it to reach load_failure_text.
  for (const Case& c : cases) {
    try {
      c.fail();
      FAIL() << c.what;
    } catch (const std::exception& e) {
      EXPECT_EQ(load_failure_text(e, c.path), c.text) << c.what;
    }
  }
}

// With a weights path, the file name and its folder are taken from that path; without one, the
// engine's message is only prefixed with "エラー: ".
TEST(WindowTexts, SeparationAndExportFailures) {
  EXPECT_EQ(separation_failure_text(QStringLiteral("Model weight file not found: /opt/m/assets/models/w.th"),
                                    QStringLiteral("/opt/m/assets/models/w.th")),
            QStringLiteral("エラー: 分離モデルのファイル w.th が見つかりません。/opt/m/assets/models に置くか、MORVELIN "
                           "を入れ直してください"));
  EXPECT_EQ(separation_failure_text(QStringLiteral("Separation cancelled"), std::nullopt),
            QStringLiteral("エラー: Separation cancelled"));
  // A message shaped "Error writing '<path>': <reason>" is rewritten with the shortened path and
  // the reason in brackets; any other message is passed on after the prefix.
  EXPECT_EQ(export_failure_text(QStringLiteral("書き出しエラー: "),
                                QStringLiteral("Error writing '/home/u/out/song_stems/song_bass.wav': No space left")),
            QStringLiteral("書き出しエラー: …/song_stems/song_bass.wav を書き込めませんでした（No space left）。書き出し先の"
                           "空き容量と書き込み権限を確かめてください"));
  EXPECT_EQ(export_failure_text(QStringLiteral("MIDI 書き出しエラー: "), QStringLiteral("something else")),
            QStringLiteral("MIDI 書き出しエラー: something else"));
}

// Every character of JIS X 0208 (rows 1 to 94 as EUC-JP: symbols, kana,
// Greek and Cyrillic, the level 1 and 2 kanji), in UCS-4.
std::vector<uint> jis_x_0208() {
  std::vector<uint> chars;
  // iconv_open returns (iconv_t)-1 when the C library cannot convert EUC-JP; the empty vector then
  // makes the test skip.
  iconv_t cd = iconv_open("UCS-4LE", "EUC-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return chars;
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      // EUC-JP writes row r, cell c as the bytes 0xA0+r and 0xA0+c, so row 16, cell 1 becomes 0xB0
      // 0xA1.
      char in[2] = {static_cast<char>(0xA0 + row), static_cast<char>(0xA0 + cell)};
      unsigned char out[8] = {};
      char* in_p = in;
      char* out_p = reinterpret_cast<char*>(out);
      std::size_t in_left = 2, out_left = sizeof(out);
      // Resetting the converter's state before each pair keeps a failed pair from affecting the
      // next one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // Cells with no character assigned fail to convert and are skipped.
      if (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1)) continue;
      // Of the 8-byte buffer, exactly 4 bytes used means one UCS-4 character; any other count is
      // skipped.
      if (out_left != 4) continue;
      // The little-endian bytes are joined into one code point; out[3] is widened first so the
      // shift by 24 is done unsigned.
      chars.push_back(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint>(out[3]) << 24));
    }
  }
  iconv_close(cd);
  return chars;
}

TEST(WindowTexts, BundledJapaneseFaceDrawsSongTitles) {
  test::gui_app(true);
  const QRawFont jp(default_fonts_dir() + "/NotoSansJP-Subset.ttf", 13);
  ASSERT_TRUE(jp.isValid());
  const std::vector<uint> jis = jis_x_0208();
  if (jis.empty()) GTEST_SKIP() << "no EUC-JP converter in this C library";
  // The guard counts only the characters iconv converted, so a converter that maps fewer cells
  // would fail here.
  EXPECT_GT(jis.size(), 6800u);  // 6 879 characters
  std::size_t missing = 0;
  for (uint ch : jis) {
    // "≒" is the one JIS X 0208 character Noto Sans CJK itself lacks.
    if (ch == 0x2252) continue;
    if (!jp.supportsCharacter(ch)) {
      // Only the first ten missing characters get their own failure line; the full count is
      // checked after the loop.
      if (++missing <= 10) ADD_FAILURE() << "U+" << std::hex << ch;
    }
  }
  EXPECT_EQ(missing, 0u);
  // Full-width forms, half-width katakana and a title drawn with the UI font
  // without falling back to another face.
  const QString title = QStringLiteral("夏夜響懐旋律君瞬永遠　ＡＢＣ１２３ｱｲｳ");
  for (uint ch : title.toUcs4()) EXPECT_TRUE(jp.supportsCharacter(ch)) << "U+" << std::hex << ch;
  // Metrics of the UI font check that each title character is in that font itself, not only in the
  // raw subset file.
  const QFontMetrics metrics(get_ui_font(10));
  for (uint ch : title.toUcs4()) EXPECT_TRUE(metrics.inFontUcs4(ch)) << "U+" << std::hex << ch;
}

}  // namespace
}  // namespace morvelin::gui
