// The GUI-thread work of the window's flows on a full-length song: installing
// the six stems of a finished separation (peaks, mixer, readout), which must
// keep the UI's stall below about 100 ms, and loading a file with its
// waveform, which blocks the window by design. Also what an idle window holds
// after a whole separation through the tiny fixture network: its resident
// memory beside the size of the song and of the stems it keeps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>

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

// Resident memory of this process in MB (VmRSS).
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0.0;
}

bool run_events_until(MainWindow& window, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (window.worker != nullptr) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  for (int i = 0; i < 5; ++i) QApplication::processEvents();  // deleteLater of the run
  return true;
}

// Argument: song length in seconds (44.1 kHz stereo). Counters: resident MB
// with the song loaded (and the network kept from a warm-up run of one
// second), after the separation once idle, and the MB of samples the window
// then keeps (song + six stems, 32-bit float).
void BM_IdleMemoryAfterSeparation(benchmark::State& state) {
  app();
  const std::string model = std::string(MORVELIN_SHARED_DIR) + "/fixtures/demucs/htdemucs_tiny_random.th";
  if (!std::filesystem::exists(model)) {
    state.SkipWithError("no tiny fixture network in ../shared");
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  const std::string warm_path = "/tmp/bench_window_warm.wav";
  const std::string path = "/tmp/bench_window_separate.wav";
  for (const auto& [file, length] : {std::pair<std::string, double>{warm_path, 1.0}, {path, seconds}}) {
    morvelin::FrameMajor audio(static_cast<std::size_t>(length * 44100), 2);
    for (std::size_t i = 0; i < audio.data.size(); ++i) audio.data[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    morvelin::save_audio(file, audio, 44100, morvelin::ExportFormat::WAV_32F);
  }
  MainWindow window;
  window.separation_model_path = model;
  double loaded = 0, idle = 0, kept = 0;
  for (auto _ : state) {
    // A first run loads the network, which the window keeps.
    window.load_file(QString::fromStdString(warm_path));
    window.btn_action->click();
    if (!run_events_until(window, 600000)) {
      state.SkipWithError("the warm-up separation did not end");
      break;
    }
    window.load_file(QString::fromStdString(path));
    loaded = resident_mb();
    window.btn_action->click();
    if (!run_events_until(window, 3600000) || !window.stems) {
      state.SkipWithError("the separation did not end with stems");
      break;
    }
    QThread::msleep(200);
    QApplication::processEvents();
    idle = resident_mb();
    const double frames = static_cast<double>(window.audio_data->frames);
    kept = (frames * 2 + static_cast<double>((*window.stems)[0]->frames) * 2 * 6) * 4 / (1024.0 * 1024.0);
  }
  state.counters["rss_loaded_MB"] = loaded;
  state.counters["rss_idle_after_MB"] = idle;
  state.counters["song_and_stems_MB"] = kept;
  std::remove(warm_path.c_str());
  std::remove(path.c_str());
}
BENCHMARK(BM_IdleMemoryAfterSeparation)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
