// Note recognition: turns the audio of one stem, held in memory, into raw
// notes with the Basic Pitch model (nmp.onnx through ONNX Runtime). The audio
// goes to 22.05 kHz mono, is cut into overlapping model windows (run one at a
// time, or by several threads through a WindowedSignal), the windowed outputs
// are joined, and the package's decoder turns them into notes. The notes are
// not cleaned here; the stem pipeline does that.
// Thread-safety: a Transcriber may be used from several threads at once: the
// model loads once, under a lock, and the runtime runs windows side by side
// (a WindowedSignal lets threads share the windows of one signal).
// default_model_path() and Transcriber::to_model_rate may be called from any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/audio_types.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/notes.h"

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
// its three activation blocks (FRAMES_PER_WINDOW rows each) out. run_window
// may be called from several threads at once.
class NoteModel {
 public:
  virtual ~NoteModel() = default;
  // Writes the window's FRAMES_PER_WINDOW rows to `note` and `onset`
  // (NOTE_BINS values a row) and `contour` (CONTOUR_BINS a row).
  virtual void run_window(const float* window, float* note, float* onset, float* contour) = 0;
};

// One signal at the model rate cut into its model windows, whose outputs are
// joined as the windows finish. Windows are independent, so several threads
// may run different windows of one signal at once; output() is for after the
// last one.
class WindowedSignal {
 public:
  // Throws when the signal gives no window (it is empty).
  explicit WindowedSignal(const std::vector<float>& model_rate_mono);

  std::size_t windows() const { return windows_; }

  // Runs window `w` (below windows()) through `model` into its own rows.
  void run(NoteModel& model, std::size_t w);

  // The outputs unwrapped to cover the signal (every window must have run).
  ModelOutput output() const;

 private:
  std::size_t length_;          // samples of the signal before padding
  std::vector<float> padded_;   // the signal after the front padding
  std::size_t windows_;
  ModelOutput joined_;          // every window's rows, end to end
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
  bool loaded() const;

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

  // Raw notes from unwrapped model outputs (the decoding step).
  static Notes decode(const ModelOutput& output, const TranscribeOptions& options = {});

  // Channel mean (for more than one channel), then the project's resampler to
  // 22050 Hz unless already there. Contiguous float mono.
  static std::vector<float> to_model_rate(const ChannelMajor& audio, int sample_rate);
  static std::vector<float> to_model_rate(const std::vector<float>& mono, int sample_rate);

 private:
  Notes transcribe_model_rate(const std::vector<float>& mono, const TranscribeOptions& options);

  std::string model_path_;  // empty: the default
  mutable std::mutex load_lock_;  // guards model_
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
// A window of digital silence (every sample +0.0) is run once per loaded
// model; later ones get a copy of those rows, which are the same bits the
// network gives for it every time.
//
// Our own code normally computes the network: its constant-Q front
// (basic_pitch_cqt, checked against the runtime on a test window at load)
// and everything after the magnitudes (basic_pitch_tail) — the same values to
// float rounding, several times faster. A model built another way, or whose
// front does not pass that check, runs (partly or whole) in the runtime, and
// so does every model on a processor without AVX2 (where the runtime's own
// kernels are the faster). The runtime always opens the whole file, so a
// model it refuses is refused here whichever code would run it; and our
// network, front and tail together, is checked on the same test window
// against the runtime's run of the whole file: unless the two agree (to
// AGREEMENT_TOLERANCE in transcriber.cpp), the runtime runs the file.
// `kernels` picks the path explicitly (to compare them).
enum class NoteModelKernels { OWN, PLAIN, RUNTIME_ONLY };  // PLAIN: own, without vector instructions
std::unique_ptr<NoteModel> load_note_model(const std::string& path, NoteModelKernels kernels = NoteModelKernels::OWN);

}  // namespace morvelin
