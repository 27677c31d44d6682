// morvelin-cli transcribe and midi, run as a user runs them: the program
// beside this test in bin/, its JSON on stdout, its messages on stderr and
// the MIDI files it leaves behind. Skipped when the program or the note model
// is not installed next to the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "core/audio/audio_io.h"
#include "core/midi/midi_export.h"
#include "core/base/paths.h"
#include "core/notes_model/transcriber.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string model_path() { return join_path(installation_root(), "assets/models/basic_pitch/nmp.onnx"); }

using test::cli_path;
using test::CliResult;
using test::run_cli;

#define SKIP_WITHOUT_CLI_AND_MODEL()                                                  \
  do {                                                                                \
    if (!fs::exists(cli_path())) GTEST_SKIP() << "morvelin-cli not built";          \
    if (!fs::exists(model_path())) GTEST_SKIP() << "no note model at " << model_path(); \
  } while (0)

// The notes of a Standard MIDI File: every note-on with a non-zero velocity,
// as (key, velocity), across all tracks. Enough of the format to read back
// what the exporter writes (running status, meta and sysex events skipped).
struct MidiNoteOn {
  int key, velocity;
};

std::vector<MidiNoteOn> midi_note_ons(const std::string& bytes) {
  std::vector<MidiNoteOn> notes;
  const auto u8 = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); };
  const auto be32 = [&u8](std::size_t i) {
    return (std::uint32_t(u8(i)) << 24) | (std::uint32_t(u8(i + 1)) << 16) | (std::uint32_t(u8(i + 2)) << 8) |
           std::uint32_t(u8(i + 3));
  };
  if (bytes.compare(0, 4, "MThd") != 0) throw std::runtime_error("no MThd header");
  std::size_t pos = 8 + be32(4);
  while (pos + 8 <= bytes.size()) {
    const std::size_t end = pos + 8 + be32(pos + 4);
    const bool track = bytes.compare(pos, 4, "MTrk") == 0;
    pos += 8;
    std::uint8_t status = 0;
    while (track && pos < end) {
      while (u8(pos++) & 0x80) {}  // delta time
      if (u8(pos) & 0x80) status = u8(pos++);
      if (status == 0xFF || status == 0xF0 || status == 0xF7) {
        if (status == 0xFF) ++pos;  // meta type
        std::size_t length = 0;
        std::uint8_t b;
        do {
          b = u8(pos++);
          length = (length << 7) | (b & 0x7F);
        } while (b & 0x80);
        pos += length;
        status = 0;
        continue;
      }
      const int kind = status & 0xF0;
      const int data_bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
      if (kind == 0x90 && u8(pos + 1) > 0) notes.push_back({u8(pos), u8(pos + 1)});
      pos += data_bytes;
    }
    pos = end;
  }
  return notes;
}

void write_mono(const std::string& path, const std::vector<float>& samples, int rate) {
  FrameMajor audio(samples.size(), 1);
  audio.data = samples;
  save_audio(path, audio, rate, ExportFormat::WAV_32F);
}

// --raw prints exactly what the recogniser gives in this process with its
// defaults (same order, times, pitches, velocities), and -o writes those
// notes as a MIDI file. A missing input fails with the loading message.
TEST(CliTranscribe, RawNotesAsJsonAndMidiFile) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI_AND_MODEL();
  test::TempDir dir;
  const std::string wav = test::fixture_path("basic_pitch/vocadito_10.wav");
  const std::string mid = dir.file("vocals.mid");

  const CliResult run = run_cli("transcribe '" + wav + "' --stem vocals --raw -o '" + mid + "'", dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const json out = json::parse(run.out);
  ASSERT_EQ(out.size(), 1u);
  const json& listed = out.at("notes");

  const LoadedAudio loaded = load_audio(wav);
  Transcriber transcriber(model_path());
  const Notes expected = transcriber.transcribe(to_channel_major(*loaded.audio), "vocals", loaded.sample_rate);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& n = listed[i];
    std::vector<std::string> keys;
    for (const auto& item : n.items()) keys.push_back(item.key());
    ASSERT_EQ(keys, (std::vector<std::string>{"start", "end", "pitch", "velocity"})) << i;
    EXPECT_EQ(n["start"].get<double>(), expected[i].start()) << i;
    EXPECT_EQ(n["end"].get<double>(), expected[i].end()) << i;
    EXPECT_EQ(n["pitch"].get<int>(), expected[i].pitch()) << i;
    EXPECT_EQ(n["velocity"].get<int>(), expected[i].velocity()) << i;
  }

  // The fixture's sung line: the first listed note is the reference's first
  // note event (decoder order, latest first). The reference decoded with a
  // longer minimum length, so only this note is shared for certain.
  std::ifstream csv(test::fixture_path("basic_pitch/ref_note_events.csv"));
  std::string line;
  std::getline(csv, line);  // header
  std::getline(csv, line);
  double start = 0, end = 0, amplitude = 0;
  int pitch = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d,%lf", &start, &end, &pitch, &amplitude), 4) << line;
  const double frame = 256.0 / 22050.0;
  EXPECT_EQ(listed[0]["pitch"].get<int>(), pitch);
  EXPECT_NEAR(listed[0]["start"].get<double>(), start, frame);
  EXPECT_NEAR(listed[0]["end"].get<double>(), end, frame);

  // The MIDI file carries the same notes: one note-on per note, same keys
  // as a multiset, same velocities.
  const std::string bytes = test::read_file(mid);
  ASSERT_FALSE(bytes.empty());
  std::vector<MidiNoteOn> ons = midi_note_ons(bytes);
  ASSERT_EQ(ons.size(), expected.size());
  std::vector<std::pair<int, int>> in_file, in_json;
  for (const MidiNoteOn& on : ons) in_file.emplace_back(on.key, on.velocity);
  for (const Note& n : expected) in_json.emplace_back(n.pitch(), n.velocity());
  std::sort(in_file.begin(), in_file.end());
  std::sort(in_json.begin(), in_json.end());
  EXPECT_EQ(in_file, in_json);

  const CliResult missing = run_cli("transcribe '" + dir.file("none.wav") + "' --stem vocals --raw", dir);
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Audio file not found: " + dir.file("none.wav") + "\n");
}

// A sung line is named by its pitch contour, as the MIDI export names it:
// notes held 45 to 70 cents off a semitone come out at the nearest one (the
// note posteriorgram alone named two of these four a semitone off).
TEST(CliTranscribe, SungNotesOffTheSemitoneAreNamedAtTheNearestOne) {
  SKIP_WITHOUT_CLI_AND_MODEL();
  test::TempDir dir;
  const int rate = 44100;
  struct Sung {
    double midi;  // what is sung
    int named;    // the nearest semitone
  };
  const Sung line[] = {{69.6, 70}, {64.55, 65}, {72.7, 73}, {67.45, 67}};
  std::vector<float> samples;
  for (const Sung& s : line) {
    const double f = 440.0 * std::pow(2.0, (s.midi - 69.0) / 12.0);
    const int n = static_cast<int>(0.8 * rate);
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double envelope = std::min({1.0, t / 0.02, (0.8 - t) / 0.05});
      const double phase = 2.0 * M_PI * f * t;
      samples.push_back(static_cast<float>(
          0.3 * envelope * (std::sin(phase) + 0.3 * std::sin(2.0 * phase) + 0.15 * std::sin(3.0 * phase))));
    }
    samples.insert(samples.end(), static_cast<std::size_t>(0.2 * rate), 0.0f);
  }
  const std::string wav = dir.file("sung.wav");
  write_mono(wav, samples, rate);

  const CliResult run = run_cli("transcribe '" + wav + "' --stem vocals", dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const json notes = json::parse(run.out).at("notes");
  std::vector<int> named;
  for (const json& n : notes) named.push_back(n["pitch"].get<int>());
  std::vector<int> want;
  for (const Sung& s : line) want.push_back(s.named);
  EXPECT_EQ(named, want);
}

// Six stems of a 4-second song: drums are clicks on the beat, bass is a
// steady A2, the rest are silent. Only the bass becomes a file; the silent
// candidates are listed as skipped in export order; the file goes to the
// song's own folder. A folder without the song's stems fails with its
// message and writes nothing.
TEST(CliMidi, ExportsOnlyTheSoundingStem) {
  SKIP_WITHOUT_CLI_AND_MODEL();
  test::TempDir dir;
  const int rate = 44100;
  const std::size_t frames = 4 * rate;
  std::vector<float> clicks(frames, 0.0f), tone(frames), silence(frames, 0.0f);
  for (std::size_t beat = 0; beat < frames; beat += rate / 2)
    for (std::size_t k = 0; k < 200 && beat + k < frames; ++k) clicks[beat + k] = 0.9f * (1.0f - k / 200.0f);
  for (std::size_t i = 0; i < frames; ++i)
    tone[i] = static_cast<float>(0.4 * std::sin(2.0 * 3.141592653589793 * 110.0 * i / rate));
  const std::string stems = dir.file("stems");
  fs::create_directories(stems);
  for (const char* name : {"drums", "bass", "other", "vocals", "guitar", "piano"}) {
    const std::string stem = name;
    write_mono(stems + "/song_" + stem + ".wav", stem == "drums" ? clicks : stem == "bass" ? tone : silence, rate);
  }
  // A damaged sample in a silent stem: read as 0, and said so in the report.
  std::vector<float> damaged = silence;
  damaged[1000] = std::numeric_limits<float>::quiet_NaN();
  write_mono(stems + "/song_piano.wav", damaged, rate);

  const std::string out_root = dir.file("out/midi");
  const std::string out_dir = out_root + "/song_stems";
  const CliResult run = run_cli("midi '" + stems + "' '" + out_root + "' --song song", dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  ASSERT_EQ(report["songs"].size(), 1u);
  EXPECT_EQ(report["exported"], 1);
  EXPECT_EQ(report["failed"], json::array());
  const json& summary = report["songs"][0];
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "song", "output_dir", "status", "skipped", "no_notes", "written",
                                            "exported", "tempo", "first_beat", "warnings"}));
  EXPECT_EQ(summary["first_beat"].is_null(), summary["tempo"].is_null());
  EXPECT_EQ(summary["status"], "exported");
  EXPECT_EQ(summary["output_dir"], out_dir);
  EXPECT_EQ(summary["skipped"], json({"guitar", "piano", "vocals", "other"}));
  EXPECT_EQ(summary["no_notes"], json::array());
  const std::string bass_mid = out_dir + "/song_bass.mid";
  EXPECT_EQ(summary["written"], json({bass_mid}));
  EXPECT_EQ(summary["exported"], json({"bass"}));
  EXPECT_TRUE(summary["tempo"].is_null() || summary["tempo"].get<double>() > 0.0) << summary["tempo"];
  ASSERT_EQ(summary["warnings"].size(), 1u) << summary["warnings"];
  const std::string warning = summary["warnings"][0];
  EXPECT_EQ(warning.rfind("piano: ", 0), 0u) << warning;
  EXPECT_NE(warning.find("non-finite"), std::string::npos) << warning;

  // Progress on stderr: the tempo check, then the single conversion.
  EXPECT_NE(run.err.find(std::string(TEMPO_PROGRESS_TEXT) + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(converting_progress_text("bass", 1, 1) + "\n"), std::string::npos) << run.err;

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out_dir)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  // Beside the file, the record of what the run considered (for skipping).
  EXPECT_EQ(files, (std::vector<std::string>{".morvelin-midi.json", "song_bass.mid"}));
  const std::vector<MidiNoteOn> ons = midi_note_ons(test::read_file(bass_mid));
  ASSERT_FALSE(ons.empty());
  for (const MidiNoteOn& on : ons) EXPECT_EQ(on.key, 45);  // A2 = 110 Hz

  const std::string empty = dir.file("empty");
  fs::create_directories(empty);
  const CliResult none = run_cli("midi '" + empty + "' '" + dir.file("none_out") + "' --song song", dir);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(json::parse(none.out)["failed"], json({empty}));
  EXPECT_NE(none.err.find("No stem files song_<stem>.wav in " + empty + "\n"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(dir.file("none_out")));
}

}  // namespace
}  // namespace morvelin
