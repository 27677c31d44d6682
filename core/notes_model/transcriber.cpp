#include "core/notes_model/transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/audio/audio_io.h"
#include "core/base/cpu_features.h"
#include "core/base/numeric.h"
#include "core/onnx/onnx.h"
#include "core/onnx/onnx_graph.h"
#include "core/notes_model/basic_pitch_cqt.h"
#include "core/notes_model/basic_pitch_tail.h"
#include "core/base/paths.h"

namespace morvelin {

namespace bp = basic_pitch;

std::string default_model_path() { return join_path(models_dir(), "basic_pitch/nmp.onnx"); }

int minimum_note_frames(double minimum_note_length_ms) {
  const double frames_per_second = static_cast<double>(bp::SAMPLE_RATE) / bp::FFT_HOP;
  return static_cast<int>(round_half_even_int(minimum_note_length_ms / 1000.0 * frames_per_second));
}

int velocity_from_amplitude(double amplitude) {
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

bool all_zero_bits(const float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    if (bits != 0) return false;
  }
  return true;
}

constexpr std::size_t NOTE_VALUES = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * bp::NOTE_BINS;
constexpr std::size_t CONTOUR_VALUES = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * bp::CONTOUR_BINS;

// How far our network's activations (0..1, after the sigmoids) may lie from
// the runtime's on the test window. The two differ by float rounding only:
// 1.1e-4 at most there with the real model (our constant-Q front sums in its
// own order, and the dB normalisation magnifies that in the quietest bins),
// while a model our code reads differently from the runtime is off by tenths
// or gives NaN. Far below anything the decoder's thresholds (0.3, 0.5) see.
constexpr float AGREEMENT_TOLERANCE = 5e-3f;

// More constant-Q bins than any model of this kind has (Basic Pitch: 309).
constexpr std::int64_t MAX_BINS = 4096;

// The test window for checking our code against the runtime at load: a
// sweep over the whole range (30 Hz to 9 kHz) with a little noise, so every
// constant-Q bin, harmonic and note is exercised.
std::vector<float> test_window() {
  std::vector<float> probe(bp::WINDOW_SAMPLES);
  std::uint32_t noise = 12345;
  double phase = 0.0;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    const double rate = static_cast<double>(i) / probe.size();
    phase += 2.0 * 3.14159265358979323846 * 30.0 * std::pow(300.0, rate) / bp::SAMPLE_RATE;
    noise = noise * 1664525u + 1013904223u;
    probe[i] = static_cast<float>(0.5 * std::sin(phase) + 0.05 * (noise / 4294967296.0 - 0.5));
  }
  return probe;
}

// Whether every value is within `tolerance` of the reference (a NaN on
// either side is not).
bool agree(const std::vector<float>& ours, const std::vector<float>& reference, float tolerance) {
  if (ours.size() != reference.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (!(std::fabs(ours[i] - reference[i]) <= tolerance)) return false;
  return true;
}

// The model file's bytes, or nothing when it cannot be read (the runtime
// then reports why, in its own words, when it tries to open it).
std::optional<std::string> read_model_file(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return std::move(bytes).str();
}

class OnnxNoteModel : public NoteModel {
 public:
  OnnxNoteModel(const std::string& path, NoteModelKernels kernels) : session_(open(path, kernels)) {
    if (!tail_) {
      const std::set<std::string> known{CONTOUR_NAME, NOTE_NAME, ONSET_NAME};
      std::set<std::string> seen;
      for (const OnnxTensorInfo& output : session_.outputs()) {
        if (!known.count(output.name))
          throw std::runtime_error("Unexpected output '" + output.name + "' in note model " + path);
        seen.insert(output.name);
      }
      if (seen != known) throw std::runtime_error("Note model " + path + " lacks note, onset or contour output");
    }
    session_.input(INPUT_NAME);  // throws when the model has another input
  }

  void run_window(const float* window, float* note, float* onset, float* contour) override {
    // Stems are often silent for long stretches: the network's answer to a
    // silent window is computed once and copied from then on.
    if (all_zero_bits(window, bp::WINDOW_SAMPLES)) {
      const std::lock_guard<std::mutex> guard(silence_lock_);
      if (silent_note_.empty()) {
        std::vector<float> n(NOTE_VALUES), o(NOTE_VALUES), c(CONTOUR_VALUES);
        run_network(window, n.data(), o.data(), c.data());
        silent_note_ = std::move(n);
        silent_onset_ = std::move(o);
        silent_contour_ = std::move(c);
      }
      std::copy(silent_note_.begin(), silent_note_.end(), note);
      std::copy(silent_onset_.begin(), silent_onset_.end(), onset);
      std::copy(silent_contour_.begin(), silent_contour_.end(), contour);
      return;
    }
    run_network(window, note, onset, contour);
  }

 private:
  // With our own tail the runtime gets the model cut at the constant-Q
  // magnitudes; otherwise (a model built another way, one on which our code
  // and the runtime disagree, an unreadable file, or when asked) it runs the
  // file as it stands.
  OnnxSession open(const std::string& path, NoteModelKernels kernels) {
    // The runtime opens the whole file in every case, so a model it refuses
    // is refused here too, whichever code would have run it.
    OnnxSession whole(path, session_options());
    // Without AVX2 our plain loops are several times slower than the
    // runtime's own kernels: the runtime then runs the network.
    if (kernels == NoteModelKernels::OWN && !cpu_has_avx2_fma()) kernels = NoteModelKernels::RUNTIME_ONLY;
    if (kernels != NoteModelKernels::RUNTIME_ONLY) {
      const std::optional<std::string> bytes = read_model_file(path);
      std::optional<OnnxGraph> parsed;
      try {
        if (bytes) parsed = read_onnx_graph(*bytes);
      } catch (const OnnxError&) {
        // A damaged file: the runtime below says what is wrong, in its words.
      }
      if (parsed) {
        const OnnxGraph& graph = *parsed;
        const std::set<std::string> outputs(graph.outputs.begin(), graph.outputs.end());
        if (outputs == std::set<std::string>{CONTOUR_NAME, NOTE_NAME, ONSET_NAME})
          tail_ = bp::NetworkTail::match(graph, CONTOUR_NAME, NOTE_NAME, ONSET_NAME, magnitude_name_);
        if (tail_) {
          OnnxSession cut = OnnxSession::from_bytes(model_cut_at(*bytes, {magnitude_name_}), path, session_options());
          const std::vector<std::int64_t>& shape = cut.output(magnitude_name_).shape;
          if (shape.size() == 3 && shape[1] == bp::FRAMES_PER_WINDOW && shape[2] > 0 && shape[2] <= MAX_BINS) {
            tail_->set_bins(static_cast<int>(shape[2]));
            tail_->use_plain_kernels(kernels == NoteModelKernels::PLAIN);
            front_ = checked_front(graph, cut, kernels == NoteModelKernels::PLAIN);
            if (agrees_with_runtime(whole, cut)) return cut;
            front_.reset();
          }
          tail_.reset();
        }
      }
    }
    return whole;
  }

  // The whole network, ours against the runtime's, on the test window: what
  // our code recognised in the graph must compute what the file says.
  bool agrees_with_runtime(const OnnxSession& whole, const OnnxSession& cut) const {
    const std::vector<float> probe = test_window();
    std::vector<float> note(NOTE_VALUES), onset(NOTE_VALUES), contour(CONTOUR_VALUES);
    run_whole(whole, probe.data(), note.data(), onset.data(), contour.data());
    std::vector<float> our_note(NOTE_VALUES), our_onset(NOTE_VALUES), our_contour(CONTOUR_VALUES);
    run_own(cut, probe.data(), our_note.data(), our_onset.data(), our_contour.data());
    return agree(our_note, note, AGREEMENT_TOLERANCE) && agree(our_onset, onset, AGREEMENT_TOLERANCE) &&
           agree(our_contour, contour, AGREEMENT_TOLERANCE);
  }

  // Our constant-Q front, when the graph has one and it gives the runtime's
  // magnitudes on a test window (a sweep over the whole range with noise).
  std::optional<bp::ConstantQ> checked_front(const OnnxGraph& graph, const OnnxSession& cut, bool plain) const {
    std::optional<bp::ConstantQ> front =
        bp::ConstantQ::match(graph, magnitude_name_, INPUT_NAME, bp::WINDOW_SAMPLES, bp::FRAMES_PER_WINDOW);
    if (!front || front->bins() != tail_->bins()) return std::nullopt;
    front->use_plain_kernels(plain);
    const std::vector<float> probe = test_window();
    const std::size_t values = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * front->bins();
    std::vector<float> reference(values), ours(values);
    cut.run_into({{INPUT_NAME, probe.data(), probe.size(), {1, bp::WINDOW_SAMPLES, 1}}},
                 {{magnitude_name_, reference.data(), values, {1, bp::FRAMES_PER_WINDOW, front->bins()}}});
    front->run(probe.data(), ours.data());
    if (!(bp::ConstantQ::relative_difference(ours, reference) < 1e-4)) return std::nullopt;
    return front;
  }

  void run_network(const float* window, float* note, float* onset, float* contour) const {
    if (tail_)
      run_own(session_, window, note, onset, contour);
    else
      run_whole(session_, window, note, onset, contour);
  }

  // Our tail, after our front or the runtime's (`cut`: the model cut at the
  // magnitudes).
  void run_own(const OnnxSession& cut, const float* window, float* note, float* onset, float* contour) const {
    thread_local std::vector<float> magnitudes;
    const std::size_t values = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * tail_->bins();
    magnitudes.resize(values);
    if (front_) {
      front_->run(window, magnitudes.data());
    } else {
      const OnnxInput input{INPUT_NAME, window, static_cast<std::size_t>(bp::WINDOW_SAMPLES), {1, bp::WINDOW_SAMPLES, 1}};
      cut.run_into({input}, {{magnitude_name_, magnitudes.data(), values, {1, bp::FRAMES_PER_WINDOW, tail_->bins()}}});
    }
    tail_->run(magnitudes.data(), bp::FRAMES_PER_WINDOW, contour, note, onset);
  }

  // The whole network in the runtime (`whole`: the file as it stands).
  static void run_whole(const OnnxSession& whole, const float* window, float* note, float* onset, float* contour) {
    const OnnxInput input{INPUT_NAME, window, static_cast<std::size_t>(bp::WINDOW_SAMPLES), {1, bp::WINDOW_SAMPLES, 1}};
    const std::vector<std::int64_t> note_shape{1, bp::FRAMES_PER_WINDOW, bp::NOTE_BINS};
    const std::vector<OnnxOutputBuffer> buffers{
        {NOTE_NAME, note, NOTE_VALUES, note_shape},
        {ONSET_NAME, onset, NOTE_VALUES, note_shape},
        {CONTOUR_NAME, contour, CONTOUR_VALUES, {1, bp::FRAMES_PER_WINDOW, bp::CONTOUR_BINS}}};
    // Runs may proceed side by side on one session.
    whole.run_into({input}, buffers);
  }

  std::optional<bp::NetworkTail> tail_;  // set by open(), before session_ is built
  std::optional<bp::ConstantQ> front_;   // likewise
  std::string magnitude_name_;
  OnnxSession session_;
  std::mutex silence_lock_;  // guards the rows of the silent window
  std::vector<float> silent_note_, silent_onset_, silent_contour_;
};

}  // namespace

std::unique_ptr<NoteModel> load_note_model(const std::string& path, NoteModelKernels kernels) {
  return std::make_unique<OnnxNoteModel>(path, kernels);
}

Transcriber::Transcriber(std::string model_path) : model_path_(std::move(model_path)) {}
Transcriber::~Transcriber() = default;

std::string Transcriber::model_path() const { return model_path_.empty() ? default_model_path() : model_path_; }

NoteModel& Transcriber::model() {
  const std::lock_guard<std::mutex> guard(load_lock_);
  if (!model_) model_ = load_note_model(model_path());
  return *model_;
}

bool Transcriber::loaded() const {
  const std::lock_guard<std::mutex> guard(load_lock_);
  return model_ != nullptr;
}

std::vector<float> Transcriber::to_model_rate(const ChannelMajor& audio, int sample_rate) {
  if (audio.channels <= 1) return to_model_rate(audio.data, sample_rate);
  std::vector<float> mono(audio.frames, 0.0f);
  for (std::size_t c = 0; c < audio.channels; ++c) {
    const float* channel = audio.channel(c);
    for (std::size_t i = 0; i < audio.frames; ++i) mono[i] += channel[i];
  }
  const float count = static_cast<float>(audio.channels);
  for (float& v : mono) v /= count;
  return to_model_rate(mono, sample_rate);
}

std::vector<float> Transcriber::to_model_rate(const std::vector<float>& mono, int sample_rate) {
  if (sample_rate == bp::SAMPLE_RATE) return mono;
  return resample_mono(mono.data(), mono.size(), sample_rate, bp::SAMPLE_RATE);
}

WindowedSignal::WindowedSignal(const std::vector<float>& model_rate_mono)
    : length_(model_rate_mono.size()),
      padded_(bp::pad_front(model_rate_mono, bp::LEFT_PADDING)),
      windows_(bp::window_count(padded_.size(), bp::WINDOW_HOP)) {
  if (windows_ == 0) throw std::runtime_error("No audio to transcribe");
  const auto size = [this](bp::Activations& a, std::size_t bins) {
    a.frames = windows_ * bp::FRAMES_PER_WINDOW;
    a.bins = bins;
    a.data.assign(a.frames * bins, 0.0f);
  };
  size(joined_.note, bp::NOTE_BINS);
  size(joined_.onset, bp::NOTE_BINS);
  size(joined_.contour, bp::CONTOUR_BINS);
}

void WindowedSignal::run(NoteModel& model, std::size_t w) {
  if (w >= windows_) throw std::out_of_range("Window " + std::to_string(w) + " of " + std::to_string(windows_));
  const std::size_t start = w * bp::WINDOW_HOP;
  const std::size_t row = w * bp::FRAMES_PER_WINDOW;
  float* note = joined_.note.data.data() + row * bp::NOTE_BINS;
  float* onset = joined_.onset.data.data() + row * bp::NOTE_BINS;
  float* contour = joined_.contour.data.data() + row * bp::CONTOUR_BINS;
  if (start + bp::WINDOW_SAMPLES <= padded_.size()) {
    model.run_window(padded_.data() + start, note, onset, contour);  // in place, no copy
    return;
  }
  std::vector<float> window(bp::WINDOW_SAMPLES);  // the end, zero-filled
  bp::fill_window(padded_, bp::WINDOW_HOP, w, window.data());
  model.run_window(window.data(), note, onset, contour);
}

ModelOutput WindowedSignal::output() const {
  ModelOutput out;
  out.note = bp::unwrap_output(joined_.note, bp::FRAMES_PER_WINDOW, length_, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  out.onset = bp::unwrap_output(joined_.onset, bp::FRAMES_PER_WINDOW, length_, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  out.contour =
      bp::unwrap_output(joined_.contour, bp::FRAMES_PER_WINDOW, length_, bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
  return out;
}

ModelOutput Transcriber::run_model(const std::vector<float>& model_rate_mono) {
  WindowedSignal signal(model_rate_mono);
  NoteModel& net = model();
  for (std::size_t w = 0; w < signal.windows(); ++w) signal.run(net, w);
  return signal.output();
}

Notes Transcriber::decode(const ModelOutput& out, const TranscribeOptions& options) {
  bp::DecodeOptions decode;
  decode.onset_threshold = options.onset_threshold;
  decode.frame_threshold = options.frame_threshold;
  decode.min_note_frames = minimum_note_frames(options.minimum_note_length);
  const std::vector<bp::NoteEvent> events = bp::decode_notes(out.note, out.onset, decode);

  Notes notes;
  notes.reserve(events.size());
  for (const bp::NoteEvent& e : events)
    notes.emplace_back(e.start_s, e.end_s, e.pitch, velocity_from_amplitude(e.amplitude));
  return notes;
}

Notes Transcriber::transcribe_model_rate(const std::vector<float>& mono, const TranscribeOptions& options) {
  return decode(run_model(mono), options);
}

Notes Transcriber::transcribe(const ChannelMajor& audio, const std::string& /*stem*/, int sample_rate,
                              const TranscribeOptions& options) {
  return transcribe_model_rate(to_model_rate(audio, sample_rate), options);
}

Notes Transcriber::transcribe(const std::vector<float>& mono, const std::string& /*stem*/, int sample_rate,
                              const TranscribeOptions& options) {
  return transcribe_model_rate(to_model_rate(mono, sample_rate), options);
}

}  // namespace morvelin
