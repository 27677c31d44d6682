// Plays a StemMixer through the default audio output: a PortAudio stream
// whose pull callback takes blocks from the mixer, started and stopped with
// fades so that nothing clicks, with position reports every 33 ms and a stop
// of its own at the end of the song.
//
// Threads: every public method, the timers and the signals belong to the GUI
// thread. Only the stream callback runs on PortAudio's audio thread; it calls
// nothing but the mixer's read_into(), holds no lock of the player's and
// allocates nothing. It finds the current mixer through an atomic pointer; a
// replaced mixer is kept alive until no callback can still be using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "core/playback/mixer.h"

struct PaStreamCallbackTimeInfo;  // from portaudio.h, kept out of this header

namespace morvelin::gui {

// Time between arming the fade-out and halting the stream.
constexpr int STOP_DELAY_MS = 30;
// Interval of the position reports while playing.
constexpr int POSITION_INTERVAL_MS = 33;
// Frames the stream asks of the callback at a time (11.6 ms at 44.1 kHz).
constexpr unsigned long FRAMES_PER_BUFFER = 512;

// The status text shown when no audio output can be opened, with
// PortAudio's own description of the failure appended.
QString audio_output_failure_text(const QString& portaudio_text);

class Player : public QObject {
  Q_OBJECT

 public:
  explicit Player(QObject* parent = nullptr);
  ~Player() override;

  bool is_playing() const { return playing_; }

  // Installs a new mixer (which must have 2 channels; throws
  // std::invalid_argument otherwise). Stops playback if it runs and closes
  // the current stream: the next play() opens one at `sample_rate`.
  void set_mixer(std::shared_ptr<StemMixer> mixer, int sample_rate);
  const std::shared_ptr<StemMixer>& mixer() const { return mixer_; }
  int sample_rate() const { return sample_rate_; }

  // Starts or resumes playback with a fade-in. When no output can be opened
  // it emits output_failed() and stays stopped.
  void play();
  // Fades out and halts where it stands.
  void pause();
  // Fades out, halts and returns to the start (reporting position 0.0).
  void stop();
  // Jumps to a fraction of the song and reports that fraction.
  void seek(double fraction);

  // Inspection for the window and the tests.
  bool has_stream() const { return stream_ != nullptr; }
  bool stream_active() const;
  double stream_sample_rate() const;  // 0 without a stream
  int streams_opened() const { return streams_opened_; }
  std::size_t retired_mixers() const { return retired_.size(); }

 Q_SIGNALS:
  // Fraction of the song, 0.0 at the start.
  void position_changed(double fraction);
  // The song reached its end (playback has stopped and will rewind).
  void playback_stopped();
  // No audio output could be opened or started; `message` is the full
  // status text (audio_output_failure_text).
  void output_failed(const QString& message);

 private:
  static int stream_callback(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time_info, unsigned long status_flags,
                             void* user_data);
  void audio_callback(float* out, unsigned long frames);

  bool open_stream();
  void close_stream();
  void fail(int portaudio_error);
  void stop_stream();
  void halt_stream();
  void on_timer();
  void rewind();
  void publish_mixer(std::shared_ptr<StemMixer> mixer);
  void free_retired_mixers();

  std::shared_ptr<StemMixer> mixer_;
  int sample_rate_ = 44100;
  void* stream_ = nullptr;  // PaStream*, kept out of this header
  bool portaudio_ready_ = false;
  int streams_opened_ = 0;
  QTimer timer_;
  bool playing_ = false;
  bool rewind_when_halted_ = false;

  // Shared with the audio thread. The callback counts itself in `in_callback_`
  // before it loads `live_mixer_` and out after its last use; a retired mixer
  // may be freed once the count has been seen at 0 after the swap (every
  // access is sequentially consistent, so a callback starting later sees the
  // new pointer).
  std::atomic<StemMixer*> live_mixer_{nullptr};
  std::atomic<int> in_callback_{0};
  std::vector<std::shared_ptr<StemMixer>> retired_;  // GUI thread only
};

}  // namespace morvelin::gui
