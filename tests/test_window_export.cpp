// Exports from the window: the song folder chosen once per song, audio
// export of one row or all six, its progress and end texts, and the MIDI
// export with its status message built from the worker's result lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "core/notes_model/transcriber.h"
#include "gui/export_worker.h"
#include "gui/main_window.h"
#include "tests/window_controls.h"
#include "gui/player.h"
#include "gui/midi_worker.h"
#include "gui/stem_strip.h"
#include "tests/test_support.h"
#include "tests/window_test_util.h"

namespace morvelin::gui {
namespace {

using window_test::child;
using window_test::stem_rows;

namespace fs = std::filesystem;
using window_test::app;
using window_test::wait_until;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Lists the plain file names in `folder` whose last extension equals `extension`, dot included, so
// ".wav" matches "take.01_vocals.wav". A folder that does not exist gives an empty list instead of
// a throw from directory_iterator, so tests can assert that nothing was written to a folder never
// created.
std::vector<std::string> files_in(const std::string& folder, const std::string& extension) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before being compared with
  // literal vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// A window with a song and made-up stems, whose folder chooser answers from
// `answer` and counts its calls.
struct SongWithStems {
  // Writes a song of `frames` frames at `sr`, loads it, then hands the window six stems as the
  // separation result. `sounding` holds pairs of stem index and frequency for six_stems; the MIDI
  // flow test passes {1, 110.0} for a bass line in the BASS stem. The default name "take.01.wav"
  // keeps a dot inside the song name.
  explicit SongWithStems(const test::TempDir& dir, const std::string& song_file = "take.01.wav", std::size_t frames = 48000,
                 int sr = 48000, const std::vector<std::pair<int, double>>& sounding = {{1, 110.0}, {3, 440.0}}) {
    song = window_test::write_song(dir.file(song_file), frames, sr);
    window.load_file(q(song));
    // Stem length at 44.1 kHz, rounded up. For 48000 frames at 48000: (48000*44100 + 47999) /
    // 48000 = 44100, which is why a one-second export at 44.1 kHz has 44100 frames.
    const auto model_frames = static_cast<std::size_t>((frames * 44100 + sr - 1) / sr);
    window.on_finished(window_test::six_stems(model_frames, sounding));
    // The chooser and the confirmer capture `this`, so a SongWithStems is only used in place. An
    // empty `answer` makes the window cancel the export (see the new-song block below).
    window.set_folder_chooser([this](const QString& start) {
      ++asked;
      asked_in = start;
      return answer;
    });
    // Receives how many target files already exist and the folder shown to the user. Export-all
    // over six earlier files records (6, folder); one stem records (1, folder).
    window.set_overwrite_confirmer([this](int existing, const QString& folder) {
      overwrite_questions.emplace_back(existing, folder);
      return overwrite;
    });
  }
  // Declared first so the window exists before the constructor body calls load_file and
  // on_finished on it.
  MainWindow window;
  std::string song;
  // Empty until a test sets it, so an export started before that is cancelled.
  QString answer;
  QString asked_in;
  int asked = 0;
  bool overwrite = true;  // the answer to the overwrite question
  std::vector<std::pair<int, QString>> overwrite_questions;
};

// Whole file as raw bytes. A missing file reads as an empty string. Used to prove that a declined
// overwrite left a file byte for byte unchanged.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looked up by object name. The option row's export buttons are reached this way, the rest through
// child<>.
QPushButton* option_button(MainWindow& window, const char* name) {
  return window.findChild<QPushButton*>(QLatin1String(name));
}

// Only the text after the last dot of the file name is dropped. Dots in folders ("/a/b.c/noext")
// and a leading dot (".hidden") are kept, and "song." loses just its dot.
TEST(WindowExport, SongNamesDropOnlyTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/music/take.01.wav", "take.01"}, {"Live Take.flac", "Live Take"}, {"/a/b.c/noext", "noext"},
      {".hidden", ".hidden"},            {"..x.wav", "..x"},              {"song.", "song"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(song_name_of(QLatin1String(path)), QLatin1String(name)) << path;
  }
}

// The blocks run in order on one window and depend on each other: the remembered folder, the combo
// choices and the files already written all carry over.
TEST(WindowExport, AudioExportAsksForTheFolderOncePerSong) {
  app();
  const test::TempDir dir;
  SongWithStems setup(dir);
  MainWindow& window = setup.window;
  const std::string out = dir.file("out");
  fs::create_directories(out);
  setup.answer = q(out);
  // The chooser returns the parent folder. The export writes into <parent>/<song name>_stems.
  const std::string song_folder = out + "/take.01_stems";

  {
    SCOPED_TRACE("EXPORT ALL: six stems in stem order at the source rate");
    option_button(window, "btn_export_all")->click();
    // The click creates the worker at once, so export_run() is already non-null when click()
    // returns.
    ASSERT_TRUE(window.document().export_run());
    ExportWorker* first = window.document().export_run();
    EXPECT_EQ(first->stem_names(), QStringList({"drums", "bass", "other", "vocals", "guitar", "piano"}));
    EXPECT_EQ(first->stems(), *window.document().stems());
    EXPECT_EQ(first->output_dir(), q(song_folder));
    EXPECT_EQ(first->song_name(), QStringLiteral("take.01"));
    EXPECT_EQ(first->format_option(), ExportFormat::WAV_24);
    EXPECT_TRUE(first->keep_original_sr());
    EXPECT_EQ(first->original_sr(), 48000);
    EXPECT_EQ(first->original_samples(), 48000u);
    // While a run is active the action button and the stem rows are disabled, but playback stays
    // available.
    EXPECT_FALSE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());  // playback may go on
    // A second click while it runs, and options changed meanwhile, change nothing.
    window.on_export_clicked({3});
    child<QComboBox>(window, "combo_format")->setCurrentIndex(2);
    EXPECT_EQ(window.document().export_run(), first);
    // wait_until pumps events until the worker is cleared. ASSERT stops the block if that never
    // happens.
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));

    EXPECT_EQ(setup.asked, 1);
    // The chooser opens in the song file's own folder and, across both exports, is asked only
    // once.
    EXPECT_EQ(setup.asked_in, QFileInfo(q(setup.song)).absolutePath());
    EXPECT_EQ(window.status_text(), QStringLiteral("書き出し完了: ") + QDir(q(song_folder)).absolutePath());
    EXPECT_EQ(files_in(song_folder, ".wav"),
              (std::vector<std::string>{"take.01_bass.wav", "take.01_drums.wav", "take.01_guitar.wav",
                                        "take.01_other.wav", "take.01_piano.wav", "take.01_vocals.wav"}));
    const LoadedAudio vocals = load_audio(song_folder + "/take.01_vocals.wav");
    EXPECT_EQ(vocals.sample_rate, 48000);
    EXPECT_EQ(vocals.audio->frames, 48000u);
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
  }
  {
    SCOPED_TRACE("SAVE on VOCALS: that stem alone, same folder without asking, options of the click");
    child<QComboBox>(window, "combo_format")->setCurrentIndex(2);  // FLAC 24bit
    child<QComboBox>(window, "combo_sr")->setCurrentIndex(1);      // 44.1kHz
    // Rows follow stem order (drums, bass, other, vocals, guitar, piano), so row 3 is VOCALS. The
    // folder remembered for this song is reused without asking.
    stem_rows(window)[3]->btn_save->click();
    ASSERT_TRUE(window.document().export_run());
    EXPECT_EQ(window.document().export_run()->stem_names(), QStringList({"vocals"}));
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
    EXPECT_EQ(setup.asked, 1);
    EXPECT_EQ(files_in(song_folder, ".flac"), std::vector<std::string>{"take.01_vocals.flac"});
    const LoadedAudio vocals = load_audio(song_folder + "/take.01_vocals.flac");
    EXPECT_EQ(vocals.sample_rate, 44100);
    EXPECT_EQ(vocals.audio->frames, 44100u);
  }
  {
    SCOPED_TRACE("a failure inside the worker");
    // The remembered folder is made a regular file, so the worker cannot write into it and has to
    // report an error.
    window.document().set_export_dir(q(dir.file("a file")));
    std::ofstream(dir.file("a file")) << "not a folder";
    window.on_export_clicked({0, 1});
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
    EXPECT_TRUE(window.status_text().startsWith(QStringLiteral("書き出しエラー: "))) << window.status_text().toStdString();
    // The error text must carry some detail after its prefix.
    EXPECT_GT(window.status_text().size(), QStringLiteral("書き出しエラー: ").size());
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
  }
  {
    SCOPED_TRACE("a new song asks again; dismissing the chooser writes nothing");
    // Loading another song and its stems drops the remembered folder, so the next export asks
    // again.
    window.load_file(q(window_test::write_song(dir.file("next.wav"), 44100, 44100)));
    window.on_finished(window_test::six_stems(44100));
    // An empty chooser answer cancels: a cancel notice, no worker, no remembered folder and no
    // song folder on disk.
    setup.answer.clear();
    window.on_export_clicked({0, 1, 2, 3, 4, 5});
    EXPECT_EQ(setup.asked, 2);
    EXPECT_EQ(window.status_text(), QStringLiteral("書き出しを中止しました"));
    EXPECT_FALSE(window.document().export_run());
    EXPECT_FALSE(window.document().export_dir());
    EXPECT_FALSE(fs::exists(out + "/next_stems"));
    // The notice passes once the user plays the song: the status it replaced
    // comes back (with or without an audio output).
    window.on_play_clicked();
    // Either the separation-finished text returns or, when no audio output opens, the
    // output-failure text does.
    EXPECT_TRUE(window.status_text() == QStringLiteral("分離完了") ||
                window.status_text().startsWith(audio_output_failure_text(QString())))
        << window.status_text().toStdString();
    window.on_stop_clicked();
    setup.answer = q(out);
    // Row 5 is PIANO. The format combo is still FLAC from the earlier block, hence
    // next_piano.flac.
    window.on_export_clicked({5});
    EXPECT_EQ(setup.asked, 3);
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
    EXPECT_EQ(files_in(out + "/next_stems", ".flac"), std::vector<std::string>{"next_piano.flac"});
  }
}

TEST(WindowExport, WritingOverEarlierFilesIsAskedOnceAndDecliningKeepsThem) {
  app();
  const test::TempDir dir;
  SongWithStems setup(dir);
  MainWindow& window = setup.window;
  const std::string out = dir.file("out");
  fs::create_directories(out);
  setup.answer = q(out);
  const std::string song_folder = out + "/take.01_stems";
  const QString shown_folder = QDir(q(song_folder)).absolutePath();
  const auto export_all = [&] { option_button(window, "btn_export_all")->click(); };

  // The first export meets an empty folder, so the confirmer is not called.
  export_all();  // WAV 24-bit: nothing there yet, nothing asked
  ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
  EXPECT_TRUE(setup.overwrite_questions.empty());
  ASSERT_EQ(files_in(song_folder, ".wav").size(), 6u);
  // Kept to show later that a declined overwrite leaves this file as it was.
  const std::string wav24 = bytes_of(song_folder + "/take.01_vocals.wav");

  {
    SCOPED_TRACE("WAV 32-bit float has the same names: declined, nothing is written");
    // Index 1, WAV 32-bit float, gives the same six .wav names. All six exist, so one question
    // with count 6 is asked and declining starts no run.
    child<QComboBox>(window, "combo_format")->setCurrentIndex(1);
    setup.overwrite = false;
    export_all();
    ASSERT_EQ(setup.overwrite_questions.size(), 1u);
    EXPECT_EQ(setup.overwrite_questions[0], std::make_pair(6, shown_folder));
    EXPECT_FALSE(window.document().export_run());
    EXPECT_EQ(window.status_text(), QStringLiteral("書き出しを中止しました"));
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_EQ(bytes_of(song_folder + "/take.01_vocals.wav"), wav24);
  }
  {
    SCOPED_TRACE("one stem over its earlier file: asked about that one; agreed, it is written");
    setup.overwrite = true;
    stem_rows(window)[3]->btn_save->click();
    ASSERT_EQ(setup.overwrite_questions.size(), 2u);
    EXPECT_EQ(setup.overwrite_questions[1], std::make_pair(1, shown_folder));
    ASSERT_TRUE(window.document().export_run());
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
    const std::string wav32 = bytes_of(song_folder + "/take.01_vocals.wav");
    // 32-bit float samples take four bytes against three for 24-bit, so the new vocals file is
    // larger while the bass file keeps the 24-bit size.
    EXPECT_GT(wav32.size(), wav24.size());
    EXPECT_EQ(bytes_of(song_folder + "/take.01_bass.wav").size(), wav24.size());  // untouched
  }
  {
    SCOPED_TRACE("a new format with names of its own is not asked about");
    // FLAC names have no earlier files, so only the DRUMS row writes and nothing is asked.
    child<QComboBox>(window, "combo_format")->setCurrentIndex(2);
    stem_rows(window)[0]->btn_save->click();
    ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
    EXPECT_EQ(setup.overwrite_questions.size(), 2u);
    EXPECT_EQ(files_in(song_folder, ".flac"), std::vector<std::string>{"take.01_drums.flac"});
  }
  {
    SCOPED_TRACE("MIDI: an earlier part file is asked about; declined, no run starts");
    // Export-all MIDI finds this one earlier part file and asks with count 1.
    std::ofstream(song_folder + "/take.01_bass.mid") << "earlier";
    setup.overwrite = false;
    option_button(window, "btn_export_midi")->click();
    ASSERT_EQ(setup.overwrite_questions.size(), 3u);
    EXPECT_EQ(setup.overwrite_questions[2], std::make_pair(1, shown_folder));
    EXPECT_FALSE(window.document().midi_run());
    EXPECT_EQ(window.status_text(), QStringLiteral("書き出しを中止しました"));
    EXPECT_EQ(bytes_of(song_folder + "/take.01_bass.mid"), "earlier");
    // A part that cannot have written that file is not asked about.
    stem_rows(window)[3]->btn_midi->click();
    EXPECT_EQ(setup.overwrite_questions.size(), 3u);
    ASSERT_TRUE(window.document().midi_run());
    ASSERT_TRUE(wait_until([&] { return window.document().midi_run() == nullptr; }));
  }
}

// A window that never loaded stems: every export entry point returns before asking for a folder or
// creating a worker.
TEST(WindowExport, ExportsWithoutStemsDoNothing) {
  app();
  MainWindow window;
  // The option row's export buttons stay enabled: a click does nothing.
  EXPECT_TRUE(option_button(window, "btn_export_all")->isEnabled());
  EXPECT_TRUE(option_button(window, "btn_export_midi")->isEnabled());
  option_button(window, "btn_export_all")->click();
  option_button(window, "btn_export_midi")->click();
  int asked = 0;
  window.set_folder_chooser([&asked](const QString&) {
    ++asked;
    return QStringLiteral("/tmp");
  });
  window.on_export_clicked({0, 1, 2, 3, 4, 5});
  // std::nullopt asks for every part, while a vector names rows; {1} is BASS.
  window.on_export_midi_clicked(std::nullopt);
  window.on_export_midi_clicked(std::vector<int>{1});
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(window.document().export_run());
  EXPECT_FALSE(window.document().midi_run());
  // The status stays at the window's initial drop prompt, so none of the calls printed anything.
  EXPECT_EQ(window.status_text(), QStringLiteral("ここにファイルをドロップしてください"));
}

// The path is the folder when several files were written, the single file when one was, and empty
// when none. Written parts appear uppercased, joined by " / ", with a file count. Silent parts and
// parts without readable notes each get their own parenthesised note. With nothing written, the
// reasons join into one sentence. With all lists empty, a generic subject replaces the names.
TEST(WindowExport, MidiDoneMessages) {
  const QString path = QStringLiteral("/out/song_stems/song_bass.mid");
  struct Case {
    const char* what;
    QString path;
    QStringList skipped, no_notes, exported;
    const char* message;
  };
  const Case cases[] = {
      {"several written, one silent", QStringLiteral("/out/song_stems"), {"other"}, {},
       {"bass", "guitar", "piano", "vocals"},
       "MIDI を書き出しました: BASS / GUITAR / PIANO / VOCALS（4ファイル）（OTHER は音が入っていないため除外） "
       "書き出し先: /out/song_stems"},
      {"several written, nothing left out", QStringLiteral("/out/song_stems"), {}, {}, {"bass", "piano"},
       "MIDI を書き出しました: BASS / PIANO（2ファイル） 書き出し先: /out/song_stems"},
      {"one written", path, {}, {}, {"bass"}, "MIDI を書き出しました: /out/song_stems/song_bass.mid"},
      {"one written, vocals without notes", path, {}, {"vocals"}, {"bass"},
       "MIDI を書き出しました: /out/song_stems/song_bass.mid （VOCALS は音符を読み取れなかったため除外）"},
      {"one written, both notes", path, {"guitar", "piano"}, {"vocals"}, {"bass"},
       "MIDI を書き出しました: /out/song_stems/song_bass.mid （GUITAR / PIANO は音が入っていないため除外）（VOCALS "
       "は音符を読み取れなかったため除外）"},
      {"nothing: silent", QString(), {"bass"}, {}, {}, "BASS は音が入っていないため、MIDI は書き出していません"},
      {"nothing: no notes", QString(), {}, {"bass", "vocals"}, {},
       "BASS / VOCALS は音符を読み取れなかったため、MIDI は書き出していません"},
      {"nothing: both", QString(), {"other"}, {"bass"}, {},
       "OTHER は音が入っていないため、BASS は音符を読み取れなかったため、MIDI は書き出していません"},
      {"nothing at all", QString(), {}, {}, {}, "対象 は音が入っていないため、MIDI は書き出していません"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(midi_done_message(c.path, c.skipped, c.no_notes, c.exported), QString::fromUtf8(c.message))
        << c.what;
  }
}

TEST(WindowExport, MidiExportFlow) {
  // Transcription needs the model file. Without it the test is skipped rather than failed.
  if (!std::filesystem::exists(default_model_path()))
    GTEST_SKIP() << "models not installed (scripts/fetch_models.sh)";
  app();
  const test::TempDir dir;
  // Three seconds: a bass line in the BASS stem, every other stem silent.
  SongWithStems setup(dir, "groove.wav", 44100 * 3, 44100, {{1, 110.0}});
  MainWindow& window = setup.window;
  setup.answer = q(dir.path());
  const std::string folder = dir.file("groove_stems");

  {
    SCOPED_TRACE("the DRUMS row cannot be transcribed");
    // DRUMS is refused before the chooser: a status text, no worker, and no question asked.
    window.on_export_midi_clicked(std::vector<int>{0});
    EXPECT_EQ(window.status_text(), QStringLiteral("このパートは MIDI にできません"));
    EXPECT_FALSE(window.document().midi_run());
    EXPECT_EQ(setup.asked, 0);
  }
  {
    SCOPED_TRACE("OTHER after it was merged into piano: nothing to do");
    // With OTHER merged into piano, the worker gets only "other" plus the merge target. It
    // finishes writing nothing and shows the generic empty message. The folder is chosen here, on
    // the first run of this test.
    window.document().set_merged_other_into(QStringLiteral("piano"));
    stem_rows(window)[2]->btn_midi->click();
    ASSERT_TRUE(window.document().midi_run());
    EXPECT_EQ(window.document().midi_run()->merged_other_into(), QStringLiteral("piano"));
    EXPECT_EQ(window.document().midi_run()->only(), QStringList({"other"}));
    EXPECT_FALSE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return window.document().midi_run() == nullptr; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("対象 は音が入っていないため、MIDI は書き出していません"));
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_EQ(setup.asked, 1);
    // Cleared so the following blocks treat OTHER as its own part again.
    window.document().set_merged_other_into(std::nullopt);
  }
  {
    SCOPED_TRACE("the GUITAR row on a song without guitar");
    stem_rows(window)[4]->btn_midi->click();
    ASSERT_TRUE(window.document().midi_run());
    // All six stems go to the worker, whatever the selection.
    ASSERT_EQ(window.document().midi_run()->stems().size(), 6u);
    EXPECT_EQ(window.document().midi_run()->stems()[1].first, QStringLiteral("bass"));
    EXPECT_EQ(window.document().midi_run()->stems()[1].second, (*window.document().stems())[1]);
    EXPECT_EQ(window.document().midi_run()->drums(), (*window.document().stems())[0]);
    EXPECT_EQ(window.document().midi_run()->sample_rate(), 44100);
    EXPECT_EQ(window.document().midi_run()->song_name(), QStringLiteral("groove"));
    EXPECT_EQ(window.document().midi_run()->output_dir(), q(folder));
    MidiWorker* running = window.document().midi_run();
    // A second MIDI export while one runs is ignored and the same worker stays.
    window.on_export_midi_clicked(std::nullopt);  // a second MIDI export is refused
    EXPECT_EQ(window.document().midi_run(), running);
    ASSERT_TRUE(wait_until([&] { return window.document().midi_run() == nullptr; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("GUITAR は音が入っていないため、MIDI は書き出していません"));
    EXPECT_TRUE(files_in(folder, ".mid").empty());
  }
  {
    SCOPED_TRACE("the BASS row on a song with a bass line");
    // BASS holds a sounding line, so groove_bass.mid is written. The status shows the full file
    // path, and the folder is still the one chosen once.
    stem_rows(window)[1]->btn_midi->click();
    ASSERT_TRUE(wait_until([&] { return window.document().midi_run() == nullptr; }));
    const std::string file = folder + "/groove_bass.mid";
    EXPECT_EQ(window.status_text(), QStringLiteral("MIDI を書き出しました: ") + q(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(setup.asked, 1);
  }
}

// Every stem is silent, so export-all MIDI writes no file. The song folder is still created.
TEST(WindowExport, MidiExportOfSilentStemsWritesNothing) {
  app();
  const test::TempDir dir;
  SongWithStems setup(dir, "quiet.wav", 44100, 44100, {});
  setup.answer = q(dir.path());
  option_button(setup.window, "btn_export_midi")->click();
  ASSERT_TRUE(setup.window.document().midi_run());
  // An empty only() means every part. The message lists the five non-drum parts in this order.
  EXPECT_FALSE(setup.window.document().midi_run()->only());
  ASSERT_TRUE(wait_until([&] { return setup.window.document().midi_run() == nullptr; }));
  EXPECT_EQ(setup.window.status_text(),
            QStringLiteral("BASS / GUITAR / PIANO / VOCALS / OTHER は音が入っていないため、MIDI は書き出していません"));
  EXPECT_TRUE(fs::is_directory(dir.file("quiet_stems")));
  EXPECT_TRUE(files_in(dir.file("quiet_stems"), ".mid").empty());
}

// Closing the window while an audio and a MIDI export run: the MIDI export is
// cancelled, the audio export finishes its files, and both threads have ended
// before the window is gone.
TEST(WindowExport, ClosingDuringExportsEndsCleanly) {
  app();
  const test::TempDir dir;
  // Allocated on the heap so the test can delete the window while the QPointers to its workers
  // outlive it.
  auto setup = std::make_unique<SongWithStems>(dir, "late.wav", 44100 * 3, 44100, std::vector<std::pair<int, double>>{{1, 110.0}, {5, 330.0}});
  setup->answer = q(dir.path());
  setup->window.on_export_clicked({0, 1, 2, 3, 4, 5});
  setup->window.on_export_midi_clicked(std::nullopt);
  QPointer<ExportWorker> audio = setup->window.document().export_run();
  QPointer<MidiWorker> midi = setup->window.document().midi_run();
  ASSERT_TRUE(audio);
  ASSERT_TRUE(midi);
  // close() returns only after both worker threads have ended: the MIDI run is cancelled and the
  // audio run finishes writing.
  setup->window.close();
  EXPECT_TRUE(audio->isFinished());
  EXPECT_TRUE(midi->isFinished());
  // Deleting the window also deletes both workers, which the QPointers show by turning null.
  setup.reset();
  EXPECT_FALSE(audio);
  EXPECT_FALSE(midi);
  EXPECT_EQ(files_in(dir.file("late_stems"), ".wav").size(), 6u);
}

// A stem dragged out of the window by its name carries an audio file: a WAV
// 24-bit at the song's rate and length written for the drag when the stem
// was never exported, the exported file once it was.
TEST(WindowExport, StemsDragOutAsAudioFiles) {
  app();
  const test::TempDir dir;
  SongWithStems setup(dir);
  MainWindow& window = setup.window;
  std::vector<std::unique_ptr<QMimeData>> drags;
  // The drag starter collects the mime data instead of starting a system drag, so the dragged URLs
  // can be inspected.
  window.set_drag_starter([&drags](std::unique_ptr<QMimeData> data) { drags.push_back(std::move(data)); });
  const auto drag_from = [&](QWidget* handle) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), handle->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    // The move is four times the platform's start distance, so the press and move are taken as a
    // drag.
    const QPointF far(5 + 4 * QApplication::startDragDistance(), 5);
    QMouseEvent move(QEvent::MouseMove, far, handle->mapToGlobal(far), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
  };
  const auto drag_row = [&](int index) { drag_from(stem_rows(window)[static_cast<std::size_t>(index)]->name_label); };

  drag_row(3);
  ASSERT_EQ(drags.size(), 1u);
  const QList<QUrl> urls = drags[0]->urls();  // waits for the file to be complete
  ASSERT_EQ(urls.size(), 1);
  const std::string dragged = urls[0].toLocalFile().toStdString();
  // No export happened, yet the dragged file has the export naming and WAV 24-bit at the song's
  // 48000 Hz and length.
  EXPECT_EQ(fs::path(dragged).filename(), "take.01_vocals.wav");
  const LoadedAudio audio = load_audio(dragged);
  EXPECT_EQ(audio.sample_rate, 48000);
  EXPECT_EQ(audio.audio->frames, 48000u);
  const FrameMajor expected = resample_to_original(to_frame_major(*(*window.document().stems())[3]), 48000, 48000);
  double worst = 0.0;
  for (std::size_t i = 0; i < expected.data.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(expected.data[i] - audio.audio->data[i])));
  }
  EXPECT_LT(worst, 1e-6);  // 24-bit steps
  drag_row(3);  // written once
  ASSERT_EQ(drags.size(), 2u);
  // The second drag reuses the file written for the first.
  EXPECT_EQ(drags[1]->urls(), urls);

  // Once exported, a drag carries the exported file.
  const std::string out = dir.file("out");
  // After a FLAC export of VOCALS, a drag carries the exported file instead of the WAV written for
  // dragging.
  setup.answer = q(out);
  child<QComboBox>(window, "combo_format")->setCurrentIndex(2);  // FLAC
  window.on_export_clicked({3});
  ASSERT_TRUE(wait_until([&] { return window.document().export_run() == nullptr; }));
  drag_row(3);
  ASSERT_EQ(drags.size(), 3u);
  EXPECT_EQ(drags[2]->urls(), QList<QUrl>{QUrl::fromLocalFile(q(out + "/take.01_stems/take.01_vocals.flac"))});

  // A part's MIDI button drags its MIDI file once one was exported; before,
  // a drag from it neither drags nor exports.
  drag_from(stem_rows(window)[1]->btn_midi);
  EXPECT_EQ(drags.size(), 3u);
  EXPECT_FALSE(window.document().midi_run());
  if (fs::exists(default_model_path())) {
    window.on_export_midi_clicked(std::vector<int>{1});
    ASSERT_TRUE(wait_until([&] { return window.document().midi_run() == nullptr; }));
    drag_from(stem_rows(window)[1]->btn_midi);
    ASSERT_EQ(drags.size(), 4u);
    EXPECT_EQ(drags[3]->urls(), QList<QUrl>{QUrl::fromLocalFile(q(out + "/take.01_stems/take.01_bass.mid"))});
    // Removed so the final count is 3 whether or not the model was installed.
    drags.pop_back();
  }

  // Without stems there is nothing to drag; a press without a move is no drag.
  MainWindow empty;
  empty.set_drag_starter([&drags](std::unique_ptr<QMimeData> data) { drags.push_back(std::move(data)); });
  QLabel* handle = stem_rows(empty)[0]->name_label;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), handle->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &press);
  empty.on_stem_drag(0);
  EXPECT_EQ(drags.size(), 3u);
}

}  // namespace
}  // namespace morvelin::gui
