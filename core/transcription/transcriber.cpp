/*
 * Turns one stem's audio into raw notes. Channels are averaged and resampled to the model rate,
 * then the signal is front-padded and cut into overlapping windows. Each window runs through a
 * lazily loaded ONNX model that appends its rows to three growing activation blocks. run_model
 * unwraps the joined blocks to the signal's length, and the decoder turns them into notes whose
 * velocities come from the decoder amplitudes. A Transcriber keeps its model after the first
 * successful load, and OnnxNoteModel rejects a graph whose outputs are not exactly the three named
 * ones.
 */
#include "core/transcription/transcriber.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/audio/audio_io.h"
#include "core/base/numeric.h"
#include "core/onnx/onnx.h"
#include "core/base/paths.h"

namespace morvelin {

namespace bp = basic_pitch;

std::string default_model_path() { return join_path(models_dir(), "basic_pitch/nmp.onnx"); }

int minimum_note_frames(double minimum_note_length_ms) {
  // The header gives this as 22050 / 256, about 86.13 frames a second; the default 58 ms gives
  // 0.058 x 86.13 = 4.995, rounded to 5 frames.
  const double frames_per_second = static_cast<double>(bp::SAMPLE_RATE) / bp::FFT_HOP;
  return static_cast<int>(round_half_even_int(minimum_note_length_ms / 1000.0 * frames_per_second));
}

int velocity_from_amplitude(double amplitude) {
  // For example, 0.5 gives 63.5, which rounds half-even to 64; 0.004 gives 0.508, which rounds to
  // 0, so the next line returns 1.
  const double v = round_half_even(amplitude * 127.0);
  if (!(v > 1.0)) return 1;  // also a NaN amplitude
  return static_cast<int>(std::min(v, 127.0));
}

namespace {

// The model's tensors. Its outputs are listed in the graph in the order
// onset, note, contour, so they are always asked for by name.
const char* const INPUT_NAME = "serving_default_input_2:0";
const char* const CONTOUR_NAME = "StatefulPartitionedCall:0";
const char* const NOTE_NAME = "StatefulPartitionedCall:1";
const char* const ONSET_NAME = "StatefulPartitionedCall:2";

// One thread per window: the network is small and a window takes some tens
// of milliseconds, so a pool of spinning helper threads burns more processor
// time than it saves, and it competes with playback and the window on the
// machines this runs on.
OnnxSessionOptions session_options() {
  OnnxSessionOptions options;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  return options;
}

class OnnxNoteModel : public NoteModel {
 public:
  explicit OnnxNoteModel(const std::string& path) : session_(path, session_options()) {
    // Comparing sets catches both a foreign output (thrown inside the loop) and one of the three
    // that is absent.
    const std::set<std::string> known{CONTOUR_NAME, NOTE_NAME, ONSET_NAME};
    std::set<std::string> seen;
    for (const OnnxTensorInfo& output : session_.outputs()) {
      if (!known.count(output.name))
        throw std::runtime_error("Unexpected output '" + output.name + "' in note model " + path);
      seen.insert(output.name);
    }
    if (seen != known) throw std::runtime_error("Note model " + path + " lacks note, onset or contour output");
    session_.input(INPUT_NAME);  // throws when the model has another input
  }

  void run_window(const float* window, ModelOutput& out) override {
    std::vector<OnnxOutputBuffer> buffers;
    // Each buffer is matched to its output by name, so the order of these three calls does not
    // matter to the run.
    buffers.push_back(grow(out.note, NOTE_NAME, bp::NOTE_BINS));
    buffers.push_back(grow(out.onset, ONSET_NAME, bp::NOTE_BINS));
    buffers.push_back(grow(out.contour, CONTOUR_NAME, bp::CONTOUR_BINS));
    OnnxInput input{INPUT_NAME, window, static_cast<std::size_t>(bp::WINDOW_SAMPLES), {1, bp::WINDOW_SAMPLES, 1}};
    session_.run_into({input}, buffers);
  }

 private:
  // Adds one window's rows to `a` and returns the buffer the model fills.
  static OnnxOutputBuffer grow(bp::Activations& a, const char* name, std::size_t bins) {
    a.bins = bins;
    // The window's rows start where the previous windows' rows end; resize keeps those earlier
    // rows.
    const std::size_t first = a.frames;
    a.frames += bp::FRAMES_PER_WINDOW;
    a.data.resize(a.frames * bins);
    // The pointer is taken after the resize, since a reallocation would move the data.
    return OnnxOutputBuffer{name, a.data.data() + first * bins, bp::FRAMES_PER_WINDOW * bins,
                            {1, bp::FRAMES_PER_WINDOW, static_cast<std::int64_t>(bins)}};
  }

  OnnxSession session_;
};

}  // namespace

std::unique_ptr<NoteModel> load_note_model(const std::string& path) {
  return std::make_unique<OnnxNoteModel>(path);
}

Transcriber::Transcriber(std::string model_path) : model_path_(std::move(model_path)) {}
Transcriber::~Transcriber() = default;

// An empty path is resolved again on every call.
std::string Transcriber::model_path() const { return model_path_.empty() ? default_model_path() : model_path_; }

NoteModel& Transcriber::model() {
  // When the load throws, model_ stays null, so a later call retries.
  if (!model_) model_ = load_note_model(model_path());
  return *model_;
}

std::vector<float> Transcriber::to_model_rate(const ChannelMajor& audio, int sample_rate) {
  // One channel (or none) is passed on as is, with no averaging.
  if (audio.channels <= 1) return to_model_rate(audio.data, sample_rate);
  std::vector<float> mono(audio.frames, 0.0f);
  for (std::size_t c = 0; c < audio.channels; ++c) {
    const float* channel = audio.channel(c);
    for (std::size_t i = 0; i < audio.frames; ++i) mono[i] += channel[i];
  }
  const float count = static_cast<float>(audio.channels);
  // The sum becomes a mean: channel values 0.2 and 0.4 give 0.3.
  for (float& v : mono) v /= count;
  return to_model_rate(mono, sample_rate);
}

std::vector<float> Transcriber::to_model_rate(const std::vector<float>& mono, int sample_rate) {
  // Already at the model rate, the signal is returned as a copy with no resampling.
  if (sample_rate == bp::SAMPLE_RATE) return mono;
  return resample_mono(mono.data(), mono.size(), sample_rate, bp::SAMPLE_RATE);
}

ModelOutput Transcriber::run_model(const std::vector<float>& model_rate_mono) {
  // LEFT_PADDING is added only before windowing; the unwrapping below uses the unpadded length.
  const std::vector<float> padded = bp::pad_front(model_rate_mono, bp::LEFT_PADDING);
  const std::size_t windows = bp::window_count(padded.size(), bp::WINDOW_HOP);
  // The count is checked before model(), so a signal with no window never triggers a model load.
  if (windows == 0) throw std::runtime_error("No audio to transcribe");
  NoteModel& net = model();

  ModelOutput joined;
  std::vector<float> window(bp::WINDOW_SAMPLES);
  for (std::size_t w = 0; w < windows; ++w) {
    bp::fill_window(padded, bp::WINDOW_HOP, w, window.data());
    // Every call appends FRAMES_PER_WINDOW rows to each of joined's three blocks, in window order.
    net.run_window(window.data(), joined);
  }

  const std::size_t length = model_rate_mono.size();
  ModelOutput out;
  out.note = bp::unwrap_output(joined.note, bp::FRAMES_PER_WINDOW, length, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  out.onset = bp::unwrap_output(joined.onset, bp::FRAMES_PER_WINDOW, length, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  out.contour = bp::unwrap_output(joined.contour, bp::FRAMES_PER_WINDOW, length, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  return out;
}

Notes Transcriber::transcribe_model_rate(const std::vector<float>& mono, const TranscribeOptions& options) {
  const ModelOutput out = run_model(mono);
  bp::DecodeOptions decode;
  decode.onset_threshold = options.onset_threshold;
  decode.frame_threshold = options.frame_threshold;
  // The millisecond option becomes a model-frame count for the decoder.
  decode.min_note_frames = minimum_note_frames(options.minimum_note_length);
  const std::vector<bp::NoteEvent> events = bp::decode_notes(out.note, out.onset, decode);

  Notes notes;
  notes.reserve(events.size());
  for (const bp::NoteEvent& e : events)
    notes.emplace_back(e.start_s, e.end_s, e.pitch, velocity_from_amplitude(e.amplitude));
  return notes;
}

Notes Transcriber::transcribe(const ChannelMajor& audio, const std::string& /*stem*/, int sample_rate,
                              const TranscribeOptions& options) {
  // The stem name is ignored; only the audio and the rate reach the model.
  return transcribe_model_rate(to_model_rate(audio, sample_rate), options);
}

Notes Transcriber::transcribe(const std::vector<float>& mono, const std::string& /*stem*/, int sample_rate,
                              const TranscribeOptions& options) {
  return transcribe_model_rate(to_model_rate(mono, sample_rate), options);
}

}  // namespace morvelin
