// morvelin-cli separate and midi as a user runs them (the program beside this
// test in bin/, the tiny fixture network): batches, --help, argument checks,
// interrupts, and stems written while separating that equal the stems held
// in memory. The stem writer's pass over held stems is tested directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/batch.h"
#include "cli/stem_files.h"
#include "core/audio/audio_io.h"
#include "core/base/paths.h"
#include "core/separation/models.h"
#include "core/separation/separation_job.h"
#include "core/separation/separator.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using test::tiny_model;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::cli_path;
using test::CliResult;
using test::run_cli;

#define SKIP_WITHOUT_CLI() \
  if (!fs::exists(cli_path())) GTEST_SKIP() << "morvelin-cli not built"

// A song of noise-like music: two detuned tones with a little noise.
FrameMajor song(std::size_t frames, int rate, unsigned seed) {
  FrameMajor audio(frames, 2);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
    audio.at(i, 0) = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / rate)) + noise;
    audio.at(i, 1) = 0.3f * static_cast<float>(std::sin(2 * M_PI * 331.0 * i / rate)) - noise;
  }
  return audio;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> stem_files(const std::string& song, const std::string& ext) {
  std::vector<std::string> names;
  for (const char* s : SOURCES) names.push_back(song + "_" + s + "." + ext);
  std::sort(names.begin(), names.end());
  return names;
}

// What `separate` leaves in a song's folder: the stems and the record of
// what they were made from.
std::vector<std::string> separated_files(const std::string& song, const std::string& ext) {
  std::vector<std::string> names = stem_files(song, ext);
  names.push_back(cli::SOURCE_RECORD_NAME);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliSeparate, HelpForEveryCommand) {
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  for (const char* command : {"separate", "midi", "transcribe", "info", "convert", "classify", "tempo"}) {
    const CliResult r = run_cli(std::string(command) + " --help", dir);
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_EQ(r.out.rfind(std::string("usage: morvelin-cli ") + command + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "") << command;
  }
  const CliResult sep = run_cli("separate -h", dir);
  EXPECT_NE(sep.out.find("--no-repair"), std::string::npos) << sep.out;
  EXPECT_NE(sep.out.find("--force"), std::string::npos) << sep.out;
}

// Bad arguments are refused at once with exit status 2, before any folder
// is made or any song read.
TEST(CliSeparate, ArgumentsAreCheckedBeforeAnyWork) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  save_audio(dir.file("a.wav"), song(4410, 44100, 1), 44100, ExportFormat::WAV_32F);
  const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return static_cast<unsigned>(CPU_COUNT(&set));
  }();
  const std::string range = "--threads takes 1 to " + std::to_string(4 * cores);
  struct Case {
    std::string options, message;
  };
  const std::vector<Case> cases = {
      {"--threads 0", range},
      {"--threads -1", range},
      {"--threads 100000", range},
      {"--threads " + std::to_string(4 * cores + 1), range},
      {"--threads two", range},
      {"--shifts 101", "--shifts must be 0..100"},
      {"--overlap 1", "--overlap must be in [0, 1)"},
      {"--format ogg", "unknown --format 'ogg'"},
      {"--precision half", "unknown --precision 'half'"},
      {"--model '" + dir.file("none.th") + "'", "Model weight file not found: " + dir.file("none.th")},
      {"--model '" + dir.path() + "'", "is not a file"},
  };
  for (const Case& c : cases) {
    const CliResult r = run_cli(
        "separate '" + dir.file("a.wav") + "' '" + dir.file("out") + "' --model '" + tiny_model() + "' " + c.options,
        dir);
    EXPECT_EQ(r.status, 2) << c.options;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out"))) << c.options;
  }
  // An output path that is a file: refused before the song is read.
  std::ofstream(dir.file("taken")) << "x";
  const CliResult taken =
      run_cli("separate '" + dir.file("a.wav") + "' '" + dir.file("taken") + "' --model '" + tiny_model() + "'", dir);
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("exists and is not a folder"), std::string::npos) << taken.err;
  EXPECT_EQ(taken.err.find("separating"), std::string::npos) << taken.err;
  // The top of the range is accepted.
  const CliResult most = run_cli("separate '" + dir.file("a.wav") + "' '" + dir.file("out") + "' --model '" +
                                     tiny_model() + "' --shifts 0 --threads " + std::to_string(4 * cores),
                                 dir);
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_EQ(json::parse(most.out)["threads"], 4 * cores);
}

// A folder and a file: each song into its own folder, a bad file listed
// without stopping the others, songs already done skipped unless --force.
TEST(CliSeparate, BatchOfFilesAndFolders) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  fs::create_directories(dir.file("album"));
  save_audio(dir.file("album/one.wav"), song(44100, 44100, 1), 44100, ExportFormat::WAV_24);
  save_audio(dir.file("album/two.flac"), song(30000, 48000, 2), 48000, ExportFormat::FLAC_24);
  std::ofstream(dir.file("album/broken.wav")) << "not audio at all";
  std::ofstream(dir.file("album/notes.txt")) << "not a song";
  save_audio(dir.file("three.wav"), song(20000, 44100, 3), 44100, ExportFormat::WAV_24);
  const std::string out = dir.file("out");
  const std::string args = "'" + dir.file("album") + "' '" + dir.file("three.wav") + "' '" + out + "' --model '" +
                           tiny_model() + "' --shifts 0";

  const CliResult first = run_cli("separate " + args, dir);
  EXPECT_EQ(first.status, 1) << first.err;
  const json report = json::parse(first.out);
  ASSERT_EQ(report["songs"].size(), 4u) << report.dump(2);
  std::vector<std::string> statuses;
  for (const json& s : report["songs"]) statuses.push_back(s["status"]);
  // Folder entries sorted by name, then the file.
  EXPECT_EQ(report["songs"][0]["input"], dir.file("album/broken.wav"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "separated", "separated", "separated"}));
  EXPECT_EQ(report["failed"], json({dir.file("album/broken.wav")}));
  EXPECT_NE(first.err.find("failed: " + dir.file("album/broken.wav")), std::string::npos) << first.err;
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"one_stems", "three_stems", "two_stems"}));
  EXPECT_EQ(names_in(out + "/one_stems"), separated_files("one", "wav"));
  // Song shorter than the classifier's window: the check says why it did not run.
  EXPECT_EQ(report["songs"][1]["other_check"]["ran"], false);
  EXPECT_EQ(report["songs"][1]["other_check"]["skipped"], "song shorter than 10.24 s");
  EXPECT_EQ(load_audio(out + "/two_stems/two_drums.wav").sample_rate, 44100);

  const CliResult again = run_cli("separate " + args, dir);
  EXPECT_EQ(again.status, 1);
  const json again_report = json::parse(again.out);
  std::vector<std::string> second;
  for (const json& s : again_report["songs"]) second.push_back(s["status"]);
  EXPECT_EQ(second, (std::vector<std::string>{"failed", "skipped", "skipped", "skipped"}));
  EXPECT_NE(again.err.find("skipping " + dir.file("three.wav") + ": its stems exist in " + out + "/three_stems"),
            std::string::npos)
      << again.err;

  const CliResult forced = run_cli(
      "separate '" + dir.file("three.wav") + "' '" + out + "' --model '" + tiny_model() + "' --shifts 0 --force", dir);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(json::parse(forced.out)["songs"][0]["status"], "separated");
}

// The stems the command streams to its files are the stems the job holds in
// memory, value for value (32-bit float files), at 44.1 kHz and at the
// song's own rate and length.
TEST(CliSeparate, StreamedFilesEqualTheHeldStems) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const int rate = 48000;
  const FrameMajor input = song(static_cast<std::size_t>(rate * 3.3), rate, 7);
  save_audio(dir.file("s.wav"), input, rate, ExportFormat::WAV_32F);
  const LoadedAudio loaded = load_audio(dir.file("s.wav"));

  SeparationJob job;
  job.song = loaded.audio;
  job.song_rate = rate;
  job.separator = std::make_shared<Separator>(load_demucs_model(tiny_model(), std::string("cpu")));
  job.shifts = 0;
  job.threads = 1;  // results depend (within rounding) on the thread count
  job.repair_other = false;
  const SeparationResult held = run_separation(job, {}, std::atomic<bool>{false});
  ASSERT_EQ(held.end, SeparationEnd::finished) << held.error;

  for (const bool keep_rate : {false, true}) {
    SCOPED_TRACE(keep_rate ? "--keep-rate" : "44.1 kHz");
    const std::string out = dir.file(keep_rate ? "kept" : "model");
    const CliResult r =
        run_cli("separate '" + dir.file("s.wav") + "' '" + out + "' --model '" + tiny_model() +
                    "' --shifts 0 --threads 1 --format wav32f --no-repair" + (keep_rate ? " --keep-rate" : ""),
                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["songs"][0]["other_check"]["skipped"], "repair turned off");
    for (std::size_t s = 0; s < SOURCES.size(); ++s) {
      const LoadedAudio written = load_audio(out + "/s_stems/s_" + SOURCES[s] + ".wav");
      FrameMajor expected = to_frame_major(*held.stems[s]);
      if (keep_rate) expected = resample_to_original(expected, rate, input.frames);
      EXPECT_EQ(written.sample_rate, keep_rate ? rate : 44100);
      ASSERT_EQ(written.audio->frames, expected.frames);
      EXPECT_EQ(written.audio->data, expected.data) << SOURCES[s];
    }
    EXPECT_EQ(names_in(out + "/s_stems"), separated_files("s", "wav"));  // no temporary left
  }
}

// The pass over held stems once the verdict is known: "other" handed to the
// target gives exactly the repaired stems; without a verdict, the stems as
// they came.
TEST(CliSeparate, HeldStemsPassGivesTheRepairedStems) {
  test::TempDir dir;
  const std::size_t frames = 200000;
  std::vector<ChannelMajor> stems;
  for (std::size_t s = 0; s < 6; ++s) {
    ChannelMajor stem(2, frames);
    for (std::size_t i = 0; i < stem.data.size(); ++i)
      stem.data[i] = 0.001f * static_cast<float>((i * (s + 3)) % 701) - 0.3f;
    stems.push_back(stem);
  }
  for (const char* verdict : {"piano", "guitar", ""}) {
    SCOPED_TRACE(verdict);
    const std::string folder = dir.file(std::string("v_") + verdict);
    fs::create_directories(folder);
    cli::SongStemsOptions o;
    o.folder = folder;
    o.song = "x";
    o.sources.assign(SOURCES.begin(), SOURCES.end());
    o.format = ExportFormat::WAV_32F;
    o.frames = frames;
    o.output_frames = frames;
    o.hold_for_repair = true;
    {
      cli::SongStems files(o);
      for (std::size_t first = 0; first < frames; first += 70001) {
        const std::size_t n = std::min<std::size_t>(70001, frames - first);
        std::vector<ChannelMajor> block;
        for (const ChannelMajor& st : stems) {
          ChannelMajor b(2, n);
          for (std::size_t c = 0; c < 2; ++c) std::copy_n(st.channel(c) + first, n, b.channel(c));
          block.push_back(b);
        }
        files.write(block);
      }
      std::optional<std::string> target;
      if (*verdict) target = verdict;
      files.commit(target, [] { return false; });
    }
    RepairedStems expected;
    for (const ChannelMajor& st : stems) expected.stems.push_back(std::make_shared<const ChannelMajor>(st));
    if (*verdict) {
      const std::size_t t = std::string(verdict) == "piano" ? 5 : 4;
      auto merged = std::make_shared<ChannelMajor>(stems[t]);
      for (std::size_t i = 0; i < merged->data.size(); ++i) merged->data[i] += stems[2].data[i];
      expected.stems[t] = merged;
      expected.stems[2] = std::make_shared<const ChannelMajor>(2, frames);
    }
    for (std::size_t s = 0; s < 6; ++s)
      EXPECT_EQ(load_audio(folder + "/x_" + SOURCES[s] + ".wav").audio->data, to_frame_major(*expected.stems[s]).data)
          << SOURCES[s];
    EXPECT_EQ(names_in(folder), stem_files("x", "wav"));
  }
  // Dropped before commit: nothing of the song stays.
  const std::string folder = dir.file("dropped");
  fs::create_directories(folder);
  {
    cli::SongStemsOptions o;
    o.folder = folder;
    o.song = "x";
    o.sources.assign(SOURCES.begin(), SOURCES.end());
    o.frames = frames;
    o.output_frames = frames;
    o.hold_for_repair = true;
    cli::SongStems files(o);
    files.write(std::vector<ChannelMajor>(6, ChannelMajor(2, 1000)));
  }
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// Starts the program with stderr to a file; returns its pid.
pid_t spawn_cli(const std::vector<std::string>& args, const std::string& err_path, const std::string& out_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    dup2(out, 1);
    std::vector<char*> argv;
    static std::string program;
    program = cli_path();
    argv.push_back(program.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until `text` appears in the file (or the time is up).
bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int exit_status(pid_t pid) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// SIGTERM or SIGINT in the middle of a batch: the finished song stays, the
// one being separated leaves nothing (no folder, no temporary file), the
// program says what it kept and ends with 130.
TEST(CliSeparate, InterruptKeepsFinishedSongsAndRemovesTheUnfinished) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TempDir dir;
    save_audio(dir.file("a.wav"), song(44100, 44100, 1), 44100, ExportFormat::WAV_24);
    save_audio(dir.file("b.wav"), song(44100 * 120, 44100, 2), 44100, ExportFormat::WAV_24);
    const std::string out = dir.file("out");
    const pid_t pid = spawn_cli({"separate", dir.file("a.wav"), dir.file("b.wav"), out, "--model", tiny_model(),
                                 "--shifts", "0", "--threads", "1"},
                                dir.file("err"), dir.file("out.json"));
    ASSERT_TRUE(wait_for_text(dir.file("err"), "separating b [", 120)) << slurp(dir.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    EXPECT_EQ(exit_status(pid), 130) << slurp(dir.file("err"));
    const std::string err = slurp(dir.file("err"));
    EXPECT_NE(err.find("interrupted: nothing of " + dir.file("b.wav") + " was written"), std::string::npos) << err;
    EXPECT_NE(err.find("interrupted: kept the stems of 1 song(s)\n  " + dir.file("a.wav")), std::string::npos) << err;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"a_stems"});
    EXPECT_EQ(names_in(out + "/a_stems"), separated_files("a", "wav"));
    EXPECT_EQ(json::parse(slurp(dir.file("out.json")))["interrupted"], true);
  }
}

// An interrupted MIDI export writes nothing and leaves no empty folder.
TEST(CliMidi, InterruptLeavesNoFileAndNoEmptyFolder) {
  SKIP_WITHOUT_CLI();
  if (!fs::exists(join_path(installation_root(), "assets/models/basic_pitch/nmp.onnx")))
    GTEST_SKIP() << "no note model installed";
  test::TempDir dir;
  const int rate = 44100;
  const std::string stems = dir.file("song_stems");
  fs::create_directories(stems);
  for (std::size_t s = 0; s < SOURCES.size(); ++s)
    save_audio(stems + "/song_" + SOURCES[s] + ".wav", song(rate * 30, rate, static_cast<unsigned>(s + 1)), rate,
               ExportFormat::WAV_24);
  const std::string out = dir.file("midi_out");
  const pid_t pid = spawn_cli({"midi", stems, out}, dir.file("err"), dir.file("out.json"));
  ASSERT_TRUE(wait_for_text(dir.file("err"), "MIDI に変換中", 120)) << slurp(dir.file("err"));
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_status(pid), 130) << slurp(dir.file("err"));
  EXPECT_NE(slurp(dir.file("err")).find("interrupted: no MIDI file of song was written"), std::string::npos)
      << slurp(dir.file("err"));
  EXPECT_FALSE(fs::exists(out));
}

// A song's MIDI export is skipped only when the files the run would write
// are all there: after an export of the bass alone, a run over every stem
// still exports the song; a run after that has nothing to do.
TEST(CliMidi, SkipsOnlyWhenTheRunsFilesAreAllThere) {
  SKIP_WITHOUT_CLI();
  if (!fs::exists(join_path(installation_root(), "assets/models/basic_pitch/nmp.onnx")))
    GTEST_SKIP() << "no note model installed";
  test::TempDir dir;
  const std::string stems = dir.file("song_stems");
  fs::create_directories(stems);
  save_audio(stems + "/song_bass.wav", song(44100 * 3, 44100, 1), 44100, ExportFormat::WAV_24);
  save_audio(stems + "/song_piano.wav", song(44100 * 3, 44100, 2), 44100, ExportFormat::WAV_24);
  const std::string out = dir.file("midi_out");
  const auto midi = [&](const std::string& options) {
    const CliResult r = run_cli("midi '" + stems + "' '" + out + "' " + options, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out)["songs"][0]["status"].get<std::string>();
  };
  EXPECT_EQ(midi("--only bass"), "exported");
  EXPECT_EQ(midi(""), "exported");
  EXPECT_EQ(midi(""), "skipped");
  EXPECT_EQ(midi("--only piano"), "skipped");
}

// Runs the program like run_cli, with files limited to `file_limit` bytes
// (SIGXFSZ ignored: a write past the limit fails with EFBIG, as on a full
// disk).
CliResult run_cli_with_file_limit(const std::vector<std::string>& args, const test::TempDir& dir,
                                  rlim_t file_limit) {
  const std::string err = dir.file("limited.err"), out = dir.file("limited.out");
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = file_limit;
    setrlimit(RLIMIT_FSIZE, &limit);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    dup2(o, 1);
    std::vector<char*> argv;
    std::string program = cli_path();
    argv.push_back(program.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  CliResult r;
  r.status = exit_status(pid);
  r.err = slurp(err);
  r.out = slurp(out);
  return r;
}

std::vector<std::string> hidden_names_in(const std::string& dir) {
  std::vector<std::string> hidden;
  for (const std::string& name : names_in(dir))
    if (name[0] == '.' && name != cli::SOURCE_RECORD_NAME) hidden.push_back(name);
  return hidden;
}

// The disk fills while the encoder flushes its last frames (a file size
// limit just below the smallest stem): FLAC and MP3 runs must fail rather
// than report success over short files, and the earlier stems written with
// --force must stay as they were.
TEST(CliSeparate, DiskFullInTheEncodersLastFlushFailsTheSong) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  for (const char* format : {"flac24", "mp3"}) {
    SCOPED_TRACE(format);
    test::TempDir dir;
    save_audio(dir.file("s.wav"), song(44100, 44100, 5), 44100, ExportFormat::WAV_24);
    const std::string out = dir.file("out");
    const std::vector<std::string> args = {"separate", dir.file("s.wav"), out, "--model", tiny_model(), "--shifts", "0",
                                           "--threads", "1", "--no-repair", "--format", format, "--force"};
    const CliResult first = run_cli_with_file_limit(args, dir, RLIM_INFINITY);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string ext = std::string(format) == "mp3" ? "mp3" : "flac";
    std::vector<std::string> before;
    std::uintmax_t smallest = ~std::uintmax_t{0};
    for (const std::string& name : stem_files("s", ext)) {
      before.push_back(slurp(out + "/s_stems/" + name));
      smallest = std::min(smallest, fs::file_size(out + "/s_stems/" + name));
    }
    const CliResult full = run_cli_with_file_limit(args, dir, smallest - 16);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_EQ(json::parse(full.out)["songs"][0]["status"], "failed") << full.out;
    std::size_t i = 0;
    for (const std::string& name : stem_files("s", ext))
      EXPECT_TRUE(slurp(out + "/s_stems/" + name) == before[i++]) << name << " changed";
    EXPECT_EQ(hidden_names_in(out + "/s_stems"), std::vector<std::string>{});
  }
}

// A song's stems are all written or none: a name that cannot be made (a
// 245-byte song name leaves no room for "_vocals.wav") or a folder standing
// at one of the names fails the song before it is separated, and the stems
// of an earlier run stay as they were, none replaced.
TEST(CliSeparate, AllStemsOfASongOrNone) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const std::string out = dir.file("out");
  const std::string long_name(245, 's');
  save_audio(dir.file(long_name + ".wav"), song(30000, 44100, 1), 44100, ExportFormat::WAV_24);
  const CliResult too_long = run_cli("separate '" + dir.file(long_name + ".wav") + "' '" + out + "' --model '" +
                                         tiny_model() + "' --shifts 0 --threads 1",
                                     dir);
  EXPECT_EQ(too_long.status, 1) << too_long.err;
  EXPECT_NE(too_long.err.find("File name too long"), std::string::npos) << too_long.err;
  EXPECT_EQ(too_long.err.find("separating"), std::string::npos) << "separated before the names were checked";
  EXPECT_EQ(names_in(out), std::vector<std::string>{});

  fs::create_directories(dir.file("first"));
  fs::create_directories(dir.file("second"));
  save_audio(dir.file("first/t.wav"), song(30000, 44100, 2), 44100, ExportFormat::WAV_24);
  save_audio(dir.file("second/t.wav"), song(30000, 44100, 3), 44100, ExportFormat::WAV_24);
  const auto separate = [&](const std::string& input) {
    return run_cli("separate '" + input + "' '" + out + "' --model '" + tiny_model() + "' --shifts 0 --threads 1 --force",
                   dir);
  };
  ASSERT_EQ(separate(dir.file("first/t.wav")).status, 0);
  fs::remove(out + "/t_stems/t_piano.wav");
  fs::create_directory(out + "/t_stems/t_piano.wav");
  std::vector<std::string> before;
  for (const std::string& name : stem_files("t", "wav"))
    if (name != "t_piano.wav") before.push_back(slurp(out + "/t_stems/" + name));
  const CliResult blocked = separate(dir.file("second/t.wav"));
  EXPECT_EQ(blocked.status, 1) << blocked.err;
  EXPECT_NE(blocked.err.find("t_piano.wav"), std::string::npos) << blocked.err;
  std::size_t i = 0;
  for (const std::string& name : stem_files("t", "wav")) {
    if (name != "t_piano.wav") {
      EXPECT_TRUE(slurp(out + "/t_stems/" + name) == before[i++]) << name << " replaced";
    }
  }
  EXPECT_EQ(hidden_names_in(out + "/t_stems"), std::vector<std::string>{});
}

// A song is skipped only when its stems were made from the same file: a
// different song of the same name is separated again. Files a killed run
// left in the song's folder go on the next start; and --force writes
// through a stem that is a symbolic link and keeps a stem's permissions.
TEST(CliSeparate, SkipsOnlyStemsOfTheSameFileAndKeepsLinksAndModes) {
  MORVELIN_NEEDS_SHARED();
  SKIP_WITHOUT_CLI();
  test::TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directories(dir.file("first"));
  fs::create_directories(dir.file("second"));
  save_audio(dir.file("first/u.wav"), song(30000, 44100, 4), 44100, ExportFormat::WAV_24);
  save_audio(dir.file("second/u.wav"), song(36000, 44100, 5), 44100, ExportFormat::WAV_24);
  const auto separate = [&](const std::string& input, const std::string& options = "") {
    const CliResult r =
        run_cli("separate '" + input + "' '" + out + "' --model '" + tiny_model() + "' --shifts 0 " + options, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out)["songs"][0]["status"].get<std::string>();
  };
  EXPECT_EQ(separate(dir.file("first/u.wav")), "separated");
  EXPECT_EQ(separate(dir.file("first/u.wav")), "skipped");
  EXPECT_EQ(separate(dir.file("second/u.wav")), "separated");
  EXPECT_EQ(load_audio(out + "/u_stems/u_bass.wav").audio->frames, 36000u);
  EXPECT_EQ(separate(dir.file("second/u.wav")), "skipped");

  const std::string folder = out + "/u_stems";
  const auto age = [](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(3));
  };
  for (const char* left : {"/.morvelin-0badf00d.part", "/.u_piano.f32-31337"}) {
    std::ofstream(folder + left) << "left by a killed run";
    age(folder + left);
  }
  fs::create_directories(dir.file("elsewhere"));
  fs::rename(folder + "/u_drums.wav", dir.file("elsewhere/drums.wav"));
  fs::create_symlink(dir.file("elsewhere/drums.wav"), folder + "/u_drums.wav");
  fs::permissions(dir.file("elsewhere/drums.wav"), fs::perms(0600));
  fs::permissions(folder + "/u_bass.wav", fs::perms(0600));
  EXPECT_EQ(separate(dir.file("first/u.wav"), "--force"), "separated");
  EXPECT_EQ(names_in(folder), separated_files("u", "wav"));
  EXPECT_TRUE(fs::is_symlink(folder + "/u_drums.wav"));
  EXPECT_EQ(load_audio(dir.file("elsewhere/drums.wav")).audio->frames, 30000u);
  EXPECT_EQ(fs::status(dir.file("elsewhere/drums.wav")).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(folder + "/u_bass.wav").permissions() & fs::perms::mask, fs::perms(0600));
}

// The report is printed before the handlers go back to the default: a
// SIGTERM arriving then ends the process at once, and the report must not
// die with it in a buffer (stdout to a file or pipe is fully buffered).
TEST(InterruptGuard, ReportIsOutBeforeTheDefaultHandlersReturn) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    {
      cli::InterruptGuard guard;
      std::cout << "{\"songs\": []}\n";
    }
    raise(SIGTERM);
    _exit(0);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
  EXPECT_EQ(slurp(report), "{\"songs\": []}\n");
}

// An interrupt can land while a kernel runs with its stack pointer moved
// into a heap block (oneDNN's matrix kernels do): the handler's frame must
// not be written below that pointer, over whatever lies before the block.
// Here the "kernel" runs on a 2 KiB stack at the top of a larger block and
// raises SIGTERM; the rest of the block must stay untouched.
// What is measured is the handler's frame only: the first call of `raise`
// would otherwise go through the dynamic linker's lazy binding, whose
// resolver saves the whole vector register state on the calling stack (about
// 2.7 KiB with AVX-512, more than the small stack holds). raise(0) sends
// nothing (signal 0 only checks) but binds the symbol beforehand.
ucontext_t g_main_context, g_kernel_context;
void raise_interrupt_on_small_stack() { raise(SIGTERM); }

TEST(InterruptGuard, HandlerFrameStaysOffTheInterruptedStack) {
  constexpr std::size_t BELOW = 16384, STACK = 2048;
  constexpr unsigned char UNTOUCHED = 0xA5;
  std::vector<unsigned char> block(BELOW + STACK, UNTOUCHED);
  {
    cli::InterruptGuard guard;
    ASSERT_EQ(raise(0), 0);
    ASSERT_EQ(getcontext(&g_kernel_context), 0);
    g_kernel_context.uc_stack.ss_sp = block.data() + BELOW;
    g_kernel_context.uc_stack.ss_size = STACK;
    g_kernel_context.uc_link = &g_main_context;
    makecontext(&g_kernel_context, raise_interrupt_on_small_stack, 0);
    ASSERT_EQ(swapcontext(&g_main_context, &g_kernel_context), 0);
    EXPECT_TRUE(cli::interrupted());
  }
  std::size_t overwritten = 0;
  for (std::size_t i = 0; i < BELOW; ++i) overwritten += block[i] != UNTOUCHED;
  EXPECT_EQ(overwritten, 0u) << "bytes below the interrupted stack were written";
}

}  // namespace
}  // namespace morvelin
