// Loading a song into the window: drag and drop, a song named on the command
// line, the open dialog behind Ctrl+O, the file line, the input
// waveform, a failed load that keeps the previous song, and a second song
// that throws away the first one's stems and export folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include <QDir>
#include <QFontMetrics>
#include <QFileInfo>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QtTest/QTest>
#include <sndfile.h>

#include "gui/main_window.h"
#include "tests/window_controls.h"
#include "gui/player.h"
#include "gui/stem_strip.h"
#include "gui/waveform.h"
#include "tests/test_support.h"
#include "tests/window_test_util.h"

namespace morvelin::gui {
namespace {

using window_test::child;
using window_test::stem_rows;

using window_test::app;
using window_test::write_song;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The loader's own message for a path, as the window must quote it.
QString load_message(const std::string& path) {
  try {
    load_audio(path);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  ADD_FAILURE() << "expected " << path << " to fail";
  return {};
}

// A drag that enters the window and is dropped there (Qt delivers a drop only
// to the widget that accepted the drag's entry).
void drag_and_drop(MainWindow& window, const QMimeData& data) {
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
}

TEST(WindowLoad, FileLineShowsNameLengthRateAndChannels) {
  app();
  const test::TempDir dir;
  struct Case {
    const char* name;
    std::size_t frames;
    int sr;
    std::size_t channels;
    const char* line;
  };
  const Case cases[] = {
      {"song.wav", 72000, 48000, 2, "song.wav  0:01 48kHz 2ch"},
      // The channels as loaded: mono is widened to two when read.
      {"mono.wav", 22050, 22050, 1, "mono.wav  0:01 22kHz 2ch"},
      {"cd.wav", 44100 * 2 + 100, 44100, 2, "cd.wav  0:02 44kHz 2ch"},
      {"almost a minute.wav", 479920, 8000, 1, "almost a minute.wav  0:59 8kHz 2ch"},  // 59.99 s
      {"minute.wav", 480000, 8000, 1, "minute.wav  1:00 8kHz 2ch"},
      {"odd rate.wav", 11025, 11025, 2, "odd rate.wav  0:01 11kHz 2ch"},
      {"six.wav", 8000, 8000, 6, "six.wav  0:01 8kHz 6ch"},
      {"100%1 take.wav", 8000, 8000, 2, "100%1 take.wav  0:01 8kHz 2ch"},  // no arg() mix-up
  };
  MainWindow window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_song(dir.file(c.name), c.frames, c.sr, c.channels);
    window.load_file(q(path));
    EXPECT_EQ(child<QLabel>(window, "file_info_label")->text(), QString::fromUtf8(c.line));
    EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
    EXPECT_EQ(window.document().path(), q(path));
    EXPECT_EQ(window.document().sample_rate(), c.sr);
    EXPECT_EQ(window.document().original_samples(), c.frames);
    ASSERT_TRUE(window.document().audio());
    EXPECT_EQ(window.document().audio()->channels, std::max<std::size_t>(2, c.channels));
    ASSERT_TRUE(child<WaveformWidget>(window, "input_waveform")->peaks());
    EXPECT_EQ(child<WaveformWidget>(window, "input_waveform")->peaks()->level(256).blocks, c.frames / 256);
    EXPECT_EQ(child<WaveformWidget>(window, "input_waveform")->color(), QColor(QStringLiteral("#7a8794")));
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    // Nothing to play until there are stems.
    EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:00"));
  }
}

// A long title is shortened in its middle so that its length, rate and
// channels stay in view; the whole line is the tooltip, and a wider window
// shows more of the name.
TEST(WindowLoad, LongTitlesAreShortenedInTheMiddle) {
  app();
  const test::TempDir dir;
  QString title;
  for (int i = 0; i < 3; ++i) title += QStringLiteral("夏夜に響く懐かしい旋律と君の瞬きは永遠に");
  const QString name = title + QStringLiteral(".wav");
  const std::string path = write_song(dir.file(name.toStdString()), 44100, 44100);
  MainWindow window;
  window.resize(900, 600);
  window.show();
  window_test::settle();
  window.load_file(q(path));
  window_test::settle();
  const QString tail = QStringLiteral("  0:01 44kHz 2ch");
  const QString full = name + tail;
  EXPECT_EQ(child<QLabel>(window, "file_info_label")->toolTip(), full);
  const QString shown = child<QLabel>(window, "file_info_label")->text();
  EXPECT_TRUE(shown.endsWith(QStringLiteral(".wav") + tail)) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("夏夜に響く"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_LE(QFontMetrics(child<QLabel>(window, "file_info_label")->font()).horizontalAdvance(shown), child<QLabel>(window, "file_info_label")->width());
  window.resize(1700, 600);
  window_test::settle();
  EXPECT_GT(child<QLabel>(window, "file_info_label")->text().size(), shown.size());
  EXPECT_TRUE(child<QLabel>(window, "file_info_label")->text().endsWith(tail));
}

TEST(WindowLoad, MinutesAndSecondsAreFloored) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0:00"}, {59.99, "0:59"}, {60.0, "1:00"}, {185.9, "3:05"}, {3725.4, "62:05"}, {-1.0, "0:00"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_minutes_seconds(seconds), QString::fromLatin1(text)) << seconds;
  }
}

TEST(WindowLoad, SongArgumentIsTheFirstNonOptionAsAnAbsolutePath) {
  const QString cwd = QDir::currentPath();
  struct Case {
    QStringList arguments;
    QString song;
  };
  const Case cases[] = {
      {{"morvelin"}, ""},
      {{"morvelin", "/music/a song.flac"}, "/music/a song.flac"},
      {{"morvelin", "/music/a.wav", "/music/b.wav"}, "/music/a.wav"},
      {{"morvelin", "--verbose", "/music/a.wav"}, "/music/a.wav"},
      {{"morvelin", "take.01.wav"}, cwd + "/take.01.wav"},
      {{"morvelin", "--", "-odd name.wav"}, cwd + "/-odd name.wav"},
      {{"morvelin", "-x", "--y"}, ""},
      {{"morvelin", ""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MainWindow::song_argument(c.arguments), c.song) << c.arguments.join(' ').toStdString();
  }
}

TEST(WindowLoad, SongOnTheCommandLineAndCtrlOOpenAsADropWould) {
  app();
  const test::TempDir dir;
  const std::string first = write_song(dir.file("first.wav"), 8000, 8000);
  const std::string second = write_song(dir.file("second song.wav"), 16000, 8000);
  MainWindow window;
  // The empty window says both ways of opening a song.
  EXPECT_EQ(window.status_text(), QStringLiteral("ここにファイルをドロップしてください"));

  // What the program does with its arguments once the window shows.
  const QString song = MainWindow::song_argument({QStringLiteral("morvelin"), q(first)});
  window.load_file(song);
  EXPECT_EQ(window.document().path(), q(first));
  EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
  EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());

  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QStringList asked_in;
  QString answer;
  window.set_file_chooser([&](const QString& start) {
    asked_in << start;
    return answer;
  });
  {
    SCOPED_TRACE("dismissed: nothing changes");
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(asked_in, QStringList{q(dir.path())});  // the current song's folder
    EXPECT_EQ(window.document().path(), q(first));
    EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
  }
  {
    SCOPED_TRACE("a file chosen: loaded through the same path as a drop");
    answer = q(second);
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(window.document().path(), q(second));
    EXPECT_EQ(window.document().original_samples(), 16000u);
    EXPECT_TRUE(child<QLabel>(window, "file_info_label")->text().startsWith(QStringLiteral("second song.wav  ")));
  }
  {
    SCOPED_TRACE("a file that cannot be read: the load error");
    answer = q(dir.file("missing.wav"));
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(window.status_text(), QStringLiteral("読み込みエラー: Audio file not found: ") + answer);
    EXPECT_EQ(window.document().path(), q(second));
  }
  // The dialog offers the formats the loader reads, in either case.
  for (const char* pattern : {"*.wav", "*.WAV", "*.flac", "*.mp3", "*.aiff", "*.aif", "*.ogg"}) {
    EXPECT_TRUE(AUDIO_FILE_FILTER.contains(QLatin1String(pattern) + QLatin1Char(' ')) ||
                AUDIO_FILE_FILTER.contains(QLatin1String(pattern) + QLatin1Char(')')))
        << pattern;
  }
}

TEST(WindowLoad, DropsTakeTheFirstLocalFileAndRefusePlainText) {
  app();
  const test::TempDir dir;
  const std::string first = write_song(dir.file("first.wav"), 8000, 8000);
  const std::string second = write_song(dir.file("second.wav"), 16000, 8000);
  MainWindow window;

  {
    SCOPED_TRACE("plain text is refused, files are accepted");
    QMimeData text;
    text.setText(QStringLiteral("not a file"));
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(q(first))});
    QDragEnterEvent accepted(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &accepted);
    EXPECT_TRUE(accepted.isAccepted());
  }
  {
    SCOPED_TRACE("three files dropped: the first is loaded");
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(q(first)), QUrl::fromLocalFile(q(second)),
                   QUrl::fromLocalFile(q(dir.file("missing.wav")))});
    drag_and_drop(window, files);
    EXPECT_EQ(window.document().path(), q(first));
    EXPECT_EQ(window.document().original_samples(), 8000u);
    EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
  }
  {
    SCOPED_TRACE("a URL that is not a local file is an empty path to the loader");
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.com/song.wav"))});
    drag_and_drop(window, web);
    EXPECT_EQ(window.status_text(), QStringLiteral("読み込みエラー: Audio file not found: "));
    EXPECT_EQ(window.document().path(), q(first));
  }
}

// A load that fails changes the status line and disables SEPARATE, nothing
// else: the previous song, its stems, mixer and export folder stay, still
// playable and exportable. A missing file and an unsupported format carry
// the loader's own message; the other failures say in Japanese what is wrong
// with the file, with its path shortened.
TEST(WindowLoad, FailedLoadOnlyDisablesSeparate) {
  app();
  const test::TempDir dir;
  const std::string good = write_song(dir.file("good.wav"), 44100, 44100);
  const std::string garbage = dir.file("broken.wav");
  {
    // Random bytes under a supported extension.
    std::ofstream out(garbage, std::ios::binary);
    unsigned state = 12345;
    for (int i = 0; i < 8192; ++i) {
      state = state * 1103515245u + 12345u;
      out.put(static_cast<char>(state >> 16));
    }
  }
  const std::string text_file = dir.file("notes.txt");
  std::ofstream(text_file) << "not audio";
  const std::string folder = dir.file("a folder.wav");
  std::filesystem::create_directory(folder);
  const QString folder_name = QFileInfo(q(dir.path())).fileName();

  MainWindow window;
  window.load_file(q(good));
  window.on_finished(window_test::six_stems(44100, {{1, 110.0}}));
  window.document().set_export_dir(QStringLiteral("/chosen/before"));
  const QString line = child<QLabel>(window, "file_info_label")->text();
  const SharedFrames samples = window.document().audio();
  const auto peaks = child<WaveformWidget>(window, "input_waveform")->peaks();
  const auto mixer = window.document().mixer();
  ASSERT_TRUE(mixer);

  struct Case {
    std::string path;
    QString message;
  };
  const Case cases[] = {
      // The path exactly as given, not shortened.
      {dir.file("missing.wav"), QStringLiteral("Audio file not found: ") + q(dir.file("missing.wav"))},
      {garbage, QStringLiteral("ファイルを読み取れませんでした（中身が音声データとして認識できません）。壊れているか、"
                               "拡張子と中身の形式が違います: …/") +
                    folder_name + QStringLiteral("/broken.wav")},
      {folder, QStringLiteral("フォルダは開けません。曲のファイルを選んでください: …/") + folder_name +
                   QStringLiteral("/a folder.wav")},
      // An extension the loader does not read keeps the loader's own advice.
      {text_file, load_message(text_file)},
      {std::string(), QStringLiteral("Audio file not found: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    child<QPushButton>(window, "btn_action")->setEnabled(true);
    window.load_file(q(c.path));
    EXPECT_EQ(window.status_text(), QStringLiteral("読み込みエラー: ") + c.message);
    EXPECT_EQ(window.status_kind(), MainWindow::StatusKind::Error);
    EXPECT_FALSE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_EQ(window.document().path(), q(good));
    EXPECT_EQ(window.document().audio(), samples);
    EXPECT_EQ(child<QLabel>(window, "file_info_label")->text(), line);
    EXPECT_EQ(child<WaveformWidget>(window, "input_waveform")->peaks(), peaks);
    EXPECT_EQ(window.document().mixer(), mixer);
    EXPECT_TRUE(window.document().stems());
    EXPECT_TRUE(stem_rows(window)[1]->waveform->peaks());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
    EXPECT_EQ(window.document().export_dir(), QStringLiteral("/chosen/before"));
  }
  EXPECT_TRUE(load_message(text_file).startsWith(QStringLiteral("この形式は非対応です (拡張子: txt)")));

  // The stems that stayed still play.
  child<QPushButton>(window, "btn_play")->click();
  EXPECT_EQ(window.document().player()->mixer(), mixer);
  child<QPushButton>(window, "btn_stop")->click();

  // The stems that stayed are still exported, into the folder that stayed.
  const test::TempDir out;
  window.document().set_export_dir(q(out.path()));
  window.on_export_clicked({1});
  ASSERT_TRUE(window_test::wait_until([&] { return window.document().export_run() == nullptr; }));
  EXPECT_TRUE(QFileInfo::exists(q(out.path()) + QStringLiteral("/good_stems/good_bass.wav")))
      << window.status_text().toStdString();

  // Without a song, a failed load leaves SEPARATE disabled.
  MainWindow empty;
  empty.load_file(q(garbage));
  EXPECT_FALSE(child<QPushButton>(empty, "btn_action")->isEnabled());
  EXPECT_EQ(child<QLabel>(empty, "file_info_label")->text(), QStringLiteral("ファイル未選択"));
}

// A float file with NaN and infinities loads as silence in their place, and
// the status line says how many samples were replaced.
TEST(WindowLoad, NonFiniteSamplesAreReplacedAndCounted) {
  app();
  const test::TempDir dir;
  const std::string path = dir.file("nan.wav");
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 44100;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::vector<float> samples(2 * 4410, 0.25f);
  samples[10] = std::nanf("");
  samples[11] = INFINITY;
  samples[300] = -INFINITY;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(sf_writef_float(f, samples.data(), 4410), 4410);
  sf_close(f);

  MainWindow window;
  window.load_file(q(path));
  EXPECT_EQ(window.status_text(), QStringLiteral("準備完了（NaN/無限大のサンプル 3 個を 0 に置き換えました）"));
  ASSERT_TRUE(window.document().audio());
  for (float v : window.document().audio()->data) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(window.document().audio()->data[10], 0.0f);
  EXPECT_EQ(window.document().audio()->data[12], 0.25f);
}

TEST(WindowLoad, SecondSongDiscardsTheFirstOnesStems) {
  app();
  const test::TempDir dir;
  MainWindow window;
  window.load_file(q(write_song(dir.file("one.wav"), 44100 * 3, 44100)));
  window.on_finished(window_test::six_stems(44100 * 3, {{3, 440.0}}));
  window.on_seek_requested(0.5);
  window.document().set_export_dir(QStringLiteral("/chosen/for/one"));
  window.document().set_merged_other_into(QStringLiteral("piano"));
  const SeparatorHandle separator = std::make_shared<Separator>();
  window.document().set_separator(separator);
  stem_rows(window)[2]->btn_mute->setChecked(true);
  stem_rows(window)[4]->slider_volume->setValue(35);
  ASSERT_EQ(child<QSlider>(window, "timeline_slider")->value(), 500);
  ASSERT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:01 / 0:03"));

  window.load_file(q(write_song(dir.file("two.wav"), 48000, 48000)));
  EXPECT_EQ(child<QLabel>(window, "file_info_label")->text(), QStringLiteral("two.wav  0:01 48kHz 2ch"));
  EXPECT_FALSE(window.document().mixer());
  EXPECT_FALSE(window.document().stems());
  EXPECT_FALSE(window.document().merged_other_into());
  EXPECT_FALSE(window.document().export_dir());
  EXPECT_EQ(window.document().separator(), separator);  // the engine does not depend on the song
  for (const StemRow* row : stem_rows(window)) {
    EXPECT_FALSE(row->waveform->peaks());
    EXPECT_EQ(row->waveform->cursor_pos(), 0.0);
    EXPECT_EQ(row->waveform->color(), QColor(row->color));
  }
  EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "btn_stop")->isEnabled());
  EXPECT_FALSE(child<QSlider>(window, "timeline_slider")->isEnabled());
  EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 0);
  EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:00"));
  // The player let go of the first song's stems too (their memory goes).
  EXPECT_FALSE(window.document().player()->mixer());
  EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
  // The rows' settings stay for the next stems.
  EXPECT_TRUE(stem_rows(window)[2]->btn_mute->isChecked());
  EXPECT_EQ(stem_rows(window)[4]->slider_volume->value(), 35);
}

// Before stems exist there is nothing to play: a loaded song leaves the
// transport disabled at "0:00 / 0:00", and a click into its waveform seeks
// nothing. The stems' mixer is what plays once they arrive.
TEST(WindowLoad, NothingPlaysBeforeTheSongIsSeparated) {
  app();
  const test::TempDir dir;
  MainWindow window;
  const std::string path = dir.file("three.wav");
  save_audio(path, window_test::sine_frames(48000 * 3, 48000, 1, 330.0, 0.5f), 48000, ExportFormat::WAV_32F);
  window.load_file(q(path));
  EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "btn_stop")->isEnabled());
  EXPECT_FALSE(child<QSlider>(window, "timeline_slider")->isEnabled());
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:00"));
  EXPECT_FALSE(window.document().player()->mixer());
  window.on_seek_requested(0.5);
  window.on_play_clicked();
  EXPECT_FALSE(window.document().player()->is_playing());
  EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 0);
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:00"));
  EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  // No longer the drop area: its hint says what a click does.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(child<WaveformWidget>(window, "input_waveform"), &enter);
  EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), QStringLiteral("クリックした位置に再生位置が移ります"));

  window.on_finished(window_test::six_stems(44100 * 3, {{0, 220.0}}));
  EXPECT_EQ(window.document().player()->mixer(), window.document().mixer());
  EXPECT_EQ(window.document().player()->sample_rate(), 44100);
  EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:03"));
}

}  // namespace
}  // namespace morvelin::gui
