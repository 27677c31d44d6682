#include "core/midi/midi_export.h"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <exception>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/base/paths.h"
#include "core/midi/midi_file.h"
#include "core/transcription/transcribe_silence.h"
#include "core/transcription/transcribe_stem.h"

namespace morvelin {

namespace fs = std::filesystem;

const char* const TEMPO_PROGRESS_TEXT = "テンポを調べています...";

std::string converting_progress_text(const std::string& stem, std::size_t index, std::size_t count) {
  std::string upper = stem;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "MIDI に変換中... " + upper + " (" + std::to_string(index) + "/" + std::to_string(count) + ")";
}

std::optional<double> accepted_tempo(const Grid& grid) {
  if (grid.confidence() >= MIN_TEMPO_CONFIDENCE) return grid.bpm();
  return std::nullopt;
}

namespace {

// A stem's audio: the job's own, or read now by its reader (then held only
// as long as the caller keeps it).
SharedChannels stem_audio(const MidiExportJob& job, const std::string& name) {
  for (const auto& [stem, audio] : job.stems) {
    if (stem != name) continue;
    if (audio) return audio;
    SharedChannels read = job.read_stem ? job.read_stem(name) : nullptr;
    if (!read) throw std::invalid_argument("Stem '" + name + "' has no audio");
    return read;
  }
  return nullptr;
}

bool has_stem(const MidiExportJob& job, const std::string& name) {
  return std::any_of(job.stems.begin(), job.stems.end(), [&](const auto& stem) { return stem.first == name; });
}

// Element-wise sum of every stem, in map order; the stems stay untouched.
// Each stem's levels for the silence test are taken on the way, into
// `levels` (so that no stem is read again for it).
std::unique_ptr<ChannelMajor> sum_of_stems(const MidiExportJob& job, std::map<std::string, StemLevels>& levels) {
  if (job.stems.empty()) return nullptr;
  std::unique_ptr<ChannelMajor> mix;
  for (const auto& entry : job.stems) {
    const std::string& name = entry.first;
    const SharedChannels audio = stem_audio(job, name);
    levels[name] = stem_levels(*audio);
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

bool is_candidate(const MidiExportJob& job, const std::string& name) {
  if (!has_stem(job, name)) return false;
  if (job.only && std::find(job.only->begin(), job.only->end(), name) == job.only->end()) return false;
  return name != "other" || job.merged_other_into.empty();
}

using Report = std::function<void(const std::string&)>;

// The stem pipeline over one stem's raw notes, its trace under `lock`.
Notes finish_stem(const MidiExportJob& job, const std::string& name, const ChannelMajor& audio, const Notes& raw,
                  const StemPipelineOptions& pipeline, std::mutex& lock) {
  StemPipelineOptions options = pipeline;
  if (job.trace) {
    options.trace = [&](const std::string& step, const Notes& notes) {
      const std::lock_guard<std::mutex> guard(lock);
      job.trace(name, step, notes);
    };
  }
  return transcribe_stem(audio, name, job.sample_rate, raw, options);
}

// A handed-in recogniser belongs to one thread: the stems one after another.
void recognize_one_by_one(const MidiExportJob& job, const std::vector<std::string>& targets,
                          const StemPipelineOptions& pipeline, const Report& report, const std::atomic<bool>& cancel,
                          std::vector<std::optional<Notes>>& finished) {
  std::mutex lock;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (cancel.load()) return;
    report(converting_progress_text(targets[i], i + 1, targets.size()));
    const SharedChannels audio = stem_audio(job, targets[i]);
    const Notes raw = job.recognizer->recognize(*audio, targets[i], job.sample_rate);
    finished[i] = finish_stem(job, targets[i], *audio, raw, pipeline, lock);
    if (job.fraction_done) job.fraction_done(static_cast<double>(i + 1) / static_cast<double>(targets.size()));
  }
}

// With a Transcriber the run's threads share the model windows of every
// stem: they take windows in stem order, the one that completes a stem's last
// window decodes it and runs its pipeline while the others go on with the
// next stem's windows, so no core waits for a long stem to end. A stem is
// brought to the model rate when its first window is wanted, so at most a
// stem or two are held at the model rate at once. The windows are the same
// whichever thread runs them, so the notes are those of a single thread.
void recognize_window_by_window(const MidiExportJob& job, const std::vector<std::string>& targets,
                                const StemPipelineOptions& pipeline, Transcriber& transcriber, const Report& report,
                                const std::atomic<bool>& cancel, std::vector<std::optional<Notes>>& finished) {
  if (targets.empty()) return;
  struct Stem {
    std::unique_ptr<WindowedSignal> signal;  // from its preparation to its decoding
    SharedChannels audio;                    // from its preparation to the end of its pipeline
    std::size_t windows = 0;
    std::size_t next = 0;  // first window not handed out
    std::size_t done = 0;  // windows run
  };
  std::vector<Stem> stems(targets.size());
  std::mutex lock;  // guards `stems`, `prepared`, `preparing`, `failure`, `units_done`, the callbacks
  std::condition_variable changed;
  std::size_t prepared = 0;  // stems [0, prepared) have their signal
  bool preparing = false;
  std::exception_ptr failure;
  // Progress in units: a window is one, a stem's pipeline a quarter of its
  // windows. Every stem has the same length, so the first stem's windows
  // stand for the others' until they are prepared.
  std::size_t units_done = 0;
  const auto pipeline_units = [](std::size_t windows) { return std::max<std::size_t>(1, windows / 4); };
  const auto tell_fraction = [&] {
    if (!job.fraction_done || prepared == 0) return;
    const std::size_t per_stem = stems[0].windows + pipeline_units(stems[0].windows);
    const double total = static_cast<double>(per_stem * targets.size());
    job.fraction_done(std::min(1.0, static_cast<double>(units_done) / total));
  };

  const auto work = [&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      if (failure || cancel.load()) return;
      try {
        // A window of a prepared stem, earliest stem first.
        std::size_t stem = 0;
        while (stem < prepared && stems[stem].next == stems[stem].windows) ++stem;
        if (stem < prepared) {
          Stem& s = stems[stem];
          const std::size_t w = s.next++;
          WindowedSignal* const signal = s.signal.get();
          guard.unlock();
          signal->run(transcriber.model(), w);
          guard.lock();
          ++units_done;
          tell_fraction();
          if (++s.done < s.windows) continue;
          // This thread ran the stem's last window: it finishes the stem.
          const std::unique_ptr<WindowedSignal> whole = std::move(s.signal);
          const SharedChannels audio = std::move(s.audio);
          guard.unlock();
          const ModelOutput output = whole->output();
          const Notes raw = Transcriber::decode(output);
          StemPipelineOptions with_contour = pipeline;
          with_contour.contour = &output.contour;
          with_contour.onsets = &output.onset;
          Notes notes = finish_stem(job, targets[stem], *audio, raw, with_contour, lock);
          guard.lock();
          finished[stem] = std::move(notes);
          units_done += pipeline_units(s.windows);
          tell_fraction();
          continue;
        }
        if (prepared == targets.size()) return;  // nothing left to hand out
        if (preparing) {
          changed.wait(guard);
          continue;
        }
        // No window to run: this thread brings the next stem to the model rate.
        preparing = true;
        const std::size_t i = prepared;
        report(converting_progress_text(targets[i], i + 1, targets.size()));
        guard.unlock();
        std::unique_ptr<WindowedSignal> signal;
        SharedChannels audio;
        try {
          audio = stem_audio(job, targets[i]);
          signal = std::make_unique<WindowedSignal>(Transcriber::to_model_rate(*audio, job.sample_rate));
        } catch (...) {
          guard.lock();
          preparing = false;
          throw;
        }
        guard.lock();
        stems[i].windows = signal->windows();
        stems[i].signal = std::move(signal);
        stems[i].audio = std::move(audio);
        prepared = i + 1;
        preparing = false;
        changed.notify_all();
      } catch (...) {
        if (!guard.owns_lock()) guard.lock();
        if (!failure) failure = std::current_exception();
        changed.notify_all();
        return;
      }
    }
  };

  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(MAX_EXPORT_THREADS, cores);
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

void run_export(const MidiExportJob& job, const ProgressFn& progress, const std::atomic<bool>& cancel,
                MidiExportResult& result) {
  const auto report = [&progress](const std::string& text) {
    if (progress) progress(text);
  };

  fs::create_directories(utf8_path(job.output_dir));

  // Stems that are read when their turn comes: the drums too, held only for
  // the tempo.
  const auto read_drums = [&job]() -> SharedChannels {
    if (job.drums) return job.drums;
    return job.read_stem && has_stem(job, "drums") ? stem_audio(job, "drums") : nullptr;
  };
  if (const SharedChannels drums = read_drums()) {
    report(TEMPO_PROGRESS_TEXT);
    const Grid grid = job.estimate_tempo ? job.estimate_tempo(*drums, job.sample_rate)
                                         : estimate_grid(*drums, job.sample_rate);
    result.tempo = accepted_tempo(grid);
    if (result.tempo) result.first_beat = grid.offset();
  }

  std::map<std::string, StemLevels> levels;
  const std::unique_ptr<ChannelMajor> mix = sum_of_stems(job, levels);

  std::vector<std::string> targets;
  for (const std::string& name : transcribable_stems()) {
    if (!is_candidate(job, name)) continue;
    if (is_silent(levels.at(name), mix.get())) {  // a candidate is one of the summed stems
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

  std::vector<std::optional<Notes>> finished(targets.size());
  if (job.recognizer) {
    recognize_one_by_one(job, targets, pipeline, report, cancel, finished);
  } else {
    std::unique_ptr<Transcriber> own;
    Transcriber* transcriber = job.transcriber;
    if (!transcriber) {
      own = std::make_unique<Transcriber>();
      transcriber = own.get();
    }
    recognize_window_by_window(job, targets, pipeline, *transcriber, report, cancel, finished);
  }
  for (std::size_t i = 0; i < targets.size() && finished[i]; ++i) result.notes.emplace_back(targets[i], *finished[i]);
  if (cancel.load() || result.notes.size() < targets.size()) {
    result.end = MidiExportEnd::cancelled;
    return;
  }

  // Every stem is transcribed before anything is written, so a cancelled run
  // leaves no file behind. Each file appears under its name only when
  // complete, one after another: a failure keeps the files written before it
  // (and the lists say which), and leaves the failed file's predecessor as it
  // was.
  const double tempo = result.tempo.value_or(DEFAULT_MIDI_TEMPO);
  for (const auto& [name, notes] : result.notes) {
    if (notes.empty()) {
      result.no_notes.push_back(name);
      continue;
    }
    const std::string path = path_utf8(utf8_path(job.output_dir) / utf8_path(job.song_name + "_" + name + ".mid"));
    OutputFile file(path);
    write_midi({{name, notes}}, file, tempo, result.first_beat);
    file.commit();
    result.written.push_back(file.path());
    result.exported.push_back(name);
  }

  result.end = MidiExportEnd::finished;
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
