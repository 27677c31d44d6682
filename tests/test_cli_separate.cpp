// morvelin-cli separate and midi as a user runs them (the program beside this
// test in bin/, the tiny fixture network): batches, --help, argument checks,
// interrupts, and stems written while separating that equal the stems held
// in memory. The stem writer's pass over held stems is tested directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::string tiny_model() { return test::fixture_path("demucs/htdemucs_tiny_random.th"); }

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
  EXPECT_EQ(names_in(out + "/one_stems"), stem_files("one", "wav"));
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
    EXPECT_EQ(names_in(out + "/s_stems"), stem_files("s", "wav"));  // no temporary left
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
    EXPECT_EQ(names_in(out + "/a_stems"), stem_files("a", "wav"));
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

// An interrupt can land while a kernel runs with its stack pointer moved
// into a heap block (oneDNN's matrix kernels do): the handler's frame must
// not be written below that pointer, over whatever lies before the block.
// Here the "kernel" runs on a 2 KiB stack at the top of a larger block and
// raises SIGTERM; the rest of the block must stay untouched.
ucontext_t g_main_context, g_kernel_context;
void raise_interrupt_on_small_stack() { raise(SIGTERM); }

TEST(InterruptGuard, HandlerFrameStaysOffTheInterruptedStack) {
  constexpr std::size_t BELOW = 16384, STACK = 2048;
  constexpr unsigned char UNTOUCHED = 0xA5;
  std::vector<unsigned char> block(BELOW + STACK, UNTOUCHED);
  {
    cli::InterruptGuard guard;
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
