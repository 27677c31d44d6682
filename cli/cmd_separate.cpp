// morvelin-cli separate: splits a song into the network's stems, the same
// way as the window (read, resample to 44.1 kHz, Separator), and writes one
// file per stem. Progress goes to stderr, a JSON summary to stdout; Ctrl-C
// cancels at the next segment and writes nothing.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "core/audio/audio_io.h"
#include "core/separation/models.h"
#include "core/separation/separator.h"

namespace morvelin::cli {
namespace {

using json = nlohmann::ordered_json;

// The separator a Ctrl-C should cancel; set only while one runs.
std::atomic<Separator*> g_running{nullptr};

void on_interrupt(int) {
  // cancel() only stores to a lock-free atomic flag: safe in a handler.
  if (Separator* s = g_running.load()) s->cancel();
}

ExportFormat parse_format(const std::string& name) {
  if (name == "wav24") return ExportFormat::WAV_24;
  if (name == "wav32f") return ExportFormat::WAV_32F;
  if (name == "flac24") return ExportFormat::FLAC_24;
  if (name == "mp3") return ExportFormat::MP3;
  throw std::invalid_argument("unknown --format '" + name + "' (wav24, wav32f, flac24 or mp3)");
}

std::optional<std::string> parse_device(const std::string& name) {
  if (name == "auto") return std::nullopt;
  if (name == "cpu" || name == "cuda") return name;
  throw std::invalid_argument("unknown --device '" + name + "' (auto, cpu or cuda)");
}

double peak_memory_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

class ProgressBar {
 public:
  void show(double fraction) {
    const int width = 40;
    const int filled = static_cast<int>(fraction * width);
    const int percent = static_cast<int>(fraction * 100.0);
    if (percent == last_) return;
    last_ = percent;
    std::fprintf(stderr, "\rseparating [%s%s] %3d%%", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), percent);
    std::fflush(stderr);
  }
  void finish() {
    if (last_ >= 0) std::fprintf(stderr, "\n");
  }

 private:
  int last_ = -1;
};

int run_separate(const std::vector<std::string>& argv) {
  const Args args(argv, {"--keep-rate"});
  if (args.positional().size() != 2)
    throw std::invalid_argument(
        "usage: separate INPUT OUT_DIR [--model PATH] [--device auto|cpu|cuda] [--shifts N] [--overlap F] "
        "[--format wav24|wav32f|flac24|mp3] [--keep-rate] [--threads N]");
  const std::string input = args.positional()[0];
  const std::string out_dir = args.positional()[1];
  const std::optional<std::string> device = parse_device(args.get("--device", "auto"));
  const long shifts = args.get_int("--shifts", 1);
  const double overlap = args.get_double("--overlap", 0.25);
  const ExportFormat format = parse_format(args.get("--format", "wav24"));
  const bool keep_rate = args.has("--keep-rate");
  if (shifts < 0 || shifts > 100) throw std::invalid_argument("--shifts must be 0..100");
  if (!(overlap >= 0.0 && overlap < 1.0)) throw std::invalid_argument("--overlap must be in [0, 1)");
  set_compute_threads(static_cast<int>(args.get_int("--threads", 0)));

  // Read and bring to the working rate; only the channel-major copy is kept.
  ChannelMajor mix;
  int source_rate = 0;
  std::size_t source_frames = 0;
  {
    const LoadedAudio loaded = load_audio(input);
    source_rate = loaded.sample_rate;
    source_frames = loaded.audio->frames;
    mix = to_channel_major(*resample_to_44100(loaded.audio, loaded.sample_rate));
  }

  const auto t_load = std::chrono::steady_clock::now();
  Separator separator(args.has("--model") ? load_demucs_model(args.get("--model"), device)
                                          : load_demucs_model(std::nullopt, device));
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_load).count();
  const std::vector<std::string> sources = separator.model()->sources();

  ProgressBar bar;
  g_running.store(&separator);
  const auto previous = std::signal(SIGINT, on_interrupt);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ChannelMajor> stems;
  try {
    stems = separator.separate(mix, static_cast<int>(shifts), overlap, [&](double p) { bar.show(p); });
  } catch (const SeparationCancelled& e) {
    std::signal(SIGINT, previous);
    g_running.store(nullptr);
    bar.finish();
    std::cerr << e.what() << "\n";
    return 130;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::signal(SIGINT, previous);
  g_running.store(nullptr);
  bar.finish();
  const double audio_seconds = static_cast<double>(mix.frames) / MODEL_SAMPLERATE;
  mix = ChannelMajor();

  std::filesystem::create_directories(out_dir);
  const std::string song = std::filesystem::path(input).stem().string();
  json outputs = json::array();
  for (std::size_t k = 0; k < stems.size(); ++k) {
    const std::string path =
        (std::filesystem::path(out_dir) / (song + "_" + sources.at(k) + "." + export_format_extension(format))).string();
    FrameMajor frames = to_frame_major(stems[k]);
    stems[k] = ChannelMajor();
    if (keep_rate) {
      save_audio(path, resample_to_original(frames, source_rate, source_frames), source_rate, format);
    } else {
      save_audio(path, frames, MODEL_SAMPLERATE, format);
    }
    outputs.push_back(path);
  }

  const json report = {
      {"input", input},
      {"outputs", outputs},
      {"device", separator.model()->device},
      {"audio_seconds", audio_seconds},
      {"load_seconds", load_seconds},
      {"seconds", seconds},
      {"realtime_factor", audio_seconds > 0 ? seconds / audio_seconds : 0.0},
      {"threads", compute_threads()},
      {"peak_memory_mb", peak_memory_mb()},
  };
  std::cout << report.dump(2) << "\n";
  return 0;
}

}  // namespace

MORVELIN_COMMAND("separate",
                 "separate INPUT OUT_DIR [--model PATH] [--device auto|cpu|cuda] [--shifts N] [--overlap F] "
                 "[--format wav24|wav32f|flac24|mp3] [--keep-rate] [--threads N]",
                 "Splits INPUT into the network's stems and writes OUT_DIR/<song>_<stem>.<ext> (44.1 kHz, or the "
                 "source rate and length with --keep-rate).",
                 run_separate);

}  // namespace morvelin::cli
