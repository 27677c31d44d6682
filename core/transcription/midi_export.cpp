/*
 * Runs a MIDI export job. It estimates the tempo from the drums, sums all stems into a mix, and
 * keeps the transcribable stems that are not silent against that mix. It then transcribes them on
 * one or more threads and writes one .mid file per stem that has notes. run_export does the work
 * and may throw; export_midi turns any exception into a failed result carrying its message.
 * Workers share the next index, the first failure and the results under one mutex, which also
 * serialises the progress and trace callbacks. Files are written only once every target has
 * finished.
 */
#include "core/transcription/midi_export.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/base/paths.h"
#include "core/transcription/midi_file.h"
#include "core/transcription/transcribe_silence.h"
#include "core/transcription/transcribe_stem.h"

namespace morvelin {

namespace fs = std::filesystem;

const char* const TEMPO_PROGRESS_TEXT = "テンポを調べています...";

std::string converting_progress_text(const std::string& stem, std::size_t index, std::size_t count) {
  std::string upper = stem;
  // Each byte goes to std::toupper as unsigned char, so bytes above 127 stay defined.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "MIDI に変換中... " + upper + " (" + std::to_string(index) + "/" + std::to_string(count) + ")";
}

std::optional<double> accepted_tempo(const Grid& grid) {
  // Below MIN_TEMPO_CONFIDENCE there is no tempo, so no first beat is set and files use
  // DEFAULT_MIDI_TEMPO.
  if (grid.confidence() >= MIN_TEMPO_CONFIDENCE) return grid.bpm();
  return std::nullopt;
}

namespace {

// Element-wise sum of every stem, in map order; the stems stay untouched.
std::unique_ptr<ChannelMajor> sum_of_stems(const std::vector<std::pair<std::string, SharedChannels>>& stems) {
  // With no stems the result is nullptr. The first stem is copied, and each later one must match
  // its channels and frames or invalid_argument is thrown.
  if (stems.empty()) return nullptr;
  std::unique_ptr<ChannelMajor> mix;
  for (const auto& [name, audio] : stems) {
    if (!audio) throw std::invalid_argument("Stem '" + name + "' has no audio");
    if (!mix) {
      mix = std::make_unique<ChannelMajor>(*audio);
      continue;
    }
    if (audio->channels != mix->channels || audio->frames != mix->frames)
      throw std::invalid_argument("Stem '" + name + "' differs in shape from the other stems");
    for (std::size_t i = 0; i < mix->data.size(); ++i) mix->data[i] += audio->data[i];
  }
  return mix;
}

const ChannelMajor* find_stem(const MidiExportJob& job, const std::string& name) {
  for (const auto& [stem, audio] : job.stems)
    if (stem == name) return audio.get();
  return nullptr;
}

// A stem is excluded when absent, when job.only is set without it, or when it is "other" and
// merged_other_into is non-empty.
bool is_candidate(const MidiExportJob& job, const std::string& name) {
  if (!find_stem(job, name)) return false;
  if (job.only && std::find(job.only->begin(), job.only->end(), name) == job.only->end()) return false;
  return name != "other" || job.merged_other_into.empty();
}

void run_export(const MidiExportJob& job, const ProgressFn& progress, const std::atomic<bool>& cancel,
                MidiExportResult& result) {
  const auto report = [&progress](const std::string& text) {
    if (progress) progress(text);
  };

  fs::create_directories(utf8_path(job.output_dir));

  if (job.drums) {
    report(TEMPO_PROGRESS_TEXT);
    // A handed-in estimator replaces estimate_grid.
    const Grid grid = job.estimate_tempo ? job.estimate_tempo(*job.drums, job.sample_rate)
                                         : estimate_grid(*job.drums, job.sample_rate);
    result.tempo = accepted_tempo(grid);
    if (result.tempo) result.first_beat = grid.offset();
  }

  const std::unique_ptr<ChannelMajor> mix = sum_of_stems(job.stems);

  std::unique_ptr<Transcriber> own_recognizer;
  NoteRecognizer* recognizer = job.recognizer;
  // Helper threads are allowed only when the recogniser is built here.
  if (!recognizer) {
    own_recognizer = std::make_unique<Transcriber>();
    recognizer = own_recognizer.get();
  }

  std::vector<std::string> targets;
  for (const std::string& name : transcribable_stems()) {
    if (!is_candidate(job, name)) continue;
    // is_candidate already found the stem, so the dereference holds; mix is null only when there
    // are no stems, and then nothing is a candidate.
    if (is_silent(*find_stem(job, name), mix.get())) {
      result.skipped.push_back(name);
    } else {
      targets.push_back(name);
    }
  }

  StemPipelineOptions pipeline;
  pipeline.bpm = result.tempo;
  pipeline.grid_offset = result.first_beat;
  pipeline.quantize_strength = job.quantize_strength;
  pipeline.mix = mix.get();

  // Stems are independent: with a recogniser of its own the run works on up
  // to MAX_EXPORT_THREADS stems at once, each thread with its own model (a
  // handed-in recogniser belongs to one thread, so it works alone).
  std::size_t workers = 1;
  if (own_recognizer) {
    // hardware_concurrency() may return 0, hence the floor of 1. Example: 3 targets on 16 cores
    // give min(MAX_EXPORT_THREADS, 16, 3) workers.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    workers = std::min({MAX_EXPORT_THREADS, cores, std::max<std::size_t>(1, targets.size())});
  }
  std::mutex lock;  // guards the callbacks and the fields below
  std::size_t next = 0;
  std::exception_ptr failure;
  std::vector<std::optional<Notes>> finished(targets.size());
  const auto work = [&](NoteRecognizer& own) {
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard<std::mutex> guard(lock);
        // A worker stops at the first failure, at the end of the list or on cancel. Indices go out
        // in order, so progress counts up.
        if (failure || next == targets.size() || cancel.load()) return;
        i = next++;
        report(converting_progress_text(targets[i], i + 1, targets.size()));
      }
      try {
        const std::string& name = targets[i];
        const ChannelMajor& audio = *find_stem(job, name);
        const Notes raw = own.recognize(audio, name, job.sample_rate);
        StemPipelineOptions options = pipeline;
        if (job.trace) {
          options.trace = [&](const std::string& step, const Notes& notes) {
            // Trace calls take the same mutex, so job.trace never runs on two threads at once.
            const std::lock_guard<std::mutex> guard(lock);
            job.trace(name, step, notes);
          };
        }
        Notes done = transcribe_stem(audio, name, job.sample_rate, raw, options);
        const std::lock_guard<std::mutex> guard(lock);
        finished[i] = std::move(done);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        // Only the first exception is kept; later workers see it and stop.
        if (!failure) failure = std::current_exception();
        return;
      }
    }
  };
  std::vector<std::unique_ptr<Transcriber>> helper_models;
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers; ++w) {
    helper_models.push_back(std::make_unique<Transcriber>());
    helpers.emplace_back(work, std::ref(*helper_models.back()));
  }
  // The calling thread works too, with the job's recogniser or the one built here; each helper has
  // its own Transcriber.
  work(*recognizer);
  for (std::thread& t : helpers) t.join();
  // Rethrown only after every helper has joined.
  if (failure) std::rethrow_exception(failure);
  // Results are taken in target order up to the first missing one, and fewer results than targets
  // also mark the run cancelled.
  for (std::size_t i = 0; i < targets.size() && finished[i]; ++i) result.notes.emplace_back(targets[i], *finished[i]);
  if (cancel.load() || result.notes.size() < targets.size()) {
    result.end = MidiExportEnd::cancelled;
    return;
  }

  // Every stem is transcribed before anything is written, so a cancelled run
  // leaves no file behind.
  const double tempo = result.tempo.value_or(DEFAULT_MIDI_TEMPO);
  for (const auto& [name, notes] : result.notes) {
    // A stem with no notes gets no file and is listed in no_notes.
    if (notes.empty()) {
      result.no_notes.push_back(name);
      continue;
    }
    // Example: song "demo" and stem "bass" give demo_bass.mid in output_dir.
    const std::string path = path_utf8(utf8_path(job.output_dir) / utf8_path(job.song_name + "_" + name + ".mid"));
    write_midi({{name, notes}}, path, tempo, result.first_beat);
    result.written.push_back(path);
    result.exported.push_back(name);
  }

  result.end = MidiExportEnd::finished;
  // text is the single file's path, or the folder when several files were written.
  if (result.written.size() == 1) result.text = result.written.front();
  else if (result.written.size() > 1) result.text = job.output_dir;
}

}  // namespace

MidiExportResult export_midi(const MidiExportJob& job, const ProgressFn& progress, const std::atomic<bool>& cancel) {
  MidiExportResult result;
  try {
    run_export(job, progress, cancel, result);
  } catch (const std::exception& e) {
    result.end = MidiExportEnd::failed;
    result.text = e.what();
  } catch (...) {
    result.end = MidiExportEnd::failed;
    result.text = "Unknown error";
  }
  return result;
}

}  // namespace morvelin
