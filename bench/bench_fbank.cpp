// Cost of the classifier's front end: the Kaldi filter-bank and the model
// input for the most audio one stem is scored on (six windows, 61.44 s at
// 16 kHz; goal <= 50 ms), and for reference the whole scoring of that audio
// with the stand-in model (whose own run is negligible, so this is features +
// ONNX Runtime overhead) and of the same length of 44.1 kHz stereo (adds the
// libsoxr conversion). BM_FftOnly is the reference in the same run: the
// 512-point real FFTs those six windows need (6 x 1022), the bulk of the cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/dsp/fbank.h"
#include "core/dsp/fft.h"
#include "core/classify/instrument_id.h"

namespace morvelin {
namespace {

using instrument_internal::WINDOW;

std::vector<float> test_signal(std::size_t n, int sr) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / sr;
    x[i] = float(0.4 * std::sin(2.0 * M_PI * 440.0 * t) + 0.2 * std::sin(2.0 * M_PI * (200.0 + 50.0 * t) * t)) +
           noise(rng);
  }
  return x;
}

const InstrumentClassifier& stand_in() {
  static const InstrumentClassifier c(std::string(MORVELIN_SHARED_DIR) + "/fixtures/ast/ast_stand_in.onnx",
                                      std::string(MORVELIN_SHARED_DIR) + "/models/ast/ast_audioset_labels.json");
  return c;
}

void BM_FbankSixWindows(benchmark::State& state) {
  const std::vector<float> x = test_signal(MAX_WINDOWS * WINDOW, 16000);
  const KaldiFbank fbank;
  std::vector<float> out(fbank.num_frames(WINDOW) * fbank.num_bins());
  for (auto _ : state) {
    for (std::size_t w = 0; w < MAX_WINDOWS; ++w) fbank.compute(x.data() + w * WINDOW, WINDOW, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FbankSixWindows)->Unit(benchmark::kMillisecond);

void BM_FftOnly(benchmark::State& state) {
  const std::vector<float> x = test_signal(512, 16000);
  const std::vector<double> frame(x.begin(), x.end());
  const auto fft = shared_real_fft(512);
  std::vector<Complex> spectrum(fft->bins());
  const std::size_t frames = MAX_WINDOWS * KaldiFbank().num_frames(WINDOW);
  for (auto _ : state) {
    for (std::size_t f = 0; f < frames; ++f) fft->forward(frame.data(), spectrum.data());
    benchmark::DoNotOptimize(spectrum.data());
  }
}
BENCHMARK(BM_FftOnly)->Unit(benchmark::kMillisecond);

void BM_FeaturesSixWindows(benchmark::State& state) {
  const std::vector<float> x = test_signal(MAX_WINDOWS * WINDOW, 16000);
  const InstrumentClassifier& c = stand_in();
  for (auto _ : state)
    for (std::size_t w = 0; w < MAX_WINDOWS; ++w) benchmark::DoNotOptimize(c.features(x.data() + w * WINDOW));
}
BENCHMARK(BM_FeaturesSixWindows)->Unit(benchmark::kMillisecond);

void BM_ScoreSixWindowsStandIn16k(benchmark::State& state) {
  const std::vector<float> x = test_signal(MAX_WINDOWS * WINDOW, 16000);
  const InstrumentClassifier& c = stand_in();
  for (auto _ : state) benchmark::DoNotOptimize(c.scores(x, 16000));
}
BENCHMARK(BM_ScoreSixWindowsStandIn16k)->Unit(benchmark::kMillisecond);

void BM_ScoreSixWindowsStandInStereo44k(benchmark::State& state) {
  const std::size_t frames = 451584 * MAX_WINDOWS;
  const std::vector<float> x = test_signal(frames, 44100);
  ChannelMajor audio(2, frames);
  std::copy(x.begin(), x.end(), audio.channel(0));
  std::copy(x.begin(), x.end(), audio.channel(1));
  const InstrumentClassifier& c = stand_in();
  for (auto _ : state) benchmark::DoNotOptimize(c.scores(audio, 44100));
}
BENCHMARK(BM_ScoreSixWindowsStandInStereo44k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
