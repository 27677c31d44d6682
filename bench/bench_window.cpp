// The GUI-thread work of the window's flows on a full-length song: installing
// the six stems of a finished separation (peaks, mixer, readout), which must
// keep the UI's stall below about 100 ms, and loading a file with its
// waveform, which blocks the window by design. Also what an idle window holds
// after each flow on one song (load, separation, a second separation, audio
// export, MIDI export with its longest GUI-thread stall, a short song loaded
// during a separation) and the peak of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "core/audio/audio_io.h"
#include "gui/main_window.h"
#include "tests/window_controls.h"
#include "gui/theme.h"

namespace {

using morvelin::ChannelMajor;
using morvelin::SharedChannels;
using morvelin::gui::MainWindow;
using morvelin::gui::window_test::child;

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
    benchmark::DoNotOptimize(window.document().mixer().get());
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

// Peak resident memory in MB since the last reset_peak() (VmHWM).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0.0;
}

// Starts a new peak measurement (Linux: writing 5 to clear_refs resets VmHWM).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs the event loop until `done` holds, and measures the longest time the
// GUI thread went without running a 5 ms timer (its longest stall), in ms.
template <typename Done>
bool run_events_until(Done done, int timeout_ms, double* longest_stall_ms = nullptr) {
  QElapsedTimer clock;
  clock.start();
  QElapsedTimer since_tick;
  since_tick.start();
  double longest = 0.0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest = std::max(longest, static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
    since_tick.restart();
  });
  ticker.start(5);
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();  // deleteLater of the run, the memory hand-back
    QThread::msleep(20);
  }
  if (longest_stall_ms != nullptr) *longest_stall_ms = longest;
  return true;
}

// Idle resident memory after each flow of the window on one song, and the
// peak of each flow: loading, a separation (through the tiny fixture
// network, kept from a warm-up run), a second separation while stems are
// loaded, an audio export of all stems, a MIDI export (with the installed
// note model; its longest GUI-thread stall too), and a short song loaded
// while a separation of the long one runs. Argument: song length in
// seconds (44.1 kHz stereo). MB throughout.
void BM_IdleMemoryAfterEachFlow(benchmark::State& state) {
  app();
  const std::string model = std::string(MORVELIN_SHARED_DIR) + "/fixtures/demucs/htdemucs_tiny_random.th";
  if (!std::filesystem::exists(model)) {
    state.SkipWithError("no tiny fixture network in ../shared");
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  const std::string warm_path = "/tmp/bench_window_warm.wav";
  const std::string path = "/tmp/bench_window_separate.wav";
  const std::string out = "/tmp/bench_window_out";
  for (const auto& [file, length] : {std::pair<std::string, double>{warm_path, 1.0}, {path, seconds}}) {
    morvelin::FrameMajor audio(static_cast<std::size_t>(length * 44100), 2);
    for (std::size_t i = 0; i < audio.data.size(); ++i) {
      audio.data[i] = 0.1f * std::sin(0.01f * static_cast<float>(i)) + 0.05f * std::sin(0.0013f * static_cast<float>(i));
    }
    morvelin::save_audio(file, audio, 44100, morvelin::ExportFormat::WAV_32F);
  }
  std::filesystem::remove_all(out);
  auto window = std::make_unique<MainWindow>();
  window->document().set_model_path(model);
  window->set_folder_chooser([&out](const QString&) { return QString::fromStdString(out); });
  window->set_overwrite_confirmer([](int, const QString&) { return true; });
  const auto no_run = [&] { return window->document().separation_run() == nullptr; };
  const auto flow = [&](const char* name, const std::function<bool()>& act) {
    reset_peak();
    if (!act()) {
      state.SkipWithError((std::string(name) + " did not end").c_str());
      return false;
    }
    state.counters[std::string("idle_") + name] = resident_mb();
    state.counters[std::string("peak_") + name] = peak_mb();
    return true;
  };
  for (auto _ : state) {
    window->load_file(QString::fromStdString(warm_path));
    child<QPushButton>(*window, "btn_action")->click();
    if (!run_events_until(no_run, 600000)) break;
    state.counters["idle_start"] = resident_mb();
    if (!flow("load", [&] {
          window->load_file(QString::fromStdString(path));
          return run_events_until([] { return true; }, 1000);
        }))
      break;
    if (!flow("separate", [&] {
          child<QPushButton>(*window, "btn_action")->click();
          return run_events_until(no_run, 3600000) && window->document().stems();
        }))
      break;
    if (!flow("separate_again", [&] {
          child<QPushButton>(*window, "btn_action")->click();
          return run_events_until(no_run, 3600000) && window->document().stems();
        }))
      break;
    if (!flow("export_all", [&] {
          window->on_export_clicked({0, 1, 2, 3, 4, 5});
          return run_events_until([&] { return window->document().export_run() == nullptr; }, 600000);
        }))
      break;
    double stall = 0.0;
    if (!flow("export_midi", [&] {
          window->on_export_midi_clicked(std::nullopt);
          return run_events_until([&] { return window->document().midi_run() == nullptr; }, 1800000, &stall);
        }))
      break;
    state.counters["midi_longest_stall_ms"] = stall;
    if (!flow("short_song_during_separation", [&] {
          child<QPushButton>(*window, "btn_action")->click();
          QThread::msleep(300);
          window->load_file(QString::fromStdString(warm_path));
          // The run let go of ends on its own thread; wait for it.
          return run_events_until(
              [&] { return window->document().findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly).isEmpty(); },
              3600000);
        }))
      break;
  }
  state.counters["song_and_stems_MB"] = seconds * 44100 * 2 * 4 * 7 / (1024.0 * 1024.0);
  window.reset();
  std::filesystem::remove_all(out);
  std::remove(warm_path.c_str());
  std::remove(path.c_str());
}
BENCHMARK(BM_IdleMemoryAfterEachFlow)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
