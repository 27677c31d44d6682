// Shared by the window's flow tests: one offscreen application per process,
// waiting on the event loop, small song files and made-up stems.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"
#include "gui/theme.h"
#include "gui/worker.h"
#include "tests/qt_test_app.h"

namespace morvelin::gui::window_test {

inline QApplication& app() { return test::gui_app(true); }

inline void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Runs the event loop until `done` holds; false after `timeout_ms`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 120000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  settle();  // deleteLater of released workers
  return true;
}

// A sine of `freq` Hz in every channel (mono files stay mono on disk).
inline FrameMajor sine_frames(std::size_t frames, int sr, std::size_t channels, double freq, float amplitude) {
  FrameMajor audio(frames, channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(f) / sr));
    for (std::size_t c = 0; c < channels; ++c) audio.at(f, c) = v;
  }
  return audio;
}

inline std::string write_song(const std::string& path, std::size_t frames, int sr, std::size_t channels = 2,
                              double freq = 220.0, float amplitude = 0.1f) {
  save_audio(path, sine_frames(frames, sr, channels, freq, amplitude), sr, ExportFormat::WAV_32F);
  return path;
}

// A two-channel stem at 44100 Hz: a sine, or silence for amplitude 0.
inline SharedChannels stem(std::size_t frames, double freq = 0.0, float amplitude = 0.0f) {
  return std::make_shared<const ChannelMajor>(
      to_channel_major(sine_frames(frames, MODEL_SAMPLERATE, 2, freq, amplitude)));
}

// Six stems; `sounding` maps a stem index to its own sine, the rest silent.
inline StemList six_stems(std::size_t frames, const std::vector<std::pair<int, double>>& sounding = {}) {
  const SharedChannels silent = stem(frames);
  StemList stems(6, silent);
  for (const auto& [index, freq] : sounding) stems[static_cast<std::size_t>(index)] = stem(frames, freq, 0.3f);
  return stems;
}

}  // namespace morvelin::gui::window_test
