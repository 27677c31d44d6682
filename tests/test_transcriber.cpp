#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_io.h"
#include "core/onnx/onnx.h"
#include "core/onnx/onnx_graph.h"
#include "core/base/paths.h"
#include "core/notes_model/transcriber.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

namespace bp = basic_pitch;
namespace fs = std::filesystem;
using test::fixture_path;
using test::read_f32;

std::string model_file() { return test::shared_dir() + "/models/basic_pitch/nmp.onnx"; }

double max_diff(const bp::Activations& a, const std::vector<float>& b) {
  EXPECT_EQ(a.data.size(), b.size());
  if (a.data.size() != b.size()) return INFINITY;
  return test::max_abs_diff(a.data.data(), b.data(), b.size());
}

// One run of the model over the fixture recording, shared by the parity tests.
const ModelOutput& fixture_output() {
  static const ModelOutput out = [] {
    Transcriber t(model_file());
    return t.run_model(read_f32(fixture_path("basic_pitch/vocadito_10_22050.f32")));
  }();
  return out;
}

std::vector<float> sine(double freq, double amplitude, double seconds, int rate) {
  std::vector<float> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
  return s;
}

ChannelMajor one_channel(const std::vector<float>& samples) {
  ChannelMajor a(1, samples.size());
  a.data = samples;
  return a;
}

// --- model parity -------------------------------------------------------------

// The model stage is checked on the fixture's 22050 Hz signal, so the
// resampler's own differences stay out of it.
TEST(TranscriberModel, UnwrappedOutputsMatchTheReference) {
  MORVELIN_NEEDS_SHARED();
  const ModelOutput& out = fixture_output();
  ASSERT_EQ(out.note.frames, 787u);
  ASSERT_EQ(out.onset.frames, 787u);
  ASSERT_EQ(out.contour.frames, 787u);
  ASSERT_EQ(out.note.bins, 88u);
  ASSERT_EQ(out.contour.bins, 264u);
  struct Case { const char* name; const bp::Activations* ours; };
  const Case cases[] = {{"note", &out.note}, {"onset", &out.onset}, {"contour", &out.contour}};
  for (const Case& c : cases) {
    const double vs_ref = max_diff(*c.ours, read_f32(fixture_path(std::string("basic_pitch/ref_") + c.name + ".f32")));
    const double vs_ort = max_diff(*c.ours, read_f32(fixture_path(std::string("basic_pitch/ort_") + c.name + ".f32")));
    EXPECT_LT(vs_ref, 1e-4) << c.name;
    // The fixture's ONNX Runtime run is one more float implementation (8e-5
    // from the reference itself); ours computes the constant-Q front in its
    // own order, and the per-window dB normalisation magnifies float noise
    // in the quietest bins, so the two agree to the reference's tolerance.
    EXPECT_LT(vs_ort, 1e-4) << c.name;
    std::printf("%-8s max |ours - ref| = %.2e, max |ours - ort| = %.2e\n", c.name, vs_ref, vs_ort);
  }
}

// Our front and tail with and without vector instructions, and the whole
// network in the runtime, agree to the reference's tolerance and give the
// same notes.
TEST(TranscriberModel, OwnOutputBranchesAgreeWithTheRuntime) {
  MORVELIN_NEEDS_SHARED();
  const std::vector<float> mono = read_f32(fixture_path("basic_pitch/vocadito_10_22050.f32"));
  const auto run = [&](NoteModelKernels kernels) {
    const std::unique_ptr<NoteModel> model = load_note_model(model_file(), kernels);
    WindowedSignal signal(mono);
    for (std::size_t w = 0; w < signal.windows(); ++w) signal.run(*model, w);
    return signal.output();
  };
  const ModelOutput runtime = run(NoteModelKernels::RUNTIME_ONLY);
  struct Case { const char* name; NoteModelKernels kernels; };
  const Case cases[] = {{"own", NoteModelKernels::OWN}, {"plain", NoteModelKernels::PLAIN}};
  for (const Case& c : cases) {
    const ModelOutput ours = run(c.kernels);
    const std::pair<const bp::Activations*, const bp::Activations*> pairs[] = {
        {&ours.note, &runtime.note}, {&ours.onset, &runtime.onset}, {&ours.contour, &runtime.contour}};
    for (const auto& [a, b] : pairs) {
      EXPECT_LT(max_diff(*a, b->data), 1e-4) << c.name;
      EXPECT_GT(*std::max_element(a->data.begin(), a->data.end()), 0.5f) << c.name;  // not all quiet
    }
    EXPECT_EQ(Transcriber::decode(ours), Transcriber::decode(runtime)) << c.name;
  }
}

// The model file with one constant changed: its bytes `from` replaced by
// `to` where they follow the initializer's name (its data comes after it).
std::string with_constant_changed(const std::string& bytes, const std::string& name, const std::string& from,
                                  const std::string& to) {
  for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const std::size_t value = bytes.find(from, at + name.size());
    if (value != std::string::npos && value - at < name.size() + 16) {
      std::string changed = bytes;
      changed.replace(value, from.size(), to);
      return changed;
    }
  }
  ADD_FAILURE() << "no initializer " << name << " with those bytes";
  return bytes;
}

template <typename T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The full name of the weight whose name contains `part`.
std::string weight_name(const OnnxGraph& g, const std::string& part) {
  for (const auto& [name, w] : g.weights)
    if (name.find(part) != std::string::npos) return name;
  ADD_FAILURE() << "no weight " << part;
  return part;
}

// A changed model is served by our own code only when it computes what the
// runtime computes from the file; otherwise the runtime runs it (bit for bit
// its results), and a model the runtime refuses is refused whichever code
// would run it. Before, our code took the front and tail it recognised and
// never ran the rest of the file: NaN weights gave notes where the runtime
// gives none, and a broken output shape went unnoticed.
TEST(TranscriberModel, ChangedModelsRunAsTheRuntimeRunsThem) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string bytes = test::read_file(model_file());
  const OnnxGraph graph = read_onnx_graph(bytes);
  std::string onset_stack;  // the 5x5 convolution over the harmonic stack, 8 -> 32 channels
  for (const auto& [name, w] : graph.weights)
    if (w.dims == std::vector<std::int64_t>{32, 8, 5, 5}) onset_stack = name;
  ASSERT_FALSE(onset_stack.empty());
  const std::vector<float> first16(graph.weights.at(onset_stack).values.begin(),
                                   graph.weights.at(onset_stack).values.begin() + 16);
  const std::string floor = weight_name(graph, "normalized_log_1/add/y");
  const std::string output_shape = "StatefulPartitionedCall:2_shape__747";
  ASSERT_EQ(*graph.int_weight(output_shape), (std::vector<std::int64_t>{-1, 172, 88}));

  struct Case {
    const char* what;
    std::string model;
    bool refused;  // by the runtime; else it runs and ours must give its results
  };
  const Case cases[] = {
      {"16 NaN weights", with_constant_changed(bytes, onset_stack, bytes_of(first16),
                                               bytes_of(std::vector<float>(16, std::nanf("")))), false},
      {"negative power floor", with_constant_changed(bytes, floor, bytes_of(graph.weights.at(floor).values),
                                                     bytes_of(std::vector<float>{-1.0f})), false},
      {"output shape of the note and onset changed",
       with_constant_changed(bytes, output_shape, bytes_of(std::vector<std::int64_t>{-1, 172, 88}),
                             bytes_of(std::vector<std::int64_t>{-1, 172, 87})), true},
  };
  constexpr std::size_t NOTE_VALUES = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * bp::NOTE_BINS;
  constexpr std::size_t CONTOUR_VALUES = static_cast<std::size_t>(bp::FRAMES_PER_WINDOW) * bp::CONTOUR_BINS;
  const std::vector<float> window = [] {
    const std::vector<float> tone = sine(440.0, 0.4, 2.0, bp::SAMPLE_RATE);
    return std::vector<float>(tone.begin(), tone.begin() + bp::WINDOW_SAMPLES);
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.model, bytes);
    const std::string path = dir.file("changed.onnx");
    std::ofstream(path, std::ios::binary) << c.model;
    const auto run = [&](NoteModelKernels kernels) {
      std::vector<float> out(2 * NOTE_VALUES + CONTOUR_VALUES);
      load_note_model(path, kernels)->run_window(window.data(), out.data(), out.data() + NOTE_VALUES,
                                                 out.data() + 2 * NOTE_VALUES);
      return out;
    };
    if (c.refused) {
      EXPECT_THROW(run(NoteModelKernels::RUNTIME_ONLY), OnnxError);
      EXPECT_THROW(run(NoteModelKernels::OWN), OnnxError);
      continue;
    }
    const std::vector<float> runtime = run(NoteModelKernels::RUNTIME_ONLY);
    for (const NoteModelKernels kernels : {NoteModelKernels::OWN, NoteModelKernels::PLAIN}) {
      const std::vector<float> ours = run(kernels);
      EXPECT_EQ(std::memcmp(ours.data(), runtime.data(), ours.size() * sizeof(float)), 0);
    }
  }
}

TEST(TranscriberModel, DecodedFixtureNotesEqualTheReferenceEvents) {
  MORVELIN_NEEDS_SHARED();
  // The package's own default minimum length, 127.7 ms, is 11 frames.
  ASSERT_EQ(minimum_note_frames(127.7), 11);
  bp::DecodeOptions options;
  options.min_note_frames = 11;
  const ModelOutput& out = fixture_output();
  const auto events = bp::decode_notes(out.note, out.onset, options);

  std::ifstream csv(fixture_path("basic_pitch/ref_note_events.csv"));
  std::string line;
  std::getline(csv, line);  // header
  std::size_t i = 0;
  const double frame = static_cast<double>(bp::FFT_HOP) / bp::SAMPLE_RATE;
  while (std::getline(csv, line) && !line.empty()) {
    double start = 0, end = 0, amplitude = 0;
    int pitch = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d,%lf", &start, &end, &pitch, &amplitude), 4) << line;
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i].pitch, pitch) << i;
    EXPECT_NEAR(events[i].start_s, start, frame) << i;
    EXPECT_NEAR(events[i].end_s, end, frame) << i;
    EXPECT_NEAR(events[i].amplitude, amplitude, 1e-3) << i;
    ++i;
  }
  EXPECT_EQ(i, 28u);
  EXPECT_EQ(events.size(), i);
}

// The whole road from the 44.1 kHz file: channel handling, our resampler,
// the model and the decoder give the reference notes.
TEST(TranscriberModel, FixtureFileGivesTheReferenceNotes) {
  MORVELIN_NEEDS_SHARED();
  const LoadedAudio loaded = load_audio(fixture_path("basic_pitch/vocadito_10.wav"));
  Transcriber t(model_file());
  TranscribeOptions options;
  options.minimum_note_length = 127.7;
  const Notes notes = t.transcribe(to_channel_major(*loaded.audio), "vocals", loaded.sample_rate, options);

  std::ifstream csv(fixture_path("basic_pitch/ref_note_events.csv"));
  std::string line;
  std::getline(csv, line);  // header
  const double frame = static_cast<double>(bp::FFT_HOP) / bp::SAMPLE_RATE;
  std::size_t i = 0;
  while (std::getline(csv, line) && !line.empty()) {
    double start = 0, end = 0, amplitude = 0;
    int pitch = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d,%lf", &start, &end, &pitch, &amplitude), 4) << line;
    ASSERT_LT(i, notes.size());
    EXPECT_EQ(notes[i].pitch(), pitch) << i;
    EXPECT_NEAR(notes[i].start(), start, frame) << i;
    EXPECT_NEAR(notes[i].end(), end, frame) << i;
    EXPECT_NEAR(notes[i].velocity(), std::nearbyint(127.0 * amplitude), 1.0) << i;
    ++i;
  }
  EXPECT_EQ(notes.size(), i);
}

// Windows run by two threads in an order of their own, with stretches of
// digital silence between the sounds (the network runs a silent window once
// and copies its rows after), give the bits of every window run plainly, one
// session call each.
TEST(TranscriberModel, SharedWindowsAndSilenceGiveTheBitsOfPlainRuns) {
  MORVELIN_NEEDS_SHARED();
  std::vector<float> mono = sine(220.0, 0.4, 2.5, 22050);
  mono.resize(mono.size() + 7 * 22050, 0.0f);  // several whole silent windows
  const std::vector<float> tail = sine(330.0, 0.3, 2.0, 22050);
  mono.insert(mono.end(), tail.begin(), tail.end());
  mono.resize(mono.size() + 3 * 22050, 0.0f);

  // Plain runs: every window through its own model call, one after another.
  const std::unique_ptr<NoteModel> model = load_note_model(model_file());
  const std::vector<float> padded = bp::pad_front(mono, bp::LEFT_PADDING);
  const std::size_t windows = bp::window_count(padded.size(), bp::WINDOW_HOP);
  ModelOutput joined;
  joined.note = bp::Activations(windows * bp::FRAMES_PER_WINDOW, bp::NOTE_BINS);
  joined.onset = bp::Activations(windows * bp::FRAMES_PER_WINDOW, bp::NOTE_BINS);
  joined.contour = bp::Activations(windows * bp::FRAMES_PER_WINDOW, bp::CONTOUR_BINS);
  std::vector<float> window(bp::WINDOW_SAMPLES);
  std::size_t silent = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    bp::fill_window(padded, bp::WINDOW_HOP, w, window.data());
    silent += std::all_of(window.begin(), window.end(), [](float v) { return v == 0.0f; }) ? 1 : 0;
    const std::size_t row = w * bp::FRAMES_PER_WINDOW;
    model->run_window(window.data(), &joined.note.data[row * bp::NOTE_BINS], &joined.onset.data[row * bp::NOTE_BINS],
                      &joined.contour.data[row * bp::CONTOUR_BINS]);
  }
  ASSERT_GE(silent, 3u);

  Transcriber t(model_file());
  WindowedSignal signal(mono);
  ASSERT_EQ(signal.windows(), windows);
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    // From the last window back, so silent windows come before the first sound.
    for (std::size_t i = next++; i < windows; i = next++) signal.run(t.model(), windows - 1 - i);
  };
  std::thread helper(worker);
  worker();
  helper.join();
  const ModelOutput shared = signal.output();

  for (std::size_t k = 0; k < 3; ++k) {
    const bp::Activations& joined_k = k == 0 ? joined.note : k == 1 ? joined.onset : joined.contour;
    const bp::Activations plain =
        bp::unwrap_output(joined_k, bp::FRAMES_PER_WINDOW, mono.size(), bp::OVERLAP_FRAMES, bp::WINDOW_HOP);
    const bp::Activations& ours = k == 0 ? shared.note : k == 1 ? shared.onset : shared.contour;
    ASSERT_EQ(ours.frames, plain.frames) << k;
    EXPECT_EQ(std::memcmp(ours.data.data(), plain.data.data(), plain.data.size() * sizeof(float)), 0) << k;
  }
  EXPECT_EQ(Transcriber::decode(shared), t.transcribe(mono, "piano", 22050));
}

// --- conversions ----------------------------------------------------------------

TEST(Transcriber, VelocityIsRoundedHalfToEvenAndClipped) {
  struct Case { double amplitude; int velocity; };
  const Case cases[] = {{0.0, 1}, {1.0, 127}, {0.5, 64}, {0.003, 1}, {-0.2, 1}, {1.3, 127}, {0.7, 89}, {NAN, 1}};
  for (const Case& c : cases) EXPECT_EQ(velocity_from_amplitude(c.amplitude), c.velocity) << c.amplitude;
}

TEST(Transcriber, MinimumNoteLengthInFramesRoundsHalfToEven) {
  EXPECT_EQ(minimum_note_frames(58.0), 5);  // 4.996 frames
  EXPECT_EQ(minimum_note_frames(127.7), 11);
  EXPECT_EQ(minimum_note_frames(0.0), 0);
  // Lengths that land exactly half-way between two frame counts.
  for (int whole : {2, 3, 4}) {
    const double ms = (whole + 0.5) * bp::FFT_HOP / bp::SAMPLE_RATE * 1000.0;
    ASSERT_EQ(ms / 1000.0 * (static_cast<double>(bp::SAMPLE_RATE) / bp::FFT_HOP), whole + 0.5) << ms;
    EXPECT_EQ(minimum_note_frames(ms), whole % 2 == 0 ? whole : whole + 1) << ms;
  }
}

TEST(Transcriber, ToModelRateAveragesChannelsAndResamplesOnlyWhenNeeded) {
  const std::vector<float> a = sine(300.0, 0.5, 0.2, 22050);
  const std::vector<float> b = sine(500.0, 0.25, 0.2, 22050);
  // Already at the model rate: unchanged, bit for bit.
  EXPECT_EQ(Transcriber::to_model_rate(a, 22050), a);
  EXPECT_EQ(Transcriber::to_model_rate(one_channel(a), 22050), a);

  ChannelMajor stereo(2, a.size());
  std::copy(a.begin(), a.end(), stereo.channel(0));
  std::copy(b.begin(), b.end(), stereo.channel(1));
  const std::vector<float> mono = Transcriber::to_model_rate(stereo, 22050);
  ASSERT_EQ(mono.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(mono[i], (a[i] + b[i]) / 2.0f) << i;

  // 44100 Hz becomes half as many samples (rounded up), and the tone survives.
  const std::vector<float> high = sine(300.0, 0.5, 0.2, 44100);
  const std::vector<float> halved = Transcriber::to_model_rate(std::vector<float>(high.begin(), high.end() - 1), 44100);
  EXPECT_EQ(halved.size(), (high.size() - 1 + 1) / 2);
  EXPECT_LT(test::max_abs_diff(halved.data() + 200, a.data() + 200, 4000), 1e-3);
}

// --- transcription ----------------------------------------------------------------

TEST(Transcriber, TwoSecond220HzToneGivesPitch57) {
  MORVELIN_NEEDS_SHARED();
  Transcriber t(model_file());
  const Notes notes = t.transcribe(one_channel(sine(220.0, 0.4, 2.0, 44100)), "vocals", 44100);
  ASSERT_FALSE(notes.empty());
  bool found = false;
  for (const Note& n : notes) {
    found = found || n.pitch() == 57;
    EXPECT_GE(n.velocity(), 1);
    EXPECT_LE(n.velocity(), 127);
    EXPECT_LT(n.start(), n.end());
  }
  EXPECT_TRUE(found);
}

TEST(Transcriber, StemNameDoesNotChangeTheNotes) {
  MORVELIN_NEEDS_SHARED();
  Transcriber t(model_file());
  std::vector<float> chord = sine(220.0, 0.3, 3.0, 22050);
  const std::vector<float> fifth = sine(330.0, 0.2, 3.0, 22050);
  for (std::size_t i = 0; i < chord.size(); ++i) chord[i] += fifth[i];
  const Notes as_bass = t.transcribe(chord, "bass", 22050);
  const Notes as_piano = t.transcribe(chord, "piano", 22050);
  ASSERT_FALSE(as_bass.empty());
  EXPECT_EQ(as_bass, as_piano);
}

TEST(Transcriber, ModelIsLoadedOnceAndReused) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string path = dir.file("nmp.onnx");
  fs::copy_file(model_file(), path);
  Transcriber t(path);
  EXPECT_FALSE(t.loaded());  // the constructor loads nothing
  const std::vector<float> tone = sine(440.0, 0.4, 1.0, 22050);
  const Notes first = t.transcribe(tone, "piano", 22050);
  ASSERT_TRUE(t.loaded());
  NoteModel* loaded = &t.model();
  // With the file gone, only the model already in memory can serve the call.
  fs::remove(path);
  const Notes second = t.transcribe(tone, "piano", 22050);
  EXPECT_EQ(first, second);
  EXPECT_EQ(&t.model(), loaded);
}

TEST(Transcriber, FailedLoadReachesTheCallerAndIsRetried) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string path = dir.file("nmp.onnx");
  Transcriber t(path);
  const std::vector<float> tone = sine(440.0, 0.4, 1.0, 22050);
  EXPECT_THROW(t.transcribe(tone, "piano", 22050), OnnxError);
  EXPECT_FALSE(t.loaded());
  fs::copy_file(model_file(), path);
  EXPECT_NO_THROW(t.transcribe(tone, "piano", 22050));
  EXPECT_TRUE(t.loaded());
}

TEST(Transcriber, ModelWithOtherOutputsIsRefused) {
  MORVELIN_NEEDS_SHARED();
  Transcriber t(fixture_path("ast/ast_stand_in.onnx"));
  try {
    t.model();
    FAIL() << "a model without the note outputs was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(t.loaded());
}

TEST(Transcriber, EmptyPathMeansTheInstalledDefault) {
  EXPECT_EQ(default_model_path(), models_dir() + "/basic_pitch/nmp.onnx");
  Transcriber absent;
  Transcriber empty("");
  EXPECT_EQ(absent.model_path(), default_model_path());
  EXPECT_EQ(empty.model_path(), default_model_path());
  EXPECT_EQ(Transcriber("x/y.onnx").model_path(), "x/y.onnx");
  if (!fs::exists(default_model_path())) GTEST_SKIP() << "models not installed (scripts/fetch_models.sh)";
  EXPECT_NO_THROW(empty.model());
}

TEST(Transcriber, SilenceAndEmptyAudioGiveNoNotes) {
  MORVELIN_NEEDS_SHARED();
  Transcriber t(model_file());
  EXPECT_TRUE(t.transcribe(std::vector<float>(), "bass", 44100).empty());
  EXPECT_TRUE(t.transcribe(std::vector<float>(44100, 0.0f), "bass", 44100).empty());
}

}  // namespace
}  // namespace morvelin
