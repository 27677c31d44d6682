// Note recognition: turns the audio of one stem, held in memory, into raw
// notes with the Basic Pitch model (nmp.onnx through ONNX Runtime). The audio
// goes to 22.05 kHz mono, is cut into overlapping model windows run one at a
// time, the windowed outputs are joined, and the package's decoder turns them
// into notes. The notes are not cleaned here; the stem pipeline does that.
// Thread-safety: a Transcriber belongs to one thread at a time (its lazy
// load takes no lock); share one between threads only under your own lock.
// default_model_path() and Transcriber::to_model_rate may be called from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/audio_types.h"
#include "core/transcription/basic_pitch.h"
#include "core/transcription/notes.h"

namespace morvelin {

// assets/models/basic_pitch/nmp.onnx under the installation root.
std::string default_model_path();

// What the MIDI export needs of a recogniser: raw notes for one stem with the
// default thresholds. Tests hand in their own.
class NoteRecognizer {
 public:
  virtual ~NoteRecognizer() = default;
  virtual Notes recognize(const ChannelMajor& audio, const std::string& stem, int sample_rate) = 0;
};

struct TranscribeOptions {
  double onset_threshold = 0.5;        // decoder threshold on the onset activation, 0..1
  double frame_threshold = 0.3;        // decoder threshold on the note activation, 0..1
  double minimum_note_length = 58.0;   // milliseconds
};

// The three unwrapped model outputs of one signal (frames x bins each).
struct ModelOutput {
  basic_pitch::Activations note;     // 88 bins
  basic_pitch::Activations onset;    // 88 bins
  basic_pitch::Activations contour;  // 264 bins
};

// A loaded note-recognition model: one window of WINDOW_SAMPLES samples in,
// its three activation blocks (FRAMES_PER_WINDOW rows each) out.
class NoteModel {
 public:
  virtual ~NoteModel() = default;
  // Appends the window's rows to out.note / out.onset / out.contour.
  virtual void run_window(const float* window, ModelOutput& out) = 0;
};

class Transcriber : public NoteRecognizer {
 public:
  // An empty path means default_model_path(). Loads nothing.
  explicit Transcriber(std::string model_path = "");
  ~Transcriber() override;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // The path that will be (or was) loaded.
  std::string model_path() const;

  // Loads the model on first use and returns the same object afterwards. A
  // failed load throws the runtime's error and leaves the transcriber
  // unloaded, so the next call tries again.
  NoteModel& model();
  bool loaded() const { return model_ != nullptr; }

  // Raw notes of `audio` (channel-major, or one channel for mono) at
  // `sample_rate`, in the decoder's order. `stem` does not change the result.
  Notes transcribe(const ChannelMajor& audio, const std::string& stem, int sample_rate,
                   const TranscribeOptions& options = {});
  Notes transcribe(const std::vector<float>& mono, const std::string& stem, int sample_rate,
                   const TranscribeOptions& options = {});

  Notes recognize(const ChannelMajor& audio, const std::string& stem, int sample_rate) override {
    return transcribe(audio, stem, sample_rate);
  }

  // Model outputs for audio already at the model rate, unwrapped to cover it
  // (steps 2 to 5 of a transcription). Throws when there is no window.
  ModelOutput run_model(const std::vector<float>& model_rate_mono);

  // Channel mean (for more than one channel), then the project's resampler to
  // 22050 Hz unless already there. Contiguous float mono.
  static std::vector<float> to_model_rate(const ChannelMajor& audio, int sample_rate);
  static std::vector<float> to_model_rate(const std::vector<float>& mono, int sample_rate);

 private:
  Notes transcribe_model_rate(const std::vector<float>& mono, const TranscribeOptions& options);

  std::string model_path_;  // empty: the default
  std::unique_ptr<NoteModel> model_;
};

// Decoder length limit in model frames: round-half-even(ms / 1000 * 22050 / 256).
int minimum_note_frames(double minimum_note_length_ms);

// MIDI velocity of a decoder amplitude: round-half-even(amplitude * 127),
// clipped to 1..127.
int velocity_from_amplitude(double amplitude);

// Loads nmp.onnx (or a model with the same tensors) with ONNX Runtime.
// Throws the runtime's error when the file is missing or unreadable, and a
// std::runtime_error when its outputs are not the three expected ones.
std::unique_ptr<NoteModel> load_note_model(const std::string& path);

}  // namespace morvelin
