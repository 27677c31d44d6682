/*
 * Tests a worker thread that writes each stem to an audio file in a folder, judged by the signals
 * it emits and the files it leaves. Recorder listens to the worker's three signals through direct
 * connections and keeps them as one ordered list of prefixed strings, which run_worker returns
 * once the thread has ended. make_stems, progress_texts and file_names build the inputs and the
 * expected values. The tests cover rate restoring, cutting and padding, a write failure partway
 * through, folder reuse, an uncreatable folder and stem lists longer than name lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>

#include "core/audio/audio_io.h"
#include "gui/export_worker.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace morvelin::gui {
namespace {

// QThread and queued delivery want an application object for the tests.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new test::QtCoreAppEnvironment);

// Names pair with stems by index, so stem 0 becomes "drums" and stem 3 becomes "vocals".
const QStringList STEM_NAMES = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// Everything a run said, in order: "progress:...", "finished:...", "error:...".
struct Recorder {
  // The slots run on the worker's thread, so every append takes this lock.
  std::mutex mutex;
  std::vector<std::string> events;

  void attach(ExportWorker& worker) {
    // Each returned slot copies its prefix, so the three connections share nothing but the lock
    // and the vector.
    auto add = [this](const std::string& kind) {
      return [this, kind](const QString& text) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(kind + text.toStdString());
      };
    };
    // Direct connections: recorded on the worker's thread, read after wait().
    QObject::connect(&worker, &ExportWorker::progress_changed, &worker, add("progress:"), Qt::DirectConnection);
    QObject::connect(&worker, &ExportWorker::finished_successfully, &worker, add("finished:"),
                     Qt::DirectConnection);
    QObject::connect(&worker, &ExportWorker::error_occurred, &worker, add("error:"), Qt::DirectConnection);
  }
  // rfind(kind, 0) matches only at position 0, so this counts the events that begin with the
  // prefix.
  int count(const std::string& kind) const {
    int n = 0;
    for (const auto& e : events) n += e.rfind(kind, 0) == 0;
    return n;
  }
};

// attach comes before start so no early signal is missed. wait() returns only after the thread has
// ended, so the events can then be read on the calling thread.
std::vector<std::string> run_worker(ExportWorker& worker) {
  Recorder recorder;
  recorder.attach(worker);
  worker.start();
  worker.wait();
  return recorder.events;
}

// Stem i carries a tone of its own so files cannot be mixed up.
std::vector<SharedChannels> make_stems(std::size_t count, std::size_t frames) {
  std::vector<SharedChannels> stems;
  for (std::size_t i = 0; i < count; ++i) {
    auto stem = std::make_shared<ChannelMajor>(2, frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // The sine's step of 0.01 * (i + 1) radians per frame differs for each stem.
      stem->channel(0)[f] = 0.4f * static_cast<float>(std::sin(0.01 * (i + 1) * f));
      // The constant on channel 1 identifies a stem when read back: stem 2 holds 0.3 on every
      // frame.
      stem->channel(1)[f] = 0.1f * static_cast<float>(i + 1);
    }
    stems.push_back(stem);
  }
  return stems;
}

// Builds entries 1 to upto out of total: (6, 3) gives "(1/6)", "(2/6)" and "(3/6)".
std::vector<std::string> progress_texts(int total, int upto) {
  std::vector<std::string> texts;
  for (int i = 1; i <= upto; ++i)
    texts.push_back("progress:書き出し中... (" + std::to_string(i) + "/" + std::to_string(total) + ")");
  return texts;
}

std::vector<std::string> file_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator yields entries in no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportWorker, SixStemsAtTheWorkingRateWithProgressInOrder) {
  test::TempDir tmp;
  const auto before = fs::current_path();
  // The relative output path resolves inside tmp. The directory is restored before any check can
  // end the test.
  fs::current_path(tmp.path());  // a relative folder is reported absolute
  const auto stems = make_stems(6, 3000);
  // With the flag false the files are expected at 44100 Hz and 3000 frames, so the 48000 and 3265
  // play no part.
  ExportWorker worker(stems, "out/../out/曲_stems", "曲", STEM_NAMES, ExportFormat::WAV_24, false, 48000, 3265);
  const auto events = run_worker(worker);
  fs::current_path(before);

  auto expected = progress_texts(6, 6);
  // The reported folder is absolute, with the "out/../" step resolved.
  expected.push_back("finished:" + tmp.path() + "/out/曲_stems");
  EXPECT_EQ(events, expected);

  const std::string dir = tmp.file("out/曲_stems");
  EXPECT_EQ(file_names(dir), (std::vector<std::string>{"曲_bass.wav", "曲_drums.wav", "曲_guitar.wav",
                                                        "曲_other.wav", "曲_piano.wav", "曲_vocals.wav"}));
  for (int i = 0; i < 6; ++i) {
    const LoadedAudio back = load_audio(dir + "/曲_" + STEM_NAMES[i].toStdString() + ".wav");
    EXPECT_EQ(back.sample_rate, 44100);
    ASSERT_EQ(back.audio->frames, 3000u);
    EXPECT_NEAR(back.audio->at(10, 1), 0.1 * (i + 1), 1e-6) << "stem " << i;
  }
}

TEST(ExportWorker, SourceRateRestoresTheExactFrameCount) {
  test::TempDir tmp;
  // A 48 kHz source of 144007 frames became 132307 frames at 44100 Hz.
  ExportWorker worker(make_stems(2, 132307), QString::fromStdString(tmp.path()), "song", STEM_NAMES,
                      ExportFormat::FLAC_24, true, 48000, 144007);
  const auto events = run_worker(worker);
  // That is two progress events and one finished event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), "finished:" + tmp.path());
  for (const char* name : {"song_drums.flac", "song_bass.flac"}) {
    const LoadedAudio back = load_audio(tmp.file(name));
    EXPECT_EQ(back.sample_rate, 48000);
    EXPECT_EQ(back.audio->frames, 144007u);
  }
}

TEST(ExportWorker, WorkingRateSourceIsOnlyCutOrPadded) {
  test::TempDir tmp;
  const auto stems = make_stems(1, 1000);
  // The flag is set and the source rate equals the working rate, so the 1000 frames are expected
  // to be padded to 1200 and not resampled.
  ExportWorker worker(stems, QString::fromStdString(tmp.path()), "s", {"piano"}, ExportFormat::WAV_32F, true,
                      44100, 1200);
  EXPECT_EQ(run_worker(worker), (std::vector<std::string>{"progress:書き出し中... (1/1)", "finished:" + tmp.path()}));
  const LoadedAudio back = load_audio(tmp.file("s_piano.wav"));
  ASSERT_EQ(back.audio->frames, 1200u);
  for (std::size_t f = 0; f < 1000; ++f) {  // unfiltered: bit for bit
    ASSERT_EQ(back.audio->at(f, 0), stems[0]->channel(0)[f]) << f;
    ASSERT_EQ(back.audio->at(f, 1), stems[0]->channel(1)[f]) << f;
  }
  // The 200 padded frames are zero.
  for (std::size_t f = 1000; f < 1200; ++f) EXPECT_EQ(back.audio->at(f, 0), 0.0f);
}

TEST(ExportWorker, FailureOnTheThirdStemStopsWithOneErrorAndKeepsTheFirstTwo) {
  test::TempDir tmp;
  // A folder occupies the third file's name: writing it cannot complete.
  fs::create_directory(tmp.file("song_other.wav"));
  ExportWorker worker(make_stems(6, 2000), QString::fromStdString(tmp.path()), "song", STEM_NAMES,
                      ExportFormat::WAV_24, false, 44100, 2000);
  const auto events = run_worker(worker);

  // The third progress event comes before its write fails; no further progress and no finished
  // event follow.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), progress_texts(6, 3));
  EXPECT_EQ(events[3].rfind("error:", 0), 0u) << events[3];
  EXPECT_NE(events[3].find("song_other.wav"), std::string::npos) << events[3];

  // Two complete files, the folder in the way, and nothing else (no partial
  // or temporary file).
  EXPECT_EQ(file_names(tmp.path()), (std::vector<std::string>{"song_bass.wav", "song_drums.wav", "song_other.wav"}));
  EXPECT_TRUE(fs::is_directory(tmp.file("song_other.wav")));
  for (const char* name : {"song_drums.wav", "song_bass.wav"}) EXPECT_EQ(load_audio(tmp.file(name)).audio->frames, 2000u);
}

TEST(ExportWorker, ExistingFolderIsReusedAndAFileOfTheSameNameReplaced) {
  test::TempDir tmp;
  const QString dir = QString::fromStdString(tmp.path());
  {
    // The first worker is destroyed at the end of this block, before the second one runs.
    ExportWorker first(make_stems(2, 500), dir, "song", STEM_NAMES, ExportFormat::WAV_24, false, 44100, 500);
    run_worker(first);
  }
  ExportWorker second(make_stems(1, 700), dir, "song", {"drums"}, ExportFormat::WAV_32F, false, 44100, 700);
  const auto events = run_worker(second);
  EXPECT_EQ(events.back(), "finished:" + tmp.path());
  // The second run names only drums, so the bass file from the first run stays.
  EXPECT_EQ(file_names(tmp.path()), (std::vector<std::string>{"song_bass.wav", "song_drums.wav"}));
  EXPECT_EQ(load_audio(tmp.file("song_drums.wav")).audio->frames, 700u);  // replaced
  EXPECT_EQ(load_audio(tmp.file("song_bass.wav")).audio->frames, 500u);   // left alone
}

TEST(ExportWorker, FolderThatCannotBeCreatedIsTheOneError) {
  test::TempDir tmp;
  // A plain file named "blocker" makes "blocker/stems" impossible to create.
  std::ofstream(tmp.file("blocker")) << "x";
  ExportWorker worker(make_stems(2, 100), QString::fromStdString(tmp.file("blocker/stems")), "song", STEM_NAMES,
                      ExportFormat::WAV_24, false, 44100, 100);
  const auto events = run_worker(worker);
  // The folder fails before any stem, so not even one progress event is sent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("error:", 0), 0u);
  EXPECT_NE(events[0].find("blocker/stems"), std::string::npos) << events[0];
}

TEST(ExportWorker, PairsStemsWithNamesUpToTheShorterList) {
  test::TempDir tmp;
  ExportWorker worker(make_stems(3, 100), QString::fromStdString(tmp.path()), "song", {"drums", "bass"},
                      ExportFormat::WAV_24, false, 44100, 100);
  // Three stems and two names give two files, yet the progress total still counts all three stems:
  // "(1/3)" and "(2/3)".
  auto expected = progress_texts(3, 2);
  expected.push_back("finished:" + tmp.path());
  EXPECT_EQ(run_worker(worker), expected);
  EXPECT_EQ(file_names(tmp.path()), (std::vector<std::string>{"song_bass.wav", "song_drums.wav"}));
}

}  // namespace
}  // namespace morvelin::gui
