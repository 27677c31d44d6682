// The resampler on song-sized input: ten minutes of stereo, one and two
// threads, kernels built inside every call as in the program. Compare with
// bench/resample_torchaudio.py in the same run (it can run this program too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>

#include "core/audio/audio_io.h"
#include "core/audio/resample.h"

namespace {

using namespace morvelin;

constexpr int SECONDS = 600;

const ChannelMajor& noise(int rate) {
  static std::map<int, ChannelMajor> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return it->second;
  ChannelMajor audio(2, static_cast<std::size_t>(rate) * SECONDS);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  for (float& v : audio.data) v = uniform(rng);
  return cache.emplace(rate, std::move(audio)).first->second;
}

// Arguments: from rate, to rate, threads.
void BM_ResampleTenMinutesStereo(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  const int to = static_cast<int>(state.range(1));
  const unsigned threads = static_cast<unsigned>(state.range(2));
  const ChannelMajor& input = noise(from);
  for (auto _ : state) {
    ChannelMajor out = resample_channels(input, from, to, threads);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResampleTenMinutesStereo)
    ->ArgNames({"from", "to", "threads"})
    ->Args({48000, 44100, 1})
    ->Args({48000, 44100, 2})
    ->Args({44100, 48000, 2})
    ->Args({44100, 22050, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// What the window does before a separation: frame-major in and out.
void BM_ResampleTo44100FrameMajor(benchmark::State& state) {
  const ChannelMajor& planar = noise(48000);
  const auto input = std::make_shared<const FrameMajor>(to_frame_major(planar));
  for (auto _ : state) {
    SharedFrames out = resample_to_44100(input, 48000);
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_ResampleTo44100FrameMajor)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
