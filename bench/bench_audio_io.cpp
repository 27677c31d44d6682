// Reading and writing song-sized files: ten minutes of stereo at 44.1 kHz.
// Loading blocks the window by design, so its time is what a user waits
// after dropping a file. The files are made once in the system's temporary
// folder and reused by later runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "core/audio/audio_io.h"

namespace {

using namespace morvelin;
namespace fs = std::filesystem;

constexpr int RATE = 44100;
constexpr std::size_t FRAMES = static_cast<std::size_t>(RATE) * 600;

// Two tones with a slow tremolo and a little noise: something between a
// test tone and music for the encoders.
const FrameMajor& song() {
  static const FrameMajor audio = [] {
    FrameMajor a(FRAMES, 2);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t f = 0; f < FRAMES; ++f) {
      const double t = static_cast<double>(f) / RATE;
      const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
      a.at(f, 0) = static_cast<float>(0.3 * env * std::sin(2 * M_PI * 220 * t)) + noise(rng);
      a.at(f, 1) = static_cast<float>(0.3 * env * std::sin(2 * M_PI * 330 * t)) + noise(rng);
    }
    return a;
  }();
  return audio;
}

std::string cached_file(ExportFormat format) {
  const fs::path path = fs::temp_directory_path() /
                        (std::string("morvelin_bench_10min_") + export_format_name(format) + "." +
                         export_format_extension(format));
  try {
    if (fs::exists(path) && load_audio(path.string()).audio->frames == FRAMES) return path.string();
  } catch (const std::exception&) {
  }
  save_audio(path.string(), song(), RATE, format);
  return path.string();
}

void BM_LoadTenMinutes(benchmark::State& state, ExportFormat format) {
  const std::string path = cached_file(format);
  for (auto _ : state) {
    LoadedAudio loaded = load_audio(path);
    benchmark::DoNotOptimize(loaded.audio.get());
  }
}
BENCHMARK_CAPTURE(BM_LoadTenMinutes, mp3, ExportFormat::MP3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_LoadTenMinutes, flac24, ExportFormat::FLAC_24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_LoadTenMinutes, wav24, ExportFormat::WAV_24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SaveTenMinutes(benchmark::State& state, ExportFormat format) {
  const fs::path path = fs::temp_directory_path() / (std::string("morvelin_bench_save.") + export_format_extension(format));
  for (auto _ : state) save_audio(path.string(), song(), RATE, format);
  fs::remove(path);
}
BENCHMARK_CAPTURE(BM_SaveTenMinutes, mp3, ExportFormat::MP3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SaveTenMinutes, flac24, ExportFormat::FLAC_24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SaveTenMinutes, wav24, ExportFormat::WAV_24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
