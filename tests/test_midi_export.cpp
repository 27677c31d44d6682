#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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

#include "core/midi/midi_export.h"
#include "core/transcription/transcribe_stem.h"
#include "tests/test_support.h"
#include "tests/notes_test_util.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int RATE = 44100;
constexpr double SECONDS = 3.0;

// Stands in for the note-recognition model: scripted raw notes per stem.
using test::ScriptedRecognizer;

const std::map<std::string, int> PITCH = {{"bass", 45}, {"guitar", 52}, {"piano", 60}, {"vocals", 57}, {"other", 67}};

// A stereo tone at a MIDI pitch, or silence.
SharedChannels stem_audio(int pitch, double amplitude, double seconds) {
  auto audio = std::make_shared<ChannelMajor>(2, static_cast<std::size_t>(seconds * RATE));
  const double freq = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < audio->frames; ++i)
      audio->channel(c)[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / RATE));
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

Notes raw_notes(const std::string& stem, int velocity = 100) {
  const int p = PITCH.at(stem);
  return {Note(0.52, 1.1, p, velocity), Note(1.23, 1.9, p, velocity), Note(2.04, 2.7, p, velocity)};
}

// Six stems in separation order; the names in `silent` are all zeros.
struct ExportRun {
  test::TempDir dir;
  ScriptedRecognizer recognizer;
  MidiExportJob job;
  Strings progress;
  std::atomic<bool> cancel{false};

  explicit ExportRun(const Strings& silent = {}, double seconds = SECONDS) {
    job.stems.emplace_back("drums", clicks(seconds));
    for (const char* name : {"bass", "other", "vocals", "guitar", "piano"}) {
      const bool quiet = std::find(silent.begin(), silent.end(), name) != silent.end();
      job.stems.emplace_back(name, stem_audio(PITCH.at(name), quiet ? 0.0 : 0.2, seconds));
      recognizer.script[name] = raw_notes(name);
    }
    job.output_dir = dir.file("out/midi");
    job.song_name = "intro";
    job.sample_rate = RATE;
    job.recognizer = &recognizer;
    job.drums = job.stems[0].second;
    job.estimate_tempo = [](const ChannelMajor&, double) { return Grid(100.0, 0.0, 0.9); };
  }

  MidiExportResult run() {
    return export_midi(job, [this](const std::string& text) { progress.push_back(text); }, cancel);
  }
  std::string file(const std::string& stem) const { return job.output_dir + "/intro_" + stem + ".mid"; }
  Strings files_on_disk() const {
    Strings names;
    if (!fs::exists(job.output_dir)) return names;
    for (const auto& entry : fs::directory_iterator(job.output_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

using test::midi_tempo_us;

TEST(MidiExport, ProgressTextsAndTempoAcceptance) {
  EXPECT_EQ(converting_progress_text("bass", 1, 3), "MIDI に変換中... BASS (1/3)");
  EXPECT_STREQ(TEMPO_PROGRESS_TEXT, "テンポを調べています...");
  EXPECT_EQ(accepted_tempo(Grid(100.0, 0.0, 0.15)), 100.0);
  EXPECT_EQ(accepted_tempo(Grid(100.0, 0.0, std::nextafter(0.15, 0.0))), std::nullopt);
}

TEST(MidiExport, AllFiveStemsAreWrittenInTranscriptionOrder) {
  ExportRun s;
  std::vector<ChannelMajor> before;
  for (const auto& stem : s.job.stems) before.push_back(*stem.second);
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
  const Strings order = {"bass", "guitar", "piano", "vocals", "other"};
  EXPECT_EQ(s.recognizer.calls, order);
  EXPECT_EQ(r.exported, order);
  ASSERT_EQ(r.written.size(), 5u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(r.written[i], s.file(order[i]));
  EXPECT_EQ(s.files_on_disk(), (Strings{"intro_bass.mid", "intro_guitar.mid", "intro_other.mid", "intro_piano.mid",
                                        "intro_vocals.mid"}));
  EXPECT_EQ(r.text, s.job.output_dir);  // several files: the folder
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(r.no_notes.empty());
  EXPECT_EQ(r.tempo, 100.0);
  EXPECT_EQ(midi_tempo_us(r.written[0]), 600000);
  EXPECT_EQ(s.progress.front(), TEMPO_PROGRESS_TEXT);
  // The mix is the export's own array: the stems are left as they were.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(s.job.stems[i].second->data, before[i].data);
}

TEST(MidiExport, OnlyDrumsLeavesNothingToDo) {
  ExportRun s;
  s.job.only = Strings{"drums"};
  const MidiExportResult r = s.run();
  EXPECT_EQ(r.end, MidiExportEnd::finished);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.skipped.empty() && r.no_notes.empty() && r.written.empty() && r.exported.empty());
  EXPECT_TRUE(s.recognizer.calls.empty());
  EXPECT_TRUE(s.files_on_disk().empty());
}

TEST(MidiExport, SilentCandidatesAreSkippedAndNotCounted) {
  {
    ExportRun s({"bass", "other", "vocals", "guitar", "piano"});
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::finished);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.skipped, (Strings{"bass", "guitar", "piano", "vocals", "other"}));
    EXPECT_TRUE(r.written.empty());
    EXPECT_TRUE(s.recognizer.calls.empty());
  }
  {
    ExportRun s({"guitar", "other"});
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.skipped, (Strings{"guitar", "other"}));
    EXPECT_EQ(s.progress, (Strings{TEMPO_PROGRESS_TEXT, "MIDI に変換中... BASS (1/3)", "MIDI に変換中... PIANO (2/3)",
                                   "MIDI に変換中... VOCALS (3/3)"}));
    EXPECT_EQ(r.exported, (Strings{"bass", "piano", "vocals"}));
  }
}

TEST(MidiExport, TempoIsUsedFromConfidence015) {
  struct Case { double confidence; bool accepted; };
  const Case cases[] = {{0.15, true}, {std::nextafter(0.15, 0.0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence);
    ExportRun s;
    s.job.only = Strings{"guitar"};
    // Beats at 0.5 + k 0.6 s: the notes at 0.52 and 1.23 s fit sixteenths.
    s.job.estimate_tempo = [&c](const ChannelMajor&, double) { return Grid(100.0, 0.5, c.confidence); };
    const MidiExportResult r = s.run();
    ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_EQ(midi_tempo_us(r.written[0]), c.accepted ? 600000 : 500000);

    // The notes are the stem pipeline's, quantised only with an accepted tempo.
    const ChannelMajor& guitar = *s.job.stems[4].second;
    ChannelMajor mix = *s.job.stems[0].second;
    for (std::size_t i = 1; i < s.job.stems.size(); ++i)
      for (std::size_t k = 0; k < mix.data.size(); ++k) mix.data[k] += s.job.stems[i].second->data[k];
    StemPipelineOptions options;
    options.mix = &mix;
    if (c.accepted) {
      options.bpm = 100.0;
      options.grid_offset = 0.5;  // the grid's first beat, shared by every stem
    }
    EXPECT_EQ(r.first_beat, options.grid_offset);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].second, transcribe_stem(guitar, "guitar", RATE, raw_notes("guitar"), options));
    StemPipelineOptions plain;
    plain.mix = &mix;
    const Notes unquantised = transcribe_stem(guitar, "guitar", RATE, raw_notes("guitar"), plain);
    EXPECT_EQ(r.notes[0].second == unquantised, !c.accepted);
  }
}

TEST(MidiExport, WithoutDrumsThereIsNoTempoStep) {
  ExportRun s;
  s.job.drums = nullptr;
  s.job.only = Strings{"piano"};
  bool estimated = false;
  s.job.estimate_tempo = [&estimated](const ChannelMajor&, double) {
    estimated = true;
    return Grid(100.0, 0.0, 1.0);
  };
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
  EXPECT_FALSE(estimated);
  EXPECT_EQ(r.tempo, std::nullopt);
  EXPECT_EQ(s.progress, (Strings{"MIDI に変換中... PIANO (1/1)"}));
  ASSERT_EQ(r.written.size(), 1u);
  EXPECT_EQ(r.text, r.written[0]);  // one file: its path
  EXPECT_EQ(midi_tempo_us(r.written[0]), 500000);
}

TEST(MidiExport, DrumStemGivesTheTempoWhenNoEstimatorIsHandedIn) {
  ExportRun s({}, 5.0);  // long enough for the estimator
  s.job.estimate_tempo = nullptr;
  s.job.only = Strings{"bass"};
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
  // The drum stand-in's tempo, found between whole envelope lags.
  ASSERT_TRUE(r.tempo.has_value());
  EXPECT_NEAR(*r.tempo, 120.0, 0.12);
  ASSERT_EQ(r.written.size(), 1u);
  EXPECT_NEAR(midi_tempo_us(r.written[0]), 500000, 500);
}

TEST(MidiExport, MergedOtherIsNeitherTranscribedNorSkipped) {
  for (const bool silent_other : {false, true}) {
    ExportRun s(silent_other ? Strings{"other"} : Strings{});
    s.job.merged_other_into = "piano";
    s.job.only = Strings{"other", "piano"};
    const MidiExportResult r = s.run();
    ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
    EXPECT_EQ(s.recognizer.calls, (Strings{"piano"}));
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_EQ(r.exported, (Strings{"piano"}));
  }
}

TEST(MidiExport, StemWithoutNotesIsListedAndNotWritten) {
  ExportRun s;
  s.recognizer.script["piano"] = raw_notes("piano", 5);  // too quiet for the clean-up chain
  s.recognizer.script["other"] = {};
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
  EXPECT_EQ(r.no_notes, (Strings{"piano", "other"}));
  EXPECT_EQ(r.exported, (Strings{"bass", "guitar", "vocals"}));
  EXPECT_FALSE(fs::exists(s.file("piano")));
  EXPECT_FALSE(fs::exists(s.file("other")));
}

TEST(MidiExport, CancelBeforeTheFirstStemWritesNothing) {
  ExportRun s({"guitar"});
  s.cancel = true;
  const MidiExportResult r = s.run();
  EXPECT_EQ(r.end, MidiExportEnd::cancelled);
  EXPECT_EQ(r.skipped, (Strings{"guitar"}));
  EXPECT_TRUE(s.recognizer.calls.empty());
  EXPECT_TRUE(r.written.empty());
  EXPECT_TRUE(s.files_on_disk().empty());
  for (const std::string& text : s.progress) EXPECT_EQ(text.find("MIDI に変換中"), std::string::npos) << text;
}

TEST(MidiExport, CancelDuringTheStemsWritesNothing) {
  struct Case { std::string cancel_at; std::size_t calls; };
  // Cancelled while the second stem runs: ends before the third. Cancelled
  // during the last stem: caught after it, still before any writing.
  const Case cases[] = {{"guitar", 2}, {"other", 5}};
  for (const Case& c : cases) {
    ExportRun s;
    s.recognizer.on_call = [&s, &c](const std::string& stem) {
      if (stem == c.cancel_at) s.cancel = true;
    };
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::cancelled) << c.cancel_at;
    EXPECT_EQ(s.recognizer.calls.size(), c.calls) << c.cancel_at;
    EXPECT_TRUE(r.written.empty()) << c.cancel_at;
    EXPECT_TRUE(s.files_on_disk().empty()) << c.cancel_at;
  }
}

TEST(MidiExport, FailuresEndTheRunWithTheirMessage) {
  {
    ExportRun s;
    std::ofstream(s.dir.file("blocker")) << "a file where the folder should go";
    s.job.output_dir = s.dir.file("blocker/midi");
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::failed);
    EXPECT_FALSE(r.text.empty());
    EXPECT_TRUE(s.recognizer.calls.empty());
  }
  {
    ExportRun s({"guitar"});
    s.recognizer.on_call = [](const std::string& stem) {
      if (stem == "piano") throw std::runtime_error("model exploded");
    };
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::failed);
    EXPECT_EQ(r.text, "model exploded");
    EXPECT_EQ(r.skipped, (Strings{"guitar"}));  // kept as it was
    EXPECT_TRUE(s.files_on_disk().empty());
  }
  {
    ExportRun s;
    s.job.stems.emplace_back("extra", std::make_shared<ChannelMajor>(2, 10));
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::failed);
    EXPECT_NE(r.text.find("extra"), std::string::npos) << r.text;
  }
}

// A song's files take their names together: when one cannot (here a folder
// stands at the piano file's name; the bass and guitar files come before
// it), the files of the earlier run stay as they were and no new one is
// left beside them.
TEST(MidiExport, FilesWrittenBeforeAFailureStayAndTheRestAreUntouched) {
  ExportRun s;
  fs::create_directories(s.job.output_dir);
  for (const char* stem : {"bass", "guitar", "vocals", "other"}) std::ofstream(s.file(stem)) << "earlier " << stem;
  fs::create_directory(s.file("piano"));
  std::ofstream(s.file("piano") + "/keep") << "x";
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::failed);
  EXPECT_NE(r.text.find("intro_piano.mid"), std::string::npos) << r.text;
  // Bass and guitar come before piano: they are written, complete.
  EXPECT_EQ(r.written, (Strings{s.file("bass"), s.file("guitar")}));
  EXPECT_EQ(r.exported, (Strings{"bass", "guitar"}));
  for (const char* stem : {"bass", "guitar"}) EXPECT_EQ(test::read_file(s.file(stem)).rfind("MThd", 0), 0u) << stem;
  for (const char* stem : {"vocals", "other"})
    EXPECT_EQ(test::read_file(s.file(stem)), std::string("earlier ") + stem) << stem;
  EXPECT_EQ(s.files_on_disk(), (Strings{"intro_bass.mid", "intro_guitar.mid", "intro_other.mid", "intro_piano.mid",
                                        "intro_vocals.mid"}));
}

// The whole road with the real model: a tone in the piano stem becomes a file.
TEST(MidiExport, RealRecognizerWritesThePianoPart) {
  MORVELIN_NEEDS_SHARED();
  Transcriber transcriber(test::shared_dir() + "/models/basic_pitch/nmp.onnx");
  ExportRun s({"bass", "other", "vocals", "guitar"});
  s.job.recognizer = &transcriber;
  s.job.drums = nullptr;
  const MidiExportResult r = s.run();
  ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
  EXPECT_EQ(r.skipped, (Strings{"bass", "guitar", "vocals", "other"}));
  EXPECT_EQ(r.exported, (Strings{"piano"}));
  ASSERT_EQ(r.notes.size(), 1u);
  bool middle_c = false;
  for (const Note& n : r.notes[0].second) middle_c = middle_c || n.pitch() == 60;
  EXPECT_TRUE(middle_c);
}

// A melody that changes pitch every 1.5 s, several model windows long.
SharedChannels melody(int pitch, double seconds) {
  auto audio = std::make_shared<ChannelMajor>(2, static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < audio->frames; ++i) {
    const int step = static_cast<int>(static_cast<double>(i) / (1.5 * RATE));
    const double freq = 440.0 * std::pow(2.0, (pitch + (step * 5) % 12 - 69) / 12.0);
    const float v = static_cast<float>(0.2 * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / RATE));
    audio->channel(0)[i] = v;
    audio->channel(1)[i] = v;
  }
  return audio;
}

// The run's threads share the model windows of every stem; each stem gets
// the notes the same model gives it on one thread, the progress is the same,
// and a cancel or a model that cannot load while they run writes nothing.
TEST(MidiExport, SharedWindowsGiveTheNotesOfOneThread) {
  MORVELIN_NEEDS_SHARED();
  const std::string model = test::shared_dir() + "/models/basic_pitch/nmp.onnx";
  Transcriber transcriber(model);
  const auto song = [](ExportRun& s) {
    for (auto& [name, audio] : s.job.stems)
      if (name != "drums") audio = melody(PITCH.at(name), 9.0);
    s.job.stems[0].second = clicks(9.0);
    s.job.drums = s.job.stems[0].second;
  };
  ExportRun alone({}, 9.0);
  song(alone);
  alone.job.recognizer = &transcriber;  // one stem after another on this thread
  const MidiExportResult one = alone.run();
  ASSERT_EQ(one.end, MidiExportEnd::finished) << one.text;

  ExportRun shared({}, 9.0);
  song(shared);
  shared.job.recognizer = nullptr;
  shared.job.transcriber = &transcriber;
  const MidiExportResult both = shared.run();
  ASSERT_EQ(both.end, MidiExportEnd::finished) << both.text;
  EXPECT_EQ(both.exported, (Strings{"bass", "guitar", "piano", "vocals", "other"}));
  EXPECT_EQ(both.notes, one.notes);
  EXPECT_EQ(shared.progress, alone.progress);
  for (const auto& [name, notes] : both.notes) EXPECT_GE(notes.size(), 3u) << name;

  {
    ExportRun s({}, 9.0);
    song(s);
    s.job.recognizer = nullptr;
    s.job.transcriber = &transcriber;
    const MidiExportResult r =
        export_midi(s.job, [&s](const std::string& text) {
          if (text.find("(3/5)") != std::string::npos) s.cancel = true;
        }, s.cancel);
    EXPECT_EQ(r.end, MidiExportEnd::cancelled);
    EXPECT_TRUE(s.files_on_disk().empty());
  }
  {
    ExportRun s({}, 9.0);
    song(s);
    Transcriber missing(s.dir.file("none/nmp.onnx"));
    s.job.recognizer = nullptr;
    s.job.transcriber = &missing;
    const MidiExportResult r = s.run();
    EXPECT_EQ(r.end, MidiExportEnd::failed);
    EXPECT_NE(r.text.find("nmp.onnx"), std::string::npos) << r.text;
    EXPECT_TRUE(s.files_on_disk().empty());
  }
}

// Stems read when their turn comes (the reader hands out copies, as a file
// reader would) give the files held stems give, on one thread and with the
// threads sharing the model windows, and the export never holds more than a
// few of them at once.
TEST(MidiExport, StemsReadWhenTheirTurnComesGiveTheSameFiles) {
  MORVELIN_NEEDS_SHARED();
  Transcriber transcriber(test::shared_dir() + "/models/basic_pitch/nmp.onnx");
  for (const bool shared_windows : {false, true}) {
    SCOPED_TRACE(shared_windows ? "shared windows" : "one stem after another");
    const auto song = [&](ExportRun& s) {
      for (auto& [name, audio] : s.job.stems)
        if (name != "drums") audio = melody(PITCH.at(name), 6.0);
      s.job.stems[0].second = clicks(6.0);
      s.job.drums = s.job.stems[0].second;
      if (shared_windows) {
        s.job.recognizer = nullptr;
        s.job.transcriber = &transcriber;
      } else {
        s.job.recognizer = &transcriber;
      }
    };
    ExportRun held({}, 6.0);
    song(held);
    const MidiExportResult expected = held.run();
    ASSERT_EQ(expected.end, MidiExportEnd::finished) << expected.text;

    ExportRun read({}, 6.0);
    song(read);
    std::map<std::string, SharedChannels> files;
    for (auto& [name, audio] : read.job.stems) files[name] = std::exchange(audio, nullptr);
    read.job.drums = nullptr;
    std::vector<std::weak_ptr<const ChannelMajor>> handed_out;
    std::map<std::string, int> reads;
    std::size_t most_alive = 0;
    read.job.read_stem = [&](const std::string& name) {
      ++reads[name];
      auto copy = std::make_shared<const ChannelMajor>(*files.at(name));
      handed_out.push_back(copy);
      const auto alive = static_cast<std::size_t>(std::count_if(
          handed_out.begin(), handed_out.end(), [](const auto& stem) { return !stem.expired(); }));
      most_alive = std::max(most_alive, alive);
      return copy;
    };
    const MidiExportResult r = read.run();
    ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
    EXPECT_EQ(r.tempo, expected.tempo);
    EXPECT_EQ(r.exported, expected.exported);
    EXPECT_EQ(r.notes, expected.notes);
    for (const std::string& stem : r.exported)
      EXPECT_TRUE(test::read_file(read.file(stem)) == test::read_file(held.file(stem))) << stem;
    EXPECT_LE(most_alive, 3u);
    // Each stem is read for the sum (which takes its levels for the silence
    // test too) and once more for its turn; the drums for the sum and the
    // tempo.
    for (const auto& [name, count] : reads) EXPECT_EQ(count, 2) << name;
    EXPECT_EQ(reads.size(), 6u);
  }
}

// Without a recogniser handed in, the run loads the installed model; when it
// is missing, the runtime's message ends the run.
TEST(MidiExport, WithoutARecognizerTheInstalledModelIsUsed) {
  ExportRun s({"bass", "other", "vocals", "guitar"});
  s.job.recognizer = nullptr;
  const MidiExportResult r = s.run();
  if (fs::exists(default_model_path())) {
    ASSERT_EQ(r.end, MidiExportEnd::finished) << r.text;
    EXPECT_EQ(r.exported, (Strings{"piano"}));
  } else {
    EXPECT_EQ(r.end, MidiExportEnd::failed);
    EXPECT_NE(r.text.find("nmp.onnx"), std::string::npos) << r.text;
    EXPECT_TRUE(s.files_on_disk().empty());
  }
}

}  // namespace
}  // namespace morvelin
