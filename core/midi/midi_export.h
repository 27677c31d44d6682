// The MIDI export of a whole separation: the tempo from the drum stem, the
// silent stems left out, note recognition and the stem pipeline for every
// other pitched stem, then one Standard MIDI File per part that has notes.
// The Qt MidiWorker runs export_midi on its own thread and turns the result
// into its signals; the command-line tool runs it directly, so both share
// this one implementation.
// Thread-safety: export_midi runs on the calling thread and, unless a
// recogniser is handed in, on one helper thread that shares the model windows
// and stems with it; `progress` is called from either, never twice at once.
// The cancel flag may be set from any thread at any time; it is read before
// each model window (each stem with a handed-in recogniser) and after the
// last stem. The stems are only read.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/audio_types.h"
#include "core/midi/tempo.h"
#include "core/notes_model/notes.h"
#include "core/notes_model/transcriber.h"

namespace morvelin {

// A tempo estimate is believed only from this confidence up.
constexpr double MIN_TEMPO_CONFIDENCE = 0.15;
// Tempo written into the files when the drums gave none.
constexpr double DEFAULT_MIDI_TEMPO = 120.0;

// "テンポを調べています..." (checking the tempo...).
extern const char* const TEMPO_PROGRESS_TEXT;
// "MIDI に変換中... BASS (1/3)" (converting to MIDI...).
std::string converting_progress_text(const std::string& stem, std::size_t index, std::size_t count);

using TempoEstimator = std::function<Grid(const ChannelMajor& drums, double sample_rate)>;

struct MidiExportJob {
  // Every stem of the separation, drums included (the silence test compares
  // each stem with the sum of all of them), in map order; equal shapes. A
  // stem without audio is read by `read_stem`.
  std::vector<std::pair<std::string, SharedChannels>> stems;
  // Reads a stem listed without audio each time the export needs it (for
  // the sum of the stems, the silence test, the tempo, and once more when its
  // turn comes), so that long songs are not held whole: at most the sum and
  // a stem or three at once. Called from one thread at a time, possibly a
  // helper thread; it may throw (a failure of the run).
  std::function<SharedChannels(const std::string& name)> read_stem;
  std::string output_dir;     // created with missing parents
  std::string song_name;      // files are <song_name>_<stem>.mid
  int sample_rate = 0;        // of every stem
  SharedChannels drums;       // for the tempo; none: the "drums" stem through read_stem, else 120 BPM unquantised
  double quantize_strength = 1.0;
  // A recogniser of the caller's (tests): the stems run one after another on
  // the calling thread. None: `transcriber`, shared by the run's threads.
  NoteRecognizer* recognizer = nullptr;
  // The model to share between the run's threads, so that a batch loads it
  // once; none: a Transcriber with the default model, loaded for the run.
  Transcriber* transcriber = nullptr;
  std::optional<std::vector<std::string>> only;  // restricts the export to these stems
  std::string merged_other_into;  // set when separation moved "other" into piano or guitar
  TempoEstimator estimate_tempo;  // empty: estimate_grid
  // Sees each stem's notes after every step of its pipeline (never two calls
  // at once, possibly from a helper thread); none: nothing is reported.
  std::function<void(const std::string& stem, const std::string& step, const Notes& notes)> trace;
  // Sees the share of the recognition done, 0..1, after each model window
  // and after each stem's pipeline (a pipeline counts as a quarter of its
  // stem's windows), so a long part moves too; same threads and rule as
  // `trace`. None: nothing is reported.
  std::function<void(double fraction)> fraction_done;
};

// Threads working on the model windows and stems at once (without a
// handed-in recogniser).
constexpr std::size_t MAX_EXPORT_THREADS = 2;

enum class MidiExportEnd {
  finished,   // `text` is empty, the single written file, or the output folder
  failed,     // `text` is the failure's message
  cancelled,  // before a stem or after the last one; nothing was written
};

struct MidiExportResult {
  MidiExportEnd end = MidiExportEnd::finished;
  std::string text;
  std::optional<double> tempo;       // the accepted estimate, if any
  std::optional<double> first_beat;  // time of a beat of that estimate's grid
  std::vector<std::string> skipped;  // candidates judged silent, in candidate order
  std::vector<std::string> no_notes; // stems whose pipeline kept no note
  std::vector<std::string> written;  // paths of the written files
  std::vector<std::string> exported; // stems written, in step with `written`
  // The finished notes of every transcribed stem, in target order.
  std::vector<std::pair<std::string, Notes>> notes;
};

using ProgressFn = std::function<void(const std::string& text)>;

// The tempo of a grid when its confidence is at least MIN_TEMPO_CONFIDENCE.
std::optional<double> accepted_tempo(const Grid& grid);

// Runs the whole export. Never throws: a failure ends the result as failed
// with its message, keeping the lists as they were at that moment. The
// song's MIDI files take their names together or not at all: after a
// failure its previous files are as they were.
MidiExportResult export_midi(const MidiExportJob& job, const ProgressFn& progress, const std::atomic<bool>& cancel);

}  // namespace morvelin
