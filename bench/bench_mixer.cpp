// Cost of one audio block: read_into(512) over six stereo stems at 44.1 kHz,
// as the player's callback asks for it. "budget_pct" is the thread CPU time
// of one call as a percentage of the 11.6 ms that a 512-frame block lasts
// (100 would use the whole real-time budget).
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <vector>

#include "core/playback/mixer.h"

namespace {

using morvelin::ChannelMajor;
using morvelin::SharedChannels;
using morvelin::StemMixer;

constexpr int RATE = 44100;
constexpr std::size_t BLOCK = 512;
constexpr std::size_t SONG_FRAMES = 30 * RATE;  // 30 s, larger than the caches

std::vector<SharedChannels> six_stems() {
  std::vector<SharedChannels> stems;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (int s = 0; s < 6; ++s) {
    auto stem = std::make_shared<ChannelMajor>(2, SONG_FRAMES);
    for (float& x : stem->data) x = dist(rng);
    stems.push_back(stem);
  }
  return stems;
}

const std::vector<SharedChannels>& stems() {
  static const std::vector<SharedChannels> s = six_stems();
  return s;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// `muted` stems are muted, the rest audible at gain 0.8.
void run_blocks(benchmark::State& state, int muted) {
  StemMixer mixer(stems(), RATE);
  for (int s = 0; s < 6; ++s) {
    mixer.set_gain(static_cast<std::size_t>(s), 0.8f);
    mixer.set_mute(static_cast<std::size_t>(s), s < muted);
  }
  mixer.reserve(BLOCK);
  std::vector<float> out(BLOCK * 2);
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    mixer.read_into(out.data(), BLOCK);
    benchmark::DoNotOptimize(out.data());
    if (mixer.position() + static_cast<std::int64_t>(BLOCK) > mixer.total_samples()) mixer.seek(0);
  }
  const double per_call = (thread_cpu_seconds() - cpu_start) / double(state.iterations());
  state.counters["budget_pct"] = 100.0 * per_call / (double(BLOCK) / RATE);
}

void BM_MixerRead512_SixAudible(benchmark::State& state) { run_blocks(state, 0); }
void BM_MixerRead512_ThreeMuted(benchmark::State& state) { run_blocks(state, 3); }
void BM_MixerRead512_AllMuted(benchmark::State& state) { run_blocks(state, 6); }

BENCHMARK(BM_MixerRead512_SixAudible);
BENCHMARK(BM_MixerRead512_ThreeMuted);
BENCHMARK(BM_MixerRead512_AllMuted);

}  // namespace

BENCHMARK_MAIN();
