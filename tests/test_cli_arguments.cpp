// morvelin-cli as a user runs it (the program beside this test in bin/):
// every command refuses options it does not take, with its usage and exit
// status 2 and nothing written, and accepts the ones it does in any of the
// usual spellings; what reading an input had to mend or could not decode is
// said on stderr and, for separate, in the song's report.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/audio_io.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::CliResult;
using test::run_cli;

#define SKIP_WITHOUT_CLI() \
  if (!fs::exists(test::cli_path())) GTEST_SKIP() << "morvelin-cli not built"

std::string quoted(const std::string& path) { return "'" + path + "'"; }

FrameMajor tone(std::size_t frames, int rate) {
  FrameMajor audio(frames, 2);
  for (std::size_t i = 0; i < frames; ++i) {
    audio.at(i, 0) = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / rate));
    audio.at(i, 1) = 0.3f * static_cast<float>(std::sin(2 * M_PI * 331.0 * i / rate));
  }
  return audio;
}

// Misspelt, unknown and value-less options: refused before any work with
// the command's usage; no output appears.
TEST(CliArguments, UnknownOptionsAreRefusedWithTheUsage) {
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const std::string in = dir.file("t.wav");
  save_audio(in, tone(4410, 44100), 44100, ExportFormat::WAV_24);
  fs::create_directories(dir.file("stems"));
  const std::string out = dir.file("out");  // every case would write here
  struct Case {
    std::string command, arguments, message;
  };
  const std::vector<Case> cases = {
      {"convert", quoted(in) + " " + quoted(out) + " --rat 8000", "unknown option: --rat"},
      {"convert", quoted(in) + " " + quoted(out) + " --rate", "option --rate needs a value"},
      {"convert", "--formt wav24 " + quoted(in) + " " + quoted(out), "unknown option: --formt"},
      {"separate", quoted(in) + " " + quoted(out) + " --modle x --theads 3", "unknown options: --modle, --theads"},
      {"separate", quoted(in) + " " + quoted(out) + " --keep-rate --forse", "unknown option: --forse"},
      {"midi", quoted(dir.file("stems")) + " " + quoted(out) + " --only bass --sng x", "unknown option: --sng"},
      {"transcribe", quoted(in) + " --stem vocals --rwa -o " + quoted(out), "unknown option: --rwa"},
      {"transcribe", quoted(in) + " --stem vocals -o", "option -o needs a value"},
      {"info", quoted(in) + " --rate 8000", "unknown option: --rate"},
      {"tempo", quoted(in) + " -x", "unknown option: -x"},
      {"classify", quoted(in) + " --labes l.json", "unknown option: --labes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arguments);
    const CliResult r = run_cli(c.command + " " + c.arguments, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.command + ": " + c.message + "\nusage: morvelin-cli " + c.command + " ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The options a command takes, as before: after or before the positional
// arguments, as "--rate R" or "--rate=R", the last one given winning; "--"
// ends the options.
TEST(CliArguments, KnownOptionsInEveryUsualSpelling) {
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const std::string in = dir.file("t.wav");
  save_audio(in, tone(4410, 44100), 44100, ExportFormat::WAV_24);
  struct Case {
    std::string arguments;
    int rate;
    const char* format;
  };
  const std::string out = quoted(dir.file("o.wav"));
  const std::vector<Case> cases = {
      {quoted(in) + " " + out + " --rate 8000", 8000, "WAV_24"},
      {"--rate 16000 " + quoted(in) + " " + out, 16000, "WAV_24"},
      {quoted(in) + " --rate=22050 " + out + " --format wav32f", 22050, "WAV_32F"},
      {quoted(in) + " " + out + " --rate 8000 --rate 11025", 11025, "WAV_24"},
      {quoted(in) + " " + out + " --", 44100, "WAV_24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CliResult r = run_cli("convert " + c.arguments, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_EQ(report["sample_rate"], c.rate);
    EXPECT_EQ(report["format"], c.format);
    EXPECT_EQ(load_audio(dir.file("o.wav")).sample_rate, c.rate);
  }
}

// A damaged file is read as far as it decodes, and the command says how far.
TEST(CliArguments, PartlyDecodedInputIsReportedOnStderr) {
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const std::string path = dir.file("song.flac");
  save_audio(path, tone(5 * 44100, 44100), 44100, ExportFormat::FLAC_24);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(path, std::ios::binary) << bytes;
  const LoadedAudio loaded = load_audio(path);
  ASSERT_TRUE(loaded.decoded_incompletely);

  const CliResult r = run_cli("convert " + quoted(path) + " " + quoted(dir.file("o.wav")), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, path + ": " + loaded.warnings.at(0) + "\n");
  EXPECT_EQ(json::parse(r.out)["frames"], loaded.audio->frames);
}

// separate says what reading mended, on stderr and in the song's report, and
// a float file holding 3e38 and NaN still gives finite stems.
TEST(CliArguments, SeparateReportsInputWarningsAndGivesFiniteStems) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  FrameMajor song = tone(44100, 44100);
  song.at(100, 0) = 3e38f;
  song.at(2000, 1) = -3e38f;
  song.at(3000, 0) = std::nanf("");
  const std::string in = dir.file("loud.wav");
  save_audio(in, song, 44100, ExportFormat::WAV_32F);  // float keeps every value
  const std::string out = dir.file("out");
  const CliResult r = run_cli("separate " + quoted(in) + " " + quoted(out) + " --model " +
                                  quoted(test::fixture_path("demucs/htdemucs_tiny_random.th")) +
                                  " --shifts 0 --format wav32f --no-repair",
                              dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> warnings = {"1 non-finite samples (NaN/Inf) replaced with 0",
                                             "2 out-of-range samples (beyond +-1048576) clipped"};
  EXPECT_EQ(json::parse(r.out)["songs"][0]["warnings"], json(warnings));
  for (const std::string& w : warnings) EXPECT_NE(r.err.find(in + ": " + w + "\n"), std::string::npos) << r.err;
  for (const char* stem : {"drums", "bass", "other", "vocals", "guitar", "piano"}) {
    const LoadedAudio written = load_audio(out + "/loud_stems/loud_" + stem + ".wav");
    EXPECT_EQ(written.replaced_nonfinite, 0u) << stem;
    EXPECT_EQ(written.clipped_out_of_range, 0u) << stem;
    EXPECT_EQ(written.audio->frames, 44100u);
  }
}

}  // namespace
}  // namespace morvelin
