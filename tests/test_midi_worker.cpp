#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include "core/midi/midi_export.h"
#include "gui/midi_worker.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"
#include "tests/notes_test_util.h"

namespace fs = std::filesystem;

namespace morvelin::gui {
namespace {

using Strings = std::vector<std::string>;

// QThread and queued delivery want an application object for the tests.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new test::QtCoreAppEnvironment);

constexpr int RATE = 44100;
constexpr double SECONDS = 3.0;

const std::map<std::string, int> PITCH = {{"bass", 45}, {"guitar", 52}, {"piano", 60}, {"vocals", 57}, {"other", 67}};

// Stands in for the note-recognition model: scripted raw notes per stem.
// Runs on the worker thread; the test reads it after the run has ended.
using test::ScriptedRecognizer;

// A stereo tone at a MIDI pitch, or silence.
SharedChannels tone(int pitch, double amplitude, double seconds) {
  auto audio = std::make_shared<ChannelMajor>(2, static_cast<std::size_t>(seconds * RATE));
  const double freq = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < audio->frames; ++i)
      audio->channel(c)[i] =
          static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / RATE));
  return audio;
}

// A click every half second: 120 BPM.
SharedChannels clicks(double seconds) {
  auto audio = std::make_shared<ChannelMajor>(2, static_cast<std::size_t>(seconds * RATE));
  for (std::size_t start = 0; start < audio->frames; start += RATE / 2)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = start; i < std::min(start + 441, audio->frames); ++i) audio->channel(c)[i] = 0.5f;
  return audio;
}

// Three notes off the beat, so that quantising moves them.
Notes raw_notes(const std::string& stem) {
  const int p = PITCH.at(stem);
  return {Note(0.52, 1.1, p, 100), Note(1.23, 1.9, p, 100), Note(2.04, 2.7, p, 100)};
}

// What the receiving (GUI) thread saw, in order, plus the result lists as
// they stood when the final signal was handled there.
struct Seen {
  Strings events;  // "progress:...", "finished:...", "error:..."
  bool handled_on_receiver_thread = true;
  QStringList skipped, no_notes, written, exported;
};

// Six stems in separation order; the names in `silent` are all zeros.
struct MidiRun {
  test::TempDir dir;
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  NamedStems stems;
  QString output_dir;

  explicit MidiRun(const Strings& silent = {}, double seconds = SECONDS) {
    stems.emplace_back("drums", clicks(seconds));
    for (const char* name : {"bass", "other", "vocals", "guitar", "piano"}) {
      const bool quiet = std::find(silent.begin(), silent.end(), name) != silent.end();
      stems.emplace_back(name, tone(PITCH.at(name), quiet ? 0.0 : 0.2, seconds));
      recognizer->script[name] = raw_notes(name);
    }
    output_dir = QString::fromStdString(dir.file("out/midi"));
  }

  // The export of these stems as "intro" into output_dir, with the scripted
  // recogniser; each test changes what it needs.
  MidiJob job() const {
    MidiJob job;
    job.stems = stems;
    job.output_dir = output_dir;
    job.song_name = "intro";
    job.sample_rate = RATE;
    job.transcriber = recognizer;
    return job;
  }

  std::string file(const std::string& stem) const { return output_dir.toStdString() + "/intro_" + stem + ".mid"; }
  Strings files_on_disk() const {
    Strings names;
    if (!fs::exists(output_dir.toStdString())) return names;
    for (const auto& entry : fs::directory_iterator(output_dir.toStdString()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Starts the worker and runs the event loop until the thread has ended and
// every queued signal before its end has been delivered.
Seen run_worker(MidiWorker& worker, const std::function<void()>& before_start = {}) {
  Seen seen;
  QObject receiver;  // lives on this (the GUI) thread: deliveries are queued
  const auto note = [&seen, &receiver](const std::string& kind) {
    return [&seen, &receiver, kind](const QString& text) {
      seen.handled_on_receiver_thread &= QThread::currentThread() == receiver.thread();
      seen.events.push_back(kind + text.toStdString());
    };
  };
  const auto snapshot = [&seen, &worker] {
    seen.skipped = worker.skipped();
    seen.no_notes = worker.no_notes();
    seen.written = worker.written();
    seen.exported = worker.exported();
  };
  QObject::connect(&worker, &MidiWorker::progress_changed, &receiver, note("progress:"));
  QObject::connect(&worker, &MidiWorker::finished_successfully, &receiver, note("finished:"));
  QObject::connect(&worker, &MidiWorker::error_occurred, &receiver, note("error:"));
  QObject::connect(&worker, &MidiWorker::finished_successfully, &receiver, snapshot);
  QObject::connect(&worker, &MidiWorker::error_occurred, &receiver, snapshot);
  QEventLoop loop;
  QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  if (before_start) before_start();
  worker.start();
  loop.exec();
  return seen;
}

Strings to_strings(const QStringList& list) {
  Strings out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

Strings converting(const Strings& names) {
  Strings texts;
  for (std::size_t i = 0; i < names.size(); ++i) texts.push_back(converting_progress_text(names[i], i + 1, names.size()));
  return texts;
}

using test::midi_tempo_us;

// Note-on times in seconds of a format-1 file as this program writes it
// (tempo map in the first track, full status bytes), in file order.
std::vector<double> note_on_seconds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 14;
  const double ticks_per_quarter = (b[12] << 8) | b[13];
  const auto vlq = [&] {
    std::uint32_t v = 0;
    for (;;) {
      const unsigned char c = b[pos++];
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) return v;
    }
  };
  std::vector<std::pair<std::uint32_t, long>> tempos;  // tick, us per quarter
  std::vector<std::uint32_t> ons;
  while (pos + 8 <= b.size()) {
    const std::size_t end = pos + 8 + ((b[pos + 4] << 24) | (b[pos + 5] << 16) | (b[pos + 6] << 8) | b[pos + 7]);
    pos += 8;
    std::uint32_t tick = 0;
    while (pos < end) {
      tick += vlq();
      const unsigned char status = b[pos++];
      if (status == 0xFF) {
        const unsigned char type = b[pos++];
        const std::uint32_t length = vlq();
        if (type == 0x51) tempos.emplace_back(tick, (long(b[pos]) << 16) | (long(b[pos + 1]) << 8) | long(b[pos + 2]));
        pos += length;
      } else if ((status & 0xF0) == 0xC0) {
        pos += 1;
      } else {
        if ((status & 0xF0) == 0x90 && b[pos + 1] > 0) ons.push_back(tick);
        pos += 2;
      }
    }
  }
  std::vector<double> seconds;
  for (std::uint32_t on : ons) {
    double s = 0.0, us = 500000.0;
    std::uint32_t at = 0;
    for (const auto& [t, v] : tempos) {
      if (t > on) break;
      s += (t - at) * us / 1e6 / ticks_per_quarter;
      at = t;
      us = static_cast<double>(v);
    }
    seconds.push_back(s + (on - at) * us / 1e6 / ticks_per_quarter);
  }
  return seconds;
}

// The constructor's arguments reach the export, and the outcome reaches the
// receiving thread as signals in order, with the lists complete by the time
// the final signal is handled.
TEST(MidiWorker, FinishedRunsReportWhatWasWritten) {
  enum class Text { empty, single_file, folder };
  struct Case {
    const char* label;
    Strings silent;
    bool with_drums;
    std::optional<Strings> only;
    std::optional<QString> merged_other_into;
    Strings no_notes_for;  // the recogniser finds nothing in these
    Strings expect_progress;
    Strings expect_skipped, expect_no_notes, expect_exported;
    Text expect_text;
  };
  const Case cases[] = {
      {"everything, tempo from the drums", {}, true, std::nullopt, std::nullopt, {},
       [] {
         Strings p = {TEMPO_PROGRESS_TEXT};
         for (const auto& t : converting({"bass", "guitar", "piano", "vocals", "other"})) p.push_back(t);
         return p;
       }(),
       {}, {}, {"bass", "guitar", "piano", "vocals", "other"}, Text::folder},
      {"one part, no drums: no tempo step", {}, false, Strings{"bass"}, std::nullopt, {},
       converting({"bass"}), {}, {}, {"bass"}, Text::single_file},
      {"only drums: nothing to do", {}, true, Strings{"drums"}, std::nullopt, {},
       {TEMPO_PROGRESS_TEXT}, {}, {}, {}, Text::empty},
      {"silent parts are skipped and not counted", {"guitar", "other"}, false, std::nullopt, std::nullopt, {},
       converting({"bass", "piano", "vocals"}), {"guitar", "other"}, {}, {"bass", "piano", "vocals"}, Text::folder},
      {"every part silent", {"bass", "other", "vocals", "guitar", "piano"}, false, std::nullopt, std::nullopt, {},
       {}, {"bass", "guitar", "piano", "vocals", "other"}, {}, {}, Text::empty},
      {"merged other is left out even when named", {}, false, Strings{"other", "piano"}, QString("piano"), {},
       converting({"piano"}), {}, {}, {"piano"}, Text::single_file},
      {"an empty merge target means no merge", {}, false, Strings{"other"}, QString(""), {},
       converting({"other"}), {}, {}, {"other"}, Text::single_file},
      {"parts without notes are listed, the rest written", {}, false, std::nullopt, std::nullopt,
       {"vocals", "bass"}, converting({"bass", "guitar", "piano", "vocals", "other"}), {}, {"bass", "vocals"},
       {"guitar", "piano", "other"}, Text::folder},
      {"no notes anywhere: nothing written", {}, false, Strings{"piano"}, std::nullopt, {"piano"},
       converting({"piano"}), {}, {"piano"}, {}, Text::empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MidiRun r(c.silent);
    for (const std::string& stem : c.no_notes_for) r.recognizer->script[stem] = {};
    std::optional<QStringList> only;
    if (c.only) {
      only = QStringList();
      for (const std::string& name : *c.only) only->append(QString::fromStdString(name));
    }
    std::vector<ChannelMajor> before;
    for (const auto& stem : r.stems) before.push_back(*stem.second);

    MidiJob job = r.job();
    job.drums = c.with_drums ? r.stems[0].second : nullptr;
    job.only = only;
    job.merged_other_into = c.merged_other_into;
    MidiWorker worker(std::move(job));
    const Seen seen = run_worker(worker);

    Strings written_paths;
    for (const std::string& stem : c.expect_exported) written_paths.push_back(r.file(stem));
    std::string text;
    if (c.expect_text == Text::single_file) text = written_paths.at(0);
    if (c.expect_text == Text::folder) text = r.output_dir.toStdString();

    Strings expected_events;
    for (const std::string& p : c.expect_progress) expected_events.push_back("progress:" + p);
    expected_events.push_back("finished:" + text);
    EXPECT_EQ(seen.events, expected_events);
    EXPECT_TRUE(seen.handled_on_receiver_thread);

    EXPECT_EQ(to_strings(seen.skipped), c.expect_skipped);
    EXPECT_EQ(to_strings(seen.no_notes), c.expect_no_notes);
    EXPECT_EQ(to_strings(seen.exported), c.expect_exported);
    EXPECT_EQ(to_strings(seen.written), written_paths);
    // Read later, the lists are the same.
    EXPECT_EQ(worker.written(), seen.written);
    EXPECT_EQ(worker.skipped(), seen.skipped);

    Strings files;
    for (const std::string& stem : c.expect_exported) files.push_back("intro_" + stem + ".mid");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(r.files_on_disk(), files);
    EXPECT_TRUE(fs::is_directory(r.output_dir.toStdString()));  // made even when nothing is written

    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(r.stems[i].second->data, before[i].data);
  }
}

TEST(MidiWorker, TempoAndQuantiseStrengthReachTheFiles) {
  // Clicks at 120 BPM are believed; without drums the files say 120 BPM too,
  // but only the drums' tempo quantises. The strength decides how far.
  struct Case {
    bool with_drums;
    double strength;
  };
  const Case cases[] = {{true, 1.0}, {true, 0.0}, {false, 1.0}};
  std::vector<std::vector<double>> files;
  for (const Case& c : cases) {
    MidiRun r({}, 5.0);
    MidiJob job = r.job();
    job.drums = c.with_drums ? r.stems[0].second : nullptr;
    job.quantize_strength = c.strength;
    job.only = QStringList{"piano"};
    MidiWorker worker(std::move(job));
    const Seen seen = run_worker(worker);
    ASSERT_EQ(seen.events.back(), "finished:" + r.file("piano"));
    EXPECT_NEAR(midi_tempo_us(r.file("piano")), 500000, 500);  // within 0.1 %
    files.push_back(note_on_seconds(r.file("piano")));
  }
  ASSERT_FALSE(files[2].empty());
  ASSERT_EQ(files[0].size(), files[2].size());
  ASSERT_EQ(files[1].size(), files[2].size());
  EXPECT_GT(std::fabs(files[0][0] - files[1][0]), 0.01);  // strength 1 moved the notes
  for (std::size_t i = 0; i < files[2].size(); ++i)
    EXPECT_NEAR(files[1][i], files[2][i], 0.0011) << i;  // strength 0 left them where no tempo does
}

TEST(MidiWorker, FailuresAndCancelsEndAsTheySay) {
  {
    SCOPED_TRACE("the folder cannot be made");
    MidiRun r;
    std::ofstream(r.dir.file("blocker")) << "a file where the folder should go";
    MidiJob job = r.job();
    job.output_dir = QString::fromStdString(r.dir.file("blocker/midi"));
    MidiWorker worker(std::move(job));
    const Seen seen = run_worker(worker);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].rfind("error:", 0), 0u);
    EXPECT_GT(seen.events[0].size(), std::string("error:").size());  // carries the message
    EXPECT_TRUE(r.recognizer->calls.empty());
  }
  {
    SCOPED_TRACE("the recogniser fails: the message, lists as they were, no file");
    MidiRun r({"guitar"});
    r.recognizer->on_call = [](const std::string& stem) {
      if (stem == "piano") throw std::runtime_error("model exploded");
    };
    MidiWorker worker(r.job());
    const Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events,
              (Strings{"progress:" + converting_progress_text("bass", 1, 4),
                       "progress:" + converting_progress_text("piano", 2, 4), "error:model exploded"}));
    EXPECT_EQ(to_strings(seen.skipped), (Strings{"guitar"}));
    EXPECT_TRUE(seen.written.empty());
    EXPECT_TRUE(r.files_on_disk().empty());
  }
  {
    SCOPED_TRACE("cancelled before start: no signal, silent parts listed, nothing written");
    MidiRun r({"guitar"});
    MidiWorker worker(r.job());
    worker.cancel();
    const Seen seen = run_worker(worker);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(to_strings(worker.skipped()), (Strings{"guitar"}));
    EXPECT_TRUE(r.recognizer->calls.empty());
    EXPECT_TRUE(r.files_on_disk().empty());
  }
  for (const std::string cancel_at : {"guitar", "other"}) {
    SCOPED_TRACE("cancelled while " + cancel_at + " is transcribed: no end signal, no file");
    MidiRun r;
    MidiWorker worker(r.job());
    r.recognizer->on_call = [&worker, cancel_at](const std::string& stem) {
      if (stem == cancel_at) worker.cancel();  // from the worker thread, as any thread may
    };
    const Seen seen = run_worker(worker);
    ASSERT_FALSE(seen.events.empty());
    for (const std::string& event : seen.events) EXPECT_EQ(event.rfind("progress:", 0), 0u) << event;
    EXPECT_EQ(seen.events.back(), "progress:" + converting_progress_text(cancel_at, cancel_at == "guitar" ? 2 : 5, 5));
    EXPECT_TRUE(worker.written().empty());
    EXPECT_TRUE(r.files_on_disk().empty());
  }
}

TEST(MidiWorker, DestroyingARunningWorkerStopsIt) {
  MidiRun r;
  std::atomic<bool> first_stem_started{false};
  {
    MidiWorker worker(r.job());
    // The first stem holds the run until the destructor has asked it to stop.
    r.recognizer->on_call = [&worker, &first_stem_started](const std::string&) {
      first_stem_started = true;
      for (int i = 0; i < 5000 && !worker.cancel_requested(); ++i) QThread::msleep(1);
    };
    worker.start();
    for (int i = 0; i < 5000 && !first_stem_started; ++i) QThread::msleep(1);
  }  // ~MidiWorker cancels and waits
  EXPECT_EQ(r.recognizer->calls, (Strings{"bass"}));
  EXPECT_TRUE(r.files_on_disk().empty());
}

// Without a recogniser the run loads the installed note-recognition model.
TEST(MidiWorker, WithoutATranscriberTheRunUsesTheInstalledModel) {
  if (!fs::exists(default_model_path())) GTEST_SKIP() << "models not installed (scripts/fetch_models.sh)";
  MidiRun r({"bass", "other", "vocals", "guitar"});
  MidiJob job = r.job();
  job.transcriber = nullptr;
  MidiWorker worker(std::move(job));
  const Seen seen = run_worker(worker);
  ASSERT_EQ(seen.events.back(), "finished:" + r.file("piano"));
  EXPECT_EQ(to_strings(worker.exported()), (Strings{"piano"}));
  EXPECT_EQ(to_strings(worker.skipped()), (Strings{"bass", "guitar", "vocals", "other"}));
}

// The share done moves within the run, not only from part to part: with a
// recogniser of the caller's after each part, with the installed model
// after each model window and each part's clean-up, never backwards, ending
// at 1.
TEST(MidiWorker, ShareDoneMovesWithinTheRun) {
  const auto fractions_of = [](MidiWorker& worker) {
    std::vector<double> seen;
    QObject context;
    QObject::connect(&worker, &MidiWorker::fraction_changed, &context, [&seen](double f) { seen.push_back(f); });
    run_worker(worker);
    return seen;
  };
  {
    SCOPED_TRACE("a recogniser of the caller's: one step per part");
    MidiRun r({"other", "guitar"});
    MidiWorker worker(r.job());
    EXPECT_EQ(fractions_of(worker), (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
  }
  if (!fs::exists(default_model_path())) GTEST_SKIP() << "models not installed (scripts/fetch_models.sh)";
  {
    SCOPED_TRACE("the installed model: steps within each part");
    MidiRun r({"other", "vocals", "guitar"}, 12.0);
    MidiJob job = r.job();
    job.transcriber = nullptr;
    MidiWorker worker(std::move(job));
    const std::vector<double> seen = fractions_of(worker);
    ASSERT_GT(seen.size(), 4u);  // more steps than the two parts
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), 0.5);
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  }
}

}  // namespace
}  // namespace morvelin::gui
