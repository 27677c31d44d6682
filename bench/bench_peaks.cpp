// generate_peaks on 10 minutes of stereo audio at 44.1 kHz (goal: <= 30 ms
// median), next to a plain read of the same memory, which bounds any single
// pass over it. Run: bench_peaks --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>

#include "core/audio/peaks.h"

namespace {

const morvelin::FrameMajor& ten_minutes() {
  static const morvelin::FrameMajor audio = [] {
    morvelin::FrameMajor a(std::size_t{600} * 44100, 2);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : a.data) v = dist(rng);
    return a;
  }();
  return audio;
}

void BM_GeneratePeaks10MinStereo(benchmark::State& state) {
  const morvelin::FrameMajor& audio = ten_minutes();
  for (auto _ : state) {
    morvelin::PeakPyramid peaks = morvelin::generate_peaks(audio);
    benchmark::DoNotOptimize(peaks.levels[0].data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(audio.data.size() * sizeof(float)));
}
BENCHMARK(BM_GeneratePeaks10MinStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: sum every sample once (the memory traffic of one pass).
void BM_ReadAll10MinStereo(benchmark::State& state) {
  const morvelin::FrameMajor& audio = ten_minutes();
  for (auto _ : state) {
    float sums[8] = {};
    const float* p = audio.data.data();
    const std::size_t n = audio.data.size() / 8 * 8;
    for (std::size_t i = 0; i < n; i += 8) {
      for (int k = 0; k < 8; ++k) sums[k] += p[i + k];
    }
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(audio.data.size() * sizeof(float)));
}
BENCHMARK(BM_ReadAll10MinStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
