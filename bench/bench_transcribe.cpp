// Timings of the transcription engine's heavy steps on song-sized input:
// verification on a 4-minute stem with 300 notes over 40 pitches, the
// octave-ghost removal and merging by attack on 5000 notes, and the tempo
// estimate of a 4-minute drum stem. A fixed FFT workload runs alongside as a
// yardstick, so figures can be quoted as ratios on a busy machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "core/dsp/fft.h"
#include "core/midi/tempo.h"
#include "core/notes_model/notes.h"
#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_signal.h"
#include "core/transcription/transcribe_verify.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;
constexpr double SONG_SECONDS = 240.0;
constexpr double PI = 3.14159265358979323846;

// Random notes: `count` of them over `pitches` consecutive pitches from
// `lowest`, 0.2 to 1.2 s long, spread over the song.
Notes random_notes(std::size_t count, int lowest, int pitches, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> start(0.0, SONG_SECONDS - 1.5), length(0.2, 1.2);
  std::uniform_int_distribution<int> pitch(lowest, lowest + pitches - 1), velocity(20, 127);
  Notes notes;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = start(rng);
    notes.emplace_back(s, s + length(rng), pitch(rng), velocity(rng));
  }
  return notes;
}

// A stereo stem in which every note sounds as a decaying harmonic tone.
ChannelMajor render(const Notes& notes) {
  const auto frames = static_cast<std::size_t>(SONG_SECONDS * RATE);
  std::vector<double> mono(frames, 0.0);
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 1e-3);
  for (double& v : mono) v = noise(rng);
  for (const Note& n : notes) {
    const double f0 = pitch_frequency(n.pitch());
    const auto first = static_cast<std::size_t>(n.start() * RATE);
    const auto last = std::min(frames, static_cast<std::size_t>(n.end() * RATE));
    const double amplitude = 0.05 * n.velocity() / 127.0;
    for (std::size_t i = first; i < last; ++i) {
      const double t = static_cast<double>(i - first) / RATE;
      const double decay = std::exp(-2.0 * t);
      for (int h = 1; h <= 4; ++h) mono[i] += amplitude * decay / h * std::sin(2 * PI * h * f0 * t);
    }
  }
  ChannelMajor audio(2, frames);
  for (std::size_t i = 0; i < frames; ++i) audio.channel(0)[i] = audio.channel(1)[i] = static_cast<float>(mono[i]);
  return audio;
}

const Notes& verify_notes() {
  static const Notes notes = random_notes(300, 36, 40, 1);
  return notes;
}

const ChannelMajor& verify_stem() {
  static const ChannelMajor stem = render(verify_notes());
  return stem;
}

void BM_VerifyWithAudio_4min_300notes_40pitches(benchmark::State& state) {
  const ChannelMajor& stem = verify_stem();
  for (auto _ : state) benchmark::DoNotOptimize(verify_with_audio(verify_notes(), stem, RATE));
}
BENCHMARK(BM_VerifyWithAudio_4min_300notes_40pitches)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemoveOctaveGhosts_5000(benchmark::State& state) {
  const Notes notes = random_notes(5000, 21, 88, 2);
  for (auto _ : state) benchmark::DoNotOptimize(remove_octave_ghosts(notes));
}
BENCHMARK(BM_RemoveOctaveGhosts_5000)->Unit(benchmark::kMillisecond);

void BM_MergeRepeatsByAttack_5000(benchmark::State& state) {
  // 5000 notes over 60 piano pitches: almost every pitch recurs within the
  // ring time, so the whole stem is analysed.
  const Notes notes = random_notes(5000, 36, 60, 3);
  const ChannelMajor& stem = verify_stem();
  for (auto _ : state) benchmark::DoNotOptimize(merge_repeats_by_attack(notes, stem, RATE));
}
BENCHMARK(BM_MergeRepeatsByAttack_5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EstimateGrid_4min(benchmark::State& state) {
  // Kick-like bursts at 128 BPM with some noise.
  const auto frames = static_cast<std::size_t>(SONG_SECONDS * RATE);
  ChannelMajor drums(2, frames);
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const double period = 60.0 / 128.0 * RATE;
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = std::fmod(static_cast<double>(i), period);
    const float v = static_cast<float>(phase < 2000 ? 0.8 * std::exp(-phase / 400.0) * std::sin(phase * 0.01) : 0.0);
    drums.channel(0)[i] = drums.channel(1)[i] = v + noise(rng);
  }
  for (auto _ : state) benchmark::DoNotOptimize(estimate_grid(drums, RATE));
}
BENCHMARK(BM_EstimateGrid_4min)->Unit(benchmark::kMillisecond)->Iterations(5);

// Machine-speed yardstick for quoting the figures above as ratios on a
// shared, noisy machine: 1000 real FFTs of 8192 points.
void BM_Reference_1000_RealFft8192(benchmark::State& state) {
  const auto fft = shared_real_fft(8192);
  std::vector<double> x(8192);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.001 * static_cast<double>(i * i));
  std::vector<Complex> y(fft->bins());
  for (auto _ : state) {
    for (int r = 0; r < 1000; ++r) {
      fft->forward(x.data(), y.data());
      benchmark::DoNotOptimize(y.data());
    }
  }
}
BENCHMARK(BM_Reference_1000_RealFft8192)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
