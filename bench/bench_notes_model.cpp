// Note recognition and the stem pipeline over the five pitched stems of a
// synthetic four-minute song at 44100 Hz: the rate conversion, the model
// windows (with unwrapping), the note decoding and the stem pipeline timed apart,
// then the whole MIDI export as the window runs it. Goal: the whole export in
// at most 0.15 x the song's length (36 s).
//
//   bench_notes_model [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/midi/midi_export.h"
#include "core/midi/tempo.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/transcriber.h"
#include "core/transcription/transcribe_stem.h"

namespace morvelin {
namespace {

constexpr int RATE = 44100;
constexpr double SONG_SECONDS = 240.0;
constexpr double BPM = 120.0;

std::string model_file() { return std::string(MORVELIN_SHARED_DIR) + "/models/basic_pitch/nmp.onnx"; }

struct Part {
  const char* name;
  int low, high;  // pitches the part plays
  int voices;     // notes sounding together
  double level;
};
const Part PARTS[] = {{"bass", 28, 52, 1, 0.35},
                      {"guitar", 45, 76, 2, 0.18},
                      {"piano", 40, 84, 3, 0.15},
                      {"vocals", 50, 74, 1, 0.25},
                      {"other", 55, 88, 2, 0.12}};

// One period of a tone with a few decaying harmonics.
std::vector<float> wavetable() {
  std::vector<float> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double phase = 2.0 * M_PI * static_cast<double>(i) / table.size();
    table[i] = static_cast<float>(std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase) +
                                  0.12 * std::sin(4 * phase));
  }
  return table;
}

// Notes on an eighth-note grid with some held longer, decaying envelopes.
SharedChannels render(const Part& part, std::mt19937& rng) {
  static const std::vector<float> table = wavetable();
  const std::size_t frames = static_cast<std::size_t>(SONG_SECONDS * RATE);
  auto audio = std::make_shared<ChannelMajor>(2, frames);
  float* left = audio->channel(0);
  const double eighth = 60.0 / BPM / 2.0;
  std::uniform_int_distribution<int> pitch(part.low, part.high);
  std::uniform_int_distribution<int> length(1, 4);
  for (int voice = 0; voice < part.voices; ++voice) {
    double t = 0.0;
    while (t < SONG_SECONDS - 2.0) {
      const double duration = eighth * length(rng);
      const double freq = 440.0 * std::pow(2.0, (pitch(rng) - 69) / 12.0);
      const std::size_t first = static_cast<std::size_t>(t * RATE);
      const std::size_t count = static_cast<std::size_t>(duration * RATE);
      double phase = 0.0;
      const double step = freq * table.size() / RATE;
      for (std::size_t i = 0; i < count && first + i < frames; ++i) {
        const double env = part.level * std::exp(-3.0 * static_cast<double>(i) / RATE) *
                           std::min(1.0, static_cast<double>(count - i) / 200.0);
        left[first + i] += static_cast<float>(env * table[static_cast<std::size_t>(phase) % table.size()]);
        phase += step;
      }
      t += duration;
    }
  }
  std::copy(left, left + frames, audio->channel(1));
  return audio;
}

SharedChannels drums() {
  const std::size_t frames = static_cast<std::size_t>(SONG_SECONDS * RATE);
  auto audio = std::make_shared<ChannelMajor>(2, frames);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  const std::size_t beat = static_cast<std::size_t>(60.0 / BPM * RATE);
  for (std::size_t start = 0; start < frames; start += beat)
    for (std::size_t i = start; i < std::min(start + 2000, frames); ++i) {
      const float v = noise(rng) * std::exp(-static_cast<float>(i - start) / 400.0f);
      audio->channel(0)[i] = v;
      audio->channel(1)[i] = v;
    }
  return audio;
}

struct Song {
  std::vector<std::pair<std::string, SharedChannels>> stems;  // drums first
  ChannelMajor mix;
};

const Song& song() {
  static const Song s = [] {
    Song song;
    std::mt19937 rng(2024);
    song.stems.emplace_back("drums", drums());
    for (const Part& part : PARTS) song.stems.emplace_back(part.name, render(part, rng));
    song.mix = *song.stems[0].second;
    for (std::size_t i = 1; i < song.stems.size(); ++i)
      for (std::size_t k = 0; k < song.mix.data.size(); ++k) song.mix.data[k] += song.stems[i].second->data[k];
    return song;
  }();
  return s;
}

// The pitched stems at the model rate.
const std::map<std::string, std::vector<float>>& model_rate_stems() {
  static const auto stems = [] {
    std::map<std::string, std::vector<float>> out;
    for (std::size_t i = 1; i < song().stems.size(); ++i)
      out[song().stems[i].first] = Transcriber::to_model_rate(*song().stems[i].second, RATE);
    return out;
  }();
  return stems;
}

const std::map<std::string, ModelOutput>& model_outputs() {
  static const auto outputs = [] {
    std::map<std::string, ModelOutput> out;
    Transcriber transcriber(model_file());
    for (const auto& [name, mono] : model_rate_stems()) out[name] = transcriber.run_model(mono);
    return out;
  }();
  return outputs;
}

const std::map<std::string, Notes>& raw_notes() {
  static const auto notes = [] {
    std::map<std::string, Notes> out;
    basic_pitch::DecodeOptions options;
    options.min_note_frames = minimum_note_frames(58.0);
    for (const auto& [name, o] : model_outputs()) {
      Notes& notes = out[name];
      for (const auto& e : basic_pitch::decode_notes(o.note, o.onset, options))
        notes.emplace_back(e.start_s, e.end_s, e.pitch, velocity_from_amplitude(e.amplitude));
    }
    return out;
  }();
  return notes;
}

// 44100 Hz stereo to 22050 Hz mono for the five stems.
void BM_ToModelRate(benchmark::State& state) {
  const Song& s = song();
  for (auto _ : state)
    for (std::size_t i = 1; i < s.stems.size(); ++i)
      benchmark::DoNotOptimize(Transcriber::to_model_rate(*s.stems[i].second, RATE).data());
}
BENCHMARK(BM_ToModelRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

// Model windows and unwrapping for the five stems.
void BM_ModelWindows(benchmark::State& state) {
  const auto& stems = model_rate_stems();
  Transcriber transcriber(model_file());
  transcriber.model();
  for (auto _ : state)
    for (const auto& [name, mono] : stems) benchmark::DoNotOptimize(transcriber.run_model(mono).note.data.data());
}
BENCHMARK(BM_ModelWindows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

// One window of noise through the network: our output branches (0), the
// same without vector instructions (1), the whole network in the runtime (2).
void BM_OneWindow(benchmark::State& state) {
  const NoteModelKernels kinds[] = {NoteModelKernels::OWN, NoteModelKernels::PLAIN, NoteModelKernels::RUNTIME_ONLY};
  const std::unique_ptr<NoteModel> model = load_note_model(model_file(), kinds[state.range(0)]);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> window(basic_pitch::WINDOW_SAMPLES);
  for (float& v : window) v = noise(rng);
  std::vector<float> note(basic_pitch::FRAMES_PER_WINDOW * basic_pitch::NOTE_BINS), onset(note.size()),
      contour(basic_pitch::FRAMES_PER_WINDOW * basic_pitch::CONTOUR_BINS);
  for (auto _ : state) model->run_window(window.data(), note.data(), onset.data(), contour.data());
}
BENCHMARK(BM_OneWindow)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40)->MeasureProcessCPUTime();

// Loading the model (once per MIDI export): with our own code (0), which
// includes checking it against the runtime on a test window, and with the
// runtime alone (1).
void BM_LoadModel(benchmark::State& state) {
  const NoteModelKernels kinds[] = {NoteModelKernels::OWN, NoteModelKernels::RUNTIME_ONLY};
  for (auto _ : state) benchmark::DoNotOptimize(load_note_model(model_file(), kinds[state.range(0)]).get());
}
BENCHMARK(BM_LoadModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

void BM_Decoding(benchmark::State& state) {
  const auto& outputs = model_outputs();
  basic_pitch::DecodeOptions options;
  options.min_note_frames = minimum_note_frames(58.0);
  std::size_t notes = 0;
  for (auto _ : state) {
    notes = 0;
    for (const auto& [name, out] : outputs) notes += basic_pitch::decode_notes(out.note, out.onset, options).size();
  }
  state.counters["raw_notes"] = static_cast<double>(notes);
}
BENCHMARK(BM_Decoding)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();

void BM_Pipeline(benchmark::State& state) {
  const Song& s = song();
  const auto& raw = raw_notes();
  StemPipelineOptions options;
  options.bpm = BPM;
  options.mix = &s.mix;
  std::size_t notes = 0;
  for (auto _ : state) {
    notes = 0;
    for (std::size_t i = 1; i < s.stems.size(); ++i) {
      const auto& [name, audio] = s.stems[i];
      notes += transcribe_stem(*audio, name, RATE, raw.at(name), options).size();
    }
  }
  state.counters["finished_notes"] = static_cast<double>(notes);
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

// The whole export: tempo, silence tests, recognition, pipeline, files.
// Argument 0: one handed-in recogniser (the stems one after another);
// 1: the export's own model, as the window and the command line run it (two
// threads sharing the model windows of every stem).
void BM_WholeExport(benchmark::State& state) {
  const Song& s = song();
  const std::string dir = (std::filesystem::temp_directory_path() / "morvelin-bench-midi").string();
  Transcriber transcriber(model_file());
  MidiExportJob job;
  job.stems = s.stems;
  job.output_dir = dir;
  job.song_name = "bench";
  job.sample_rate = RATE;
  job.drums = s.stems[0].second;
  job.recognizer = state.range(0) == 0 ? &transcriber : nullptr;
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    const MidiExportResult r = export_midi(job, nullptr, cancel);
    if (r.end != MidiExportEnd::finished) state.SkipWithError(r.text.c_str());
    state.counters["files"] = static_cast<double>(r.written.size());
    state.counters["bpm"] = r.tempo.value_or(0.0);
  }
  state.counters["x_realtime"] = benchmark::Counter(SONG_SECONDS, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WholeExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
