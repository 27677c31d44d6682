// The GUI-thread work of the window's flows on a full-length song: installing
// the six stems of a finished separation (peaks, mixer, readout), which must
// keep the UI's stall below about 100 ms, and loading a file with its
// waveform, which blocks the window by design.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>

#include "core/audio/audio_io.h"
#include "gui/main_window.h"
#include "gui/theme.h"

namespace {

using morvelin::ChannelMajor;
using morvelin::SharedChannels;
using morvelin::gui::MainWindow;

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench_window";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    morvelin::gui::register_fonts();
    return a;
  }();
  return *instance;
}

// Six different stems of `seconds` at 44.1 kHz (distinct arrays, as a real
// separation delivers them).
morvelin::gui::StemList make_stems(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 44100);
  morvelin::gui::StemList stems;
  for (int s = 0; s < 6; ++s) {
    auto stem = std::make_shared<ChannelMajor>(2, frames);
    for (std::size_t i = 0; i < stem->data.size(); ++i) stem->data[i] = std::sin(0.001f * static_cast<float>(i * (s + 1)));
    stems.push_back(std::move(stem));
  }
  return stems;
}

// Argument: song length in seconds.
void BM_InstallSeparationResult(benchmark::State& state) {
  app();
  const morvelin::gui::StemList stems = make_stems(static_cast<double>(state.range(0)));
  MainWindow window;
  for (auto _ : state) {
    window.on_finished(stems);
    benchmark::DoNotOptimize(window.mixer.get());
  }
}
BENCHMARK(BM_InstallSeparationResult)->Arg(60)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: song length in seconds, then 0 for a 24-bit WAV or 1 for an MP3
// (48 kHz stereo).
void BM_LoadFile(benchmark::State& state) {
  app();
  const double seconds = static_cast<double>(state.range(0));
  const bool mp3 = state.range(1) == 1;
  const std::string path = mp3 ? "/tmp/bench_window_song.mp3" : "/tmp/bench_window_song.wav";
  morvelin::FrameMajor audio(static_cast<std::size_t>(seconds * 48000), 2);
  for (std::size_t i = 0; i < audio.data.size(); ++i) audio.data[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
  morvelin::save_audio(path, audio, 48000, mp3 ? morvelin::ExportFormat::MP3 : morvelin::ExportFormat::WAV_24);
  MainWindow window;
  for (auto _ : state) window.load_file(QString::fromStdString(path));
  if (window.status_text() != QStringLiteral("準備完了")) state.SkipWithError("the file did not load");
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadFile)->Args({240, 0})->Args({600, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
