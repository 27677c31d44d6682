#include "gui/player.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <portaudio.h>

namespace morvelin::gui {

QString audio_output_failure_text(const QString& portaudio_text) {
  return QStringLiteral("音声出力を開けませんでした: ") + portaudio_text;
}

Player::Player(QObject* parent) : QObject(parent) {
  timer_.setInterval(POSITION_INTERVAL_MS);
  timer_.setSingleShot(false);
  connect(&timer_, &QTimer::timeout, this, &Player::on_timer);
}

Player::~Player() {
  timer_.stop();
  close_stream();
  live_mixer_.store(nullptr);
  retired_.clear();  // no stream, so no callback can hold a mixer
  if (portaudio_ready_) Pa_Terminate();
}

// ---- audio thread -----------------------------------------------------------

int Player::stream_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                            unsigned long, void* user_data) {
  static_cast<Player*>(user_data)->audio_callback(static_cast<float*>(output), frames);
  return paContinue;
}

void Player::audio_callback(float* out, unsigned long frames) {
  in_callback_.fetch_add(1);
  if (StemMixer* mixer = live_mixer_.load()) {
    mixer->read_into(out, frames);  // fills all frames, zeros past the end
  } else {
    std::fill(out, out + frames * 2, 0.0f);
  }
  in_callback_.fetch_sub(1);
}

// ---- mixer hand-over --------------------------------------------------------

void Player::set_mixer(std::shared_ptr<StemMixer> mixer, int sample_rate) {
  if (mixer && mixer->channels() != 2) {
    throw std::invalid_argument("the player needs a two-channel mixer");
  }
  if (playing_) stop();
  // Close before the new mixer becomes visible, so the old stream's last
  // blocks cannot move the new mixer's position or eat its fade-in.
  close_stream();
  sample_rate_ = sample_rate;
  if (mixer) mixer->reserve(FRAMES_PER_BUFFER);  // no callback can read it yet
  publish_mixer(std::move(mixer));
}

void Player::publish_mixer(std::shared_ptr<StemMixer> mixer) {
  std::shared_ptr<StemMixer> previous = std::move(mixer_);
  mixer_ = std::move(mixer);
  live_mixer_.store(mixer_.get());
  if (previous) retired_.push_back(std::move(previous));
  free_retired_mixers();
}

void Player::free_retired_mixers() {
  // A callback counts itself in before it loads the pointer: once the count
  // reads 0 after the swap, any later callback sees the new mixer.
  if (!retired_.empty() && in_callback_.load() == 0) retired_.clear();
}

// ---- the stream -------------------------------------------------------------

bool Player::open_stream() {
  if (!portaudio_ready_) {
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
      fail(err);
      return false;
    }
    portaudio_ready_ = true;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (!info) {
    fail(paDeviceUnavailable);
    return false;
  }
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = 2;
  params.sampleFormat = paFloat32;  // interleaved, as the mixer's blocks
  params.suggestedLatency = info->defaultLowOutputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  PaStream* stream = nullptr;
  const PaError err = Pa_OpenStream(&stream, nullptr, &params, sample_rate_, FRAMES_PER_BUFFER, paNoFlag,
                                    &Player::stream_callback, this);
  if (err != paNoError) {
    fail(err);
    return false;
  }
  stream_ = stream;
  ++streams_opened_;
  return true;
}

void Player::close_stream() {
  if (!stream_) return;
  Pa_CloseStream(static_cast<PaStream*>(stream_));  // aborts an active stream
  stream_ = nullptr;
  free_retired_mixers();
}

void Player::fail(int portaudio_error) {
  // With no stream left, let go of PortAudio so the next attempt scans the
  // devices afresh (an output plugged in meanwhile is then found).
  if (!stream_ && portaudio_ready_) {
    Pa_Terminate();
    portaudio_ready_ = false;
  }
  Q_EMIT output_failed(audio_output_failure_text(QString::fromUtf8(Pa_GetErrorText(portaudio_error))));
}

bool Player::stream_active() const {
  return stream_ && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

double Player::stream_sample_rate() const {
  if (!stream_) return 0.0;
  const PaStreamInfo* info = Pa_GetStreamInfo(static_cast<PaStream*>(stream_));
  return info ? info->sampleRate : 0.0;
}

// ---- transport --------------------------------------------------------------

void Player::play() {
  if (!mixer_) return;
  if (!stream_ && !open_stream()) return;
  mixer_->begin_fade_in();
  if (!stream_active()) {
    const PaError err = Pa_StartStream(static_cast<PaStream*>(stream_));
    if (err != paNoError) {
      close_stream();  // the next play opens a fresh one
      fail(err);
      return;
    }
  }
  playing_ = true;
  timer_.start();
}

void Player::pause() { stop_stream(); }

void Player::stop() {
  if (playing_) {
    // The stream reads on through the fade-out; rewinding now would replace
    // the fade-out by a fade-in, so the halt rewinds.
    rewind_when_halted_ = true;
    stop_stream();
  } else if (stream_active()) {
    rewind_when_halted_ = true;  // the halt of a pause is pending
  } else {
    rewind();
  }
}

void Player::seek(double fraction) {
  if (!mixer_) return;
  const std::int64_t total = mixer_->total_samples();
  const double target = fraction * static_cast<double>(total);
  // int(fraction * total), clamped first so that no fraction overflows.
  std::int64_t frame = 0;
  if (target >= static_cast<double>(total)) frame = total;
  else if (target > 0.0) frame = static_cast<std::int64_t>(target);
  mixer_->seek(frame);
  Q_EMIT position_changed(fraction);
}

void Player::stop_stream() {
  if (!playing_) return;
  playing_ = false;
  timer_.stop();
  if (mixer_ && stream_) {
    mixer_->begin_fade_out();
    QTimer::singleShot(STOP_DELAY_MS, this, &Player::halt_stream);
  }
}

void Player::halt_stream() {
  if (playing_) {  // resumed before the halt: keep running
    rewind_when_halted_ = false;
    return;
  }
  if (stream_active()) Pa_StopStream(static_cast<PaStream*>(stream_));
  free_retired_mixers();
  if (rewind_when_halted_) {
    rewind_when_halted_ = false;
    rewind();
  }
}

void Player::rewind() {
  if (!mixer_) return;
  mixer_->seek(0);
  Q_EMIT position_changed(0.0);
}

void Player::on_timer() {
  free_retired_mixers();
  if (!mixer_) return;
  const std::int64_t position = mixer_->position();
  const std::int64_t total = mixer_->total_samples();
  if (total > 0) Q_EMIT position_changed(static_cast<double>(position) / static_cast<double>(total));
  if (position >= total) {
    stop();  // fades out, halts 30 ms later and rewinds
    Q_EMIT playback_stopped();
  }
}

}  // namespace morvelin::gui
