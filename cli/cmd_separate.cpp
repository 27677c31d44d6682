// morvelin-cli separate: splits songs into the network's stems with the same
// separation job as the window (the "other" repair included) and writes
// each song's stems into a folder of its own, <OUT_DIR>/<song>_stems. The
// stems are written while the separation runs, so memory stays near the
// size of the song whatever its length. A song whose stems are all there
// is skipped unless --force; a song that fails does not stop the others.
// Progress goes to stderr, one JSON report to stdout. SIGINT or SIGTERM
// stops at the next segment, removes the unfinished song's files and exits
// with 130.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/batch.h"
#include "cli/command.h"
#include "cli/stem_files.h"
#include "core/audio/audio_io.h"
#include "core/audio/output_file.h"
#include "core/separation/models.h"
#include "core/separation/separation_job.h"

namespace morvelin::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Printed with "usage: " when there are too few positionals, and given to the command
// registration.
const char* const USAGE =
    "separate INPUT... OUT_DIR [--model PATH] [--device auto|cpu|cuda] [--shifts N] [--overlap F] "
    "[--format wav24|wav32f|flac24|mp3] [--keep-rate] [--threads N] [--precision f32|bf16] [--no-repair] [--force]";

// The full help: paths, options with their ranges and defaults, the report and the exit statuses.
const char* const DETAILS =
    "INPUT is an audio file or a folder (its wav, flac, mp3, aiff and ogg files). Each song's stems go to\n"
    "OUT_DIR/<song>_stems/<song>_<stem>.<ext>.\n"
    "\n"
    "options:\n"
    "  --model PATH     separation weights (default: the installation's)\n"
    "  --device D       auto (CUDA when usable), cpu or cuda\n"
    "  --shifts N       randomly shifted passes averaged, 0..100 (default 1; 0 = one repeatable pass)\n"
    "  --overlap F      overlap of neighbouring segments, 0 <= F < 1 (default 0.25)\n"
    "  --format F       wav24 (default), wav32f, flac24 or mp3\n"
    "  --keep-rate      write at the song's own rate and exact length instead of 44.1 kHz\n"
    "  --threads N      compute threads, 1 .. 4 x the cores available (default: the cores available,\n"
    "                   fewer while other processes keep cores busy)\n"
    "  --precision P    f32 (default) or bf16: the network's products in bfloat16, summed in float32\n"
    "                   (faster; needs AVX512_BF16 or AMX)\n"
    "  --no-repair      leave the \"other\" stem as separated (default: hand it to piano or guitar\n"
    "                   when the instrument classifier hears keys or guitars in it)\n"
    "  --force          separate songs whose stems already exist again\n"
    "\n"
    "The report on stdout lists every song (separated, skipped or failed) with its \"other\" check.\n"
    "Exit status: 0 when no song failed, 1 when one did, 130 when interrupted, 2 for bad arguments.\n";

// Bad arguments: reported before any work, exit status 2.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Throws UsageError, which run_separate turns into exit status 2 before any work.
ExportFormat parse_format(const std::string& name) {
  if (name == "wav24") return ExportFormat::WAV_24;
  if (name == "wav32f") return ExportFormat::WAV_32F;
  if (name == "flac24") return ExportFormat::FLAC_24;
  if (name == "mp3") return ExportFormat::MP3;
  throw UsageError("unknown --format '" + name + "' (wav24, wav32f, flac24 or mp3)");
}

// "auto" becomes no device at all, leaving the choice to the separation job.
std::optional<std::string> parse_device(const std::string& name) {
  if (name == "auto") return std::nullopt;
  if (name == "cpu" || name == "cuda") return name;
  throw UsageError("unknown --device '" + name + "' (auto, cpu or cuda)");
}

// ru_maxrss is the process's high-water mark, so the figure covers every song of the run, not only
// the last; dividing by 1024 turns KiB into MiB.
double peak_memory_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Redraws one stderr line in place with a carriage return; finish ends that line so the messages
// after it start clean.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)) {}
  // fraction is expected in 0..1: 0.375 fills 15 of the 40 cells and shows 37%.
  void show(double fraction) {
    const int width = 40;
    const int filled = static_cast<int>(fraction * width);
    const int percent = static_cast<int>(fraction * 100.0);
    // Draws only when the whole percent changes, so a song costs at most about a hundred writes
    // whatever the number of progress calls.
    if (percent == last_) return;
    last_ = percent;
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), percent);
    std::fflush(stderr);
  }
  // Writes the newline only if something was drawn, and resets last_ so the bar can start again.
  void finish() {
    if (last_ >= 0) std::fprintf(stderr, "\n");
    last_ = -1;
  }

 private:
  std::string label_;
  // -1 means nothing drawn yet; it also makes the first show(0.0) draw, since 0 differs from -1.
  int last_ = -1;
};

// Parsed once by run_separate and used for every song of the run; the defaults match those the
// help text gives.
struct Settings {
  std::optional<std::string> model_path;
  std::optional<std::string> device;
  int shifts = 1;
  double overlap = 0.25;
  ExportFormat format = ExportFormat::WAV_24;
  bool keep_rate = false;
  // 0 leaves the thread count to the engine's default.
  int threads = 0;
  bool repair = true;
  bool force = false;
};

// "skipped" appears only when the repair did not run, "scores" only when the classifier produced
// them, and merged_into is null when "other" was kept.
json other_check_json(const SeparationResult& r) {
  json check = {{"ran", r.repair_ran}};
  if (!r.repair_ran) check["skipped"] = r.repair_skipped;
  if (r.scores) check["scores"] = {{"strings", r.scores->strings}, {"pianoish", r.scores->pianoish},
                                   {"guitarish", r.scores->guitarish}, {"windows", r.scores->windows}};
  check["merged_into"] = r.merged_other_into ? json(*r.merged_other_into) : json(nullptr);
  return check;
}

// Whether the stems in `folder` were made from `input` (their record names
// its size and first MiB); false when that cannot be told.
bool made_from(const fs::path& folder, const fs::path& input) {
  // Reads the source record that separate_song hands to SongStems with the stems.
  const std::optional<nlohmann::json> record = read_record(folder, SOURCE_RECORD_NAME);
  if (!record || !record->contains("identity") || !(*record)["identity"].is_string()) return false;
  try {
    // file_identity throws when the input cannot be read; that counts as no match, so the song is
    // separated again and the read failure then shows up in that song's own attempt.
    return (*record)["identity"].get<std::string>() == file_identity(input);
  } catch (const std::exception&) {
    return false;
  }
}

// How a song ended without throwing; a failure of the song itself is an exception.
enum class SongEnd { separated, failed, interrupted };

// One song: read, separate with the stems streamed to their files, decide
// on "other", give the files their names. Throws for a failure of this song.
SongEnd separate_song(const fs::path& input, const fs::path& folder, const Settings& settings,
                      std::shared_ptr<Separator>& separator, json& report) {
  const std::string song = song_name_of(input);
  LoadedAudio loaded = load_input_audio(input.u8string());
  // Warnings go into the report at once, so they are listed even if the separation fails
  // afterwards.
  report["warnings"] = loaded.warnings;
  // Kept with the stems, so that a later run can tell this file from
  // another song of the same name.
  const std::string record = json{{"input", input.u8string()}, {"identity", file_identity(input)}}.dump(2) + "\n";
  // Taken now, because loaded.audio is moved into the job further down.
  const int source_rate = loaded.sample_rate;
  const std::size_t source_frames = loaded.audio->frames;
  const std::size_t channels = loaded.audio->channels;
  // Checked after the slow read and before any folder is made, so an interrupt during reading
  // leaves nothing behind.
  if (interrupted()) return SongEnd::interrupted;

  // Remembered so that cleanup removes only a folder this song created.
  bool created = prepare_output_dir(folder);
  // Created by the sink on the first block, once the separator's source names are known.
  std::unique_ptr<SongStems> files;
  ProgressBar bar("separating " + song);

  SeparationJob job;
  job.song = std::move(loaded.audio);
  job.song_rate = source_rate;
  job.separator = separator;
  job.model_path = settings.model_path;
  job.device = settings.device;
  job.shifts = settings.shifts;
  job.overlap = settings.overlap;
  job.threads = settings.threads;
  job.repair_other = settings.repair;
  // The song's length at MODEL_SAMPLERATE, the frame count the stem writer is told to expect.
  const std::size_t frames = resampled_length(source_frames, source_rate, MODEL_SAMPLERATE);
  // Receives each stretch as one channel-major block per source; the first argument is not used.
  const auto sink = [&](std::size_t, const std::vector<ChannelMajor>& block) {
    if (!files) {
      SongStemsOptions o;
      o.folder = folder;
      o.song = song;
      // Relies on separator_ready having stored the built separator before the first block
      // arrives.
      for (const std::string& s : separator->model()->sources()) o.sources.push_back(s);
      o.format = settings.format;
      o.frames = frames;
      o.channels = channels;
      // --keep-rate writes at the song's own rate and source frame count; otherwise at
      // MODEL_SAMPLERATE with the resampled length.
      o.output_rate = settings.keep_rate ? source_rate : MODEL_SAMPLERATE;
      o.output_frames = settings.keep_rate ? source_frames : frames;
      // Only a song the classifier can judge may see "other" handed on.
      o.hold_for_repair =
          settings.repair && o.sources.size() == SOURCES.size() && !too_short_to_judge(frames, MODEL_SAMPLERATE);
      o.record = record;
      files = std::make_unique<SongStems>(std::move(o));
    }
    files->write(block);
  };
  // The sink captures locals by reference; they stay alive because run_separation returns before
  // this function does.
  job.sink = sink;
  SeparationEvents events;
  events.progress = [&](double f) { bar.show(f); };
  // Stores the separator the job built in the caller's pointer, so the following songs reuse it
  // instead of building another.
  events.separator_ready = [&](const std::shared_ptr<Separator>& built) { separator = built; };

  // The job watches the interrupt flag and ends as cancelled when it is set.
  const SeparationResult result = run_separation(std::move(job), events, interrupt_flag());
  bar.finish();
  // The files are released first, then the song's folder goes if this song made it and it is
  // empty.
  const auto drop_files = [&] {
    files.reset();
    if (created) remove_if_empty(folder);
  };
  if (result.end == SeparationEnd::cancelled) {
    drop_files();
    return SongEnd::interrupted;
  }
  if (result.end == SeparationEnd::failed) {
    drop_files();
    throw std::runtime_error(result.error);
  }
  // With no block the sink never ran; one call with a block per source creates the files so they
  // are committed like any other song's.
  if (!files) {  // an empty song: no stretch came; its files are still written
    sink(0, std::vector<ChannelMajor>(result.sources.size(), ChannelMajor(channels, 0)));
  }
  try {
    // Commit takes the repair's decision and a stop check; StemsInterrupted from it counts as an
    // interrupt, and any other exception is rethrown after the cleanup.
    files->commit(result.merged_other_into, [] { return interrupted(); });
  } catch (const StemsInterrupted&) {
    drop_files();
    return SongEnd::interrupted;
  } catch (...) {
    drop_files();
    throw;
  }

  // Measured at the model rate, so the realtime factor compares separation time with song length:
  // 60 s spent on 120 s of audio gives 0.5.
  const double audio_seconds = static_cast<double>(result.frames) / MODEL_SAMPLERATE;
  report["outputs"] = files->paths();
  report["other_check"] = other_check_json(result);
  report["device"] = result.device;
  report["audio_seconds"] = audio_seconds;
  report["load_seconds"] = result.load_seconds;
  report["seconds"] = result.separate_seconds;
  report["realtime_factor"] = audio_seconds > 0 ? result.separate_seconds / audio_seconds : 0.0;
  return SongEnd::separated;
}

int run_separate(const Args& args) {
  Settings settings;
  std::vector<std::string> inputs;
  fs::path out_dir;
  // All checks share one try, so every bad argument, whichever check finds it, exits with status 2
  // before the guard and any file work.
  try {
    if (args.positional().size() < 2) throw UsageError(std::string("usage: ") + USAGE);
    // The last positional is OUT_DIR; all the ones before it are inputs.
    inputs.assign(args.positional().begin(), args.positional().end() - 1);
    out_dir = fs::u8path(args.positional().back());
    settings.device = parse_device(args.get("--device", "auto"));
    const long shifts = args.get_int("--shifts", 1);
    settings.overlap = args.get_double("--overlap", 0.25);
    settings.format = parse_format(args.get("--format", "wav24"));
    settings.keep_rate = args.has("--keep-rate");
    settings.repair = !args.has("--no-repair");
    settings.force = args.has("--force");
    if (shifts < 0 || shifts > 100) throw UsageError("--shifts must be 0..100");
    settings.shifts = static_cast<int>(shifts);
    if (!(settings.overlap >= 0.0 && settings.overlap < 1.0)) throw UsageError("--overlap must be in [0, 1)");
    // An explicit cuda request is checked once here rather than failing for every song.
    if (settings.device && *settings.device == "cuda" && !cuda_available()) throw UsageError(CUDA_UNAVAILABLE_MESSAGE);
    settings.threads = parse_threads(args.has("--threads"), args.get("--threads"));
    const std::string precision = args.get("--precision", "f32");
    if (precision != "f32" && precision != "bf16") throw UsageError("unknown --precision '" + precision + "' (f32 or bf16)");
    if (precision == "bf16" && !bf16_supported()) throw UsageError(BF16_UNSUPPORTED_MESSAGE);
    // A process-wide setting, made before any separation starts.
    set_compute_precision(precision == "bf16" ? ComputePrecision::bfloat16 : ComputePrecision::float32);
    if (args.has("--model")) {
      settings.model_path = args.get("--model");
      std::error_code ec;
      const fs::path model = fs::u8path(*settings.model_path);
      if (!fs::exists(model, ec)) throw UsageError("Model weight file not found: " + *settings.model_path);
      if (!fs::is_regular_file(model, ec)) throw UsageError("--model " + *settings.model_path + " is not a file");
    } else if (!fs::exists(fs::u8path(get_default_model_path()))) {
      throw UsageError("Model weight file not found: " + get_default_model_path() +
                       " (scripts/fetch_models.sh installs it, or give --model PATH)");
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  // Handled from here to the end: an interrupt removes the song being
  // written and keeps the finished ones.
  InterruptGuard guard;
  bool out_created = false;
  std::vector<fs::path> songs;
  try {
    // The output folder is made before the inputs are expanded; a failure of either exits with
    // status 2.
    out_created = prepare_output_dir(out_dir);
    songs = expand_song_inputs(inputs);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (songs.empty()) {
    std::cerr << "no audio files in " << inputs.front() << (inputs.size() > 1 ? " ..." : "") << "\n";
    // Only a folder this run created is removed, and only while empty.
    if (out_created) remove_if_empty(out_dir);
    return 1;
  }

  // Null until the first job builds it; shared with every later song.
  std::shared_ptr<Separator> separator;
  json song_reports = json::array();
  std::vector<std::string> kept, failed, skipped;
  // A second input with the same song name would write into the same folder, e.g. a/x.wav and
  // b/x.flac both map to x_stems, so it fails.
  std::map<std::string, std::string> seen;  // song name -> first input
  bool stopped = false;
  // stopped ends the loop after an interruption.
  for (std::size_t i = 0; i < songs.size() && !stopped; ++i) {
    const fs::path& input = songs[i];
    const std::string song = song_name_of(input);
    const fs::path folder = out_dir / fs::u8path(song + "_stems");
    json report = {{"input", input.u8string()}, {"output_dir", folder.u8string()}};
    // Checked before each song, so nothing of the next one starts once a stop was requested.
    if (interrupted()) break;
    // emplace keeps the first mapping: for a duplicate, fresh is false and first points at the
    // earlier input.
    const auto [first, fresh] = seen.emplace(song, input.u8string());
    try {
      if (!fresh) throw std::runtime_error("same song name as " + first->second + ": its stems would go to the same folder");
      std::vector<std::string> names;
      for (const char* s : SOURCES) names.push_back(s);
      // Before the first separation the expected names come from SOURCES; once a separator exists,
      // from its model, which may name different stems.
      if (separator) names = separator->model()->sources();
      // Leftovers of killed runs are cleared before the existence check, so they never count as
      // finished stems.
      remove_stale_files(folder);
      bool all_there = true;
      for (const std::string& name : names)
        all_there = all_there && fs::exists(stem_file_path(folder, song, name, settings.format));
      // Skipping needs every stem present, --force absent and the record matching this input;
      // otherwise the song is separated again.
      if (all_there && !settings.force) {
        if (made_from(folder, input)) {
          std::cerr << "skipping " << input.u8string() << ": its stems exist in " << folder.u8string()
                    << " (--force separates it again)\n";
          report["status"] = "skipped";
          skipped.push_back(input.u8string());
          song_reports.push_back(report);
          // The skipped report was pushed here because continue jumps past the push at the loop's
          // end.
          continue;
        }
        std::cerr << "the stems in " << folder.u8string() << " were not made from " << input.u8string()
                  << ": separating it again\n";
      }
      // A name the folder cannot hold fails the song now, not after its
      // separation.
      for (const std::string& name : names)
        check_output_name(stem_file_path(folder, song, name, settings.format).u8string());
      std::cerr << "[" << (i + 1) << "/" << songs.size() << "] " << input.u8string() << "\n";
      const SongEnd end = separate_song(input, folder, settings, separator, report);
      // The unfinished song's files were already dropped in separate_song; the run stops after
      // reporting it.
      if (end == SongEnd::interrupted) {
        std::cerr << "interrupted: nothing of " << input.u8string() << " was written\n";
        report["status"] = "interrupted";
        song_reports.push_back(report);
        stopped = true;
        // break also jumps past the push at the loop's end, so the interrupted report is listed
        // only once.
        break;
      }
      report["status"] = "separated";
      kept.push_back(input.u8string());
    } catch (const std::exception& e) {
      const std::string message = error_message(e);
      std::cerr << "failed: " << input.u8string() << ": " << message << "\n";
      report["status"] = "failed";
      report["error"] = message;
      failed.push_back(input.u8string());
    }
    song_reports.push_back(report);
  }
  // An interrupt that arrives after the last song still marks the run as stopped.
  if (interrupted()) stopped = true;

  json summary = {
      {"songs", song_reports},
      {"separated", kept.size()},
      {"skipped", skipped.size()},
      {"failed", failed},
      {"threads", settings.threads > 0 ? settings.threads : compute_threads()},
      {"peak_memory_mb", peak_memory_mb()},
  };
  // Present only when the run was stopped.
  if (stopped) summary["interrupted"] = true;
  std::cout << summary.dump(2) << "\n";

  // An interrupt wins over failures: the exit status is 130 even when songs failed.
  if (stopped) {
    std::cerr << "interrupted: kept the stems of " << kept.size() << " song(s)";
    for (const std::string& k : kept) std::cerr << "\n  " << k;
    std::cerr << "\n";
    // Removed only when this run created it and no song's stems were kept in it.
    if (out_created) remove_if_empty(out_dir);
    return EXIT_INTERRUPTED;
  }
  if (!failed.empty()) {
    std::cerr << failed.size() << " of " << songs.size() << " song(s) failed:\n";
    for (const std::string& f : failed) std::cerr << "  " << f << "\n";
    return 1;
  }
  return 0;
}

// The first list names options that take a value, the second flags without one.
const OptionSet OPTIONS{{"--model", "--device", "--shifts", "--overlap", "--format", "--threads", "--precision"},
                        {"--keep-rate", "--no-repair", "--force"}};

}  // namespace

// Registers the command with its usage, one-line summary, help text, options and handler.
MORVELIN_COMMAND_WITH_DETAILS("separate", USAGE,
                              "Splits songs into the network's stems, \"other\" repaired as in the window, and "
                              "writes OUT_DIR/<song>_stems/<song>_<stem>.<ext>.",
                              DETAILS, OPTIONS, run_separate);

}  // namespace morvelin::cli
