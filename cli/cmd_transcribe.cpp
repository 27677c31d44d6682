// morvelin-cli transcribe: one audio file to notes (raw recognition, or the
// whole stem pipeline). morvelin-cli midi: the MIDI export of a folder of
// separated stems, the same run as the window's MIDI export.
#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/batch.h"
#include "cli/command.h"
#include "cli/stem_files.h"
#include "core/audio/audio_io.h"
#include "core/midi/midi_export.h"
#include "core/midi/midi_file.h"
#include "core/notes_model/transcriber.h"
#include "core/transcription/transcribe_stem.h"

namespace morvelin::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The six stems in separation order, as their files are named.
const char* const STEM_NAMES[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// Decoded audio of one file with its sample rate. The samples are held by shared pointer (built
// with make_shared in read_channels), so moving a StemFile into an optional does not copy them,
// and a raw pointer to them can be passed to the pipeline options.
struct StemFile {
  SharedChannels audio;
  int sample_rate = 0;
};

// Decodes the file with load_input_audio and converts it to channel-major layout, keeping the
// file's own rate. The loader's warnings are not carried into the result.
StemFile read_channels(const std::string& path) {
  const LoadedAudio loaded = load_input_audio(path);
  return {std::make_shared<const ChannelMajor>(to_channel_major(*loaded.audio)), loaded.sample_rate};
}

// Builds one JSON object per note, in the order of `notes`. With no notes the result is an empty
// array `[]`, not null.
json notes_json(const Notes& notes) {
  json list = json::array();
  for (const Note& n : notes)
    list.push_back({{"start", n.start()}, {"end", n.end()}, {"pitch", n.pitch()}, {"velocity", n.velocity()}});
  return list;
}

// Splits on commas and drops empty items without trimming them. For example, "bass,,piano," gives
// {"bass", "piano"}, while " bass" keeps its leading space and then fails the stem-name check in
// run_midi.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) items.push_back(item);
  return items;
}

// Runs the model once, decodes its raw notes, and then, unless --raw is given, passes them through
// the stem pipeline. The notes are printed as JSON and, with -o, also written as MIDI.
int run_transcribe(const Args& args) {
  if (args.positional().size() != 1 || !args.has("--stem"))
    throw std::invalid_argument(
        "usage: transcribe AUDIO --stem NAME [-o OUT.mid] [--bpm B [--first-beat S]] [--mix MIX] [--raw]");
  const std::string stem = args.get("--stem");
  const std::optional<double> bpm =
      args.has("--bpm") ? std::optional<double>(args.get_double("--bpm", 0.0)) : std::nullopt;
  // The negated test also rejects NaN, which std::stod accepts from "nan", as well as zero and
  // negative tempos.
  if (bpm && !(*bpm > 0.0)) throw std::invalid_argument("option --bpm needs a positive tempo");
  std::optional<double> first_beat;
  if (args.has("--first-beat")) {
    // --first-beat is checked before any audio is read, so a bad combination fails without loading
    // the file.
    if (!bpm) throw std::invalid_argument("option --first-beat needs --bpm");
    first_beat = args.get_double("--first-beat", 0.0);
  }

  const StemFile input = read_channels(args.positional()[0]);
  // The model's outputs stay for the clean-up: a sung line names its notes
  // by the pitch contour, as the MIDI export does.
  Transcriber transcriber;
  // `output` stays alive until the pipeline has run, because options.contour and options.onsets at
  // 137–138 point into it.
  const ModelOutput output = transcriber.run_model(Transcriber::to_model_rate(*input.audio, input.sample_rate));
  // With --raw these decoded notes are the ones printed and written; otherwise they are the
  // pipeline's starting point.
  Notes notes = Transcriber::decode(output);

  if (!args.has("--raw")) {
    std::optional<StemFile> mix;
    if (args.has("--mix")) {
      mix = read_channels(args.get("--mix"));
      // The mix must match the stem exactly in rate, frame count and channel count. Both files are
      // read in full before this check.
      if (mix->sample_rate != input.sample_rate || mix->audio->frames != input.audio->frames ||
          mix->audio->channels != input.audio->channels)
        throw std::invalid_argument("The mix must have the stem's rate, length and channel count");
    }
    StemPipelineOptions options;
    options.bpm = bpm;
    options.grid_offset = first_beat;
    // The options hold raw pointers into `mix` and `output`. Both are locals that outlive the
    // transcribe_stem call below.
    options.mix = mix ? mix->audio.get() : nullptr;
    options.contour = &output.contour;
    options.onsets = &output.onset;
    notes = transcribe_stem(*input.audio, stem, input.sample_rate, notes, options);
  }

  // Without --bpm the MIDI file uses DEFAULT_MIDI_TEMPO, and first_beat stays empty. The JSON goes
  // to stdout whether or not -o was given.
  if (args.has("-o")) write_midi({{stem, notes}}, args.get("-o"), bpm.value_or(DEFAULT_MIDI_TEMPO), first_beat);
  std::cout << json{{"notes", notes_json(notes)}}.dump(2) << "\n";
  return 0;
}

// Used both for registration and for the usage error at 302, so the two texts cannot drift apart.
const char* const MIDI_USAGE =
    "midi STEMS_DIR... OUT_DIR [--song NAME] [--only a,b] [--merged-other-into piano|guitar] [--force] "
    "[--trace OUT.json]";

const char* const MIDI_DETAILS =
    "STEMS_DIR holds one song's <song>_<stem>.wav (or .flac, .mp3) files, as separate writes them into\n"
    "<song>_stems, or is a folder of such folders. Each song's MIDI files go to\n"
    "OUT_DIR/<song>_stems/<song>_<stem>.mid (beside the stems when OUT_DIR is separate's OUT_DIR).\n"
    "\n"
    "options:\n"
    "  --song NAME                the song's name in the stem file names (one STEMS_DIR only;\n"
    "                             default: found from the files)\n"
    "  --only a,b                 export only these stems\n"
    "  --merged-other-into S      piano or guitar: \"other\" was handed to that stem; leave it out\n"
    "  --force                    export songs that already have MIDI files again\n"
    "  --trace OUT.json           each stem's notes after every pipeline step (one STEMS_DIR only)\n"
    "\n"
    "Exit status: 0 when no song failed, 1 when one did, 130 when interrupted, 2 for bad arguments.\n";

// Checked in this order, so when a stem exists in several formats the .wav file is the one used.
const char* const AUDIO_EXTENSIONS[] = {"wav", "flac", "mp3"};

// The stem file of `name` in a song folder, any of the written formats.
std::optional<fs::path> find_stem_file(const fs::path& dir, const std::string& song, const std::string& name) {
  // The first existing extension wins. For example, Song_bass.flac is used only when Song_bass.wav
  // is absent.
  for (const char* ext : AUDIO_EXTENSIONS) {
    const fs::path path = dir / fs::u8path(song + "_" + name + "." + ext);
    // With an error_code, a path that cannot be inspected counts as absent instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// The song names whose stem files a folder holds: X for every X_<stem>.<ext>.
std::vector<std::string> songs_in_folder(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // If the folder cannot be listed, ec is set and the loop yields nothing, so the result is an
  // empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec) || !is_audio_file_name(entry.path())) continue;
    const std::string stem = entry.path().stem().u8string();
    for (const char* name : STEM_NAMES) {
      const std::string suffix = std::string("_") + name;
      // The name must be longer than the suffix, so "_drums.wav" (with an empty song name) is not
      // counted. For example, "Song_A_drums" yields the song "Song_A".
      if (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string song = stem.substr(0, stem.size() - suffix.size());
        // A song found through several stems is recorded once.
        if (std::find(found.begin(), found.end(), song) == found.end()) found.push_back(song);
      }
    }
  }
  // Sorted, so the song names in the "several songs" message come out in a fixed order.
  std::sort(found.begin(), found.end());
  return found;
}

// One folder to export. When `problem` is set, `song` is empty and the entry is reported as failed
// in run_midi.
struct MidiSong {
  fs::path dir;
  std::string song;
  std::string problem;  // set when the folder cannot be used as it is
};

// Song folders from the arguments: a folder with stem files is one song
// (its name from --song, else from the files); any other folder stands for
// its subfolders that hold stem files.
std::vector<MidiSong> midi_songs(const std::vector<std::string>& inputs, const std::string& song_option) {
  std::vector<MidiSong> songs;
  // With --song the folder is taken as that song whatever files it holds. `named` is true for a
  // folder given on the command line, so only such a folder is reported when it holds no stem
  // files; subfolders without stems are skipped silently. Returns whether the folder held any stem
  // files.
  const auto add_folder = [&](const fs::path& dir, bool named) {
    const std::vector<std::string> found = songs_in_folder(dir);
    if (!song_option.empty()) {
      songs.push_back({dir, song_option, ""});
    } else if (found.size() == 1) {
      songs.push_back({dir, found.front(), ""});
    } else if (found.size() > 1) {
      std::string names;
      for (const std::string& f : found) names += (names.empty() ? "" : ", ") + f;
      // Ambiguous folders become failed entries with this message instead of stopping the whole
      // batch.
      songs.push_back({dir, "", "stem files of several songs (" + names + "): give --song NAME"});
    } else if (named) {
      songs.push_back({dir, "", "no stem files <song>_<stem>.wav"});
    }
    return !found.empty();
  };
  for (const std::string& input : inputs) {
    const fs::path dir = fs::u8path(input);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      // A non-folder input is kept as a failed entry, and the remaining inputs are still
      // processed.
      songs.push_back({dir, "", "not a folder"});
      continue;
    }
    // A folder is one song when --song is given or when it holds stem files itself. Only otherwise
    // are its subfolders scanned.
    if (!song_option.empty() || !songs_in_folder(dir).empty()) {
      add_folder(dir, true);
      continue;
    }
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      std::error_code type_ec;
      // Subfolders whose names start with '.' are skipped; rfind('.', 0) == 0 is a prefix test.
      if (entry.is_directory(type_ec) && entry.path().filename().u8string().rfind('.', 0) != 0)
        subfolders.push_back(entry.path());
    }
    // Songs are then processed in path order.
    std::sort(subfolders.begin(), subfolders.end());
    bool any = false;
    // add_folder is placed first so it runs for every subfolder; `any || add_folder(...)` would
    // stop adding folders after the first one that had stems.
    for (const fs::path& sub : subfolders) any = add_folder(sub, false) || any;
    if (!any) songs.push_back({dir, "", "no stem files <song>_<stem>.wav, nor folders of them"});
  }
  return songs;
}

// Beside a song's MIDI files, what the run that wrote them considered: the
// stem files it read (with their identities), the stems it would have
// written and the files it did write. A later run skips the song only when
// that run covered everything it would do now and every file is still there.
constexpr const char* MIDI_RECORD_NAME = ".morvelin-midi.json";

// The stems a run turns into MIDI files (unless silent or without notes):
// the pitched stems that have a file, within --only, "other" left out when
// it was handed on.
std::vector<std::string> midi_candidates(const std::map<std::string, fs::path>& stem_files,
                                         const std::optional<std::vector<std::string>>& only,
                                         const std::string& merged_other_into) {
  // The order follows transcribable_stems(), and a stem counts only when a file for it was found.
  std::vector<std::string> names;
  for (const std::string& name : transcribable_stems()) {
    if (!stem_files.count(name)) continue;
    if (only && std::find(only->begin(), only->end(), name) == only->end()) continue;
    // When "other" was merged into piano or guitar, it is dropped even if --only names it.
    if (name == "other" && !merged_other_into.empty()) continue;
    names.push_back(name);
  }
  return names;
}

// Keys come from the std::map, so they are sorted and their order is the same on every run.
json stem_identities(const std::map<std::string, fs::path>& stem_files) {
  json identities = json::object();
  for (const auto& [name, path] : stem_files) identities[name] = file_identity(path);
  return identities;
}

// A song is complete only when the record exists, it considered every current candidate, every
// file it wrote is still a regular file, and every stem's identity is unchanged. For example, a
// record from an `--only bass` run fails once bass, vocals and piano are all candidates.
bool midi_set_complete(const fs::path& folder, const std::vector<std::string>& candidates,
                       const std::map<std::string, fs::path>& stem_files) {
  const std::optional<nlohmann::json> record = read_record(folder, MIDI_RECORD_NAME);
  if (!record) return false;
  // A missing key or a value of the wrong type throws from at() or get(), so a damaged record
  // leads to a new export.
  try {
    const auto considered = (*record).at("considered").get<std::vector<std::string>>();
    for (const std::string& name : candidates)
      if (std::find(considered.begin(), considered.end(), name) == considered.end()) return false;
    for (const std::string& file : (*record).at("written").get<std::vector<std::string>>())
      if (!fs::is_regular_file(folder / fs::u8path(file))) return false;
    // Converting to nlohmann::json makes the comparison independent of key order, because the
    // record was read as nlohmann::json.
    return nlohmann::json(stem_identities(stem_files)) == (*record).at("stems");
  } catch (const std::exception&) {
    return false;
  }
}

// Bad arguments return 2 from here directly rather than through main's catch, which would return
// 1. Each song's failure is caught so that the batch continues.
int run_midi(const Args& args) {
  std::vector<std::string> inputs;
  fs::path out_dir;
  std::string song_option;
  std::optional<std::vector<std::string>> only;
  std::string merged_other_into;
  bool force = false;
  std::string trace_path;
  try {
    if (args.positional().size() < 2) throw std::invalid_argument(std::string("usage: ") + MIDI_USAGE);
    // The last positional argument is OUT_DIR and all the ones before it are inputs, so at least
    // two are needed.
    inputs.assign(args.positional().begin(), args.positional().end() - 1);
    out_dir = fs::u8path(args.positional().back());
    song_option = args.get("--song");
    // Catches an empty value such as `--song=`, which `get` cannot tell apart from an absent
    // option.
    if (args.has("--song") && song_option.empty()) throw std::invalid_argument("option --song needs a name");
    if (!song_option.empty() && inputs.size() > 1)
      throw std::invalid_argument("--song names one song: give one STEMS_DIR with it");
    if (args.has("--only")) {
      only = split_list(args.get("--only"));
      // Names are checked against all six stems, drums included, and not only against the pitched
      // ones.
      for (const std::string& name : *only)
        if (std::find(std::begin(STEM_NAMES), std::end(STEM_NAMES), name) == std::end(STEM_NAMES))
          throw std::invalid_argument("--only: unknown stem '" + name + "' (drums, bass, other, vocals, guitar, piano)");
    }
    merged_other_into = args.get("--merged-other-into");
    if (!merged_other_into.empty() && merged_other_into != "piano" && merged_other_into != "guitar")
      throw std::invalid_argument("option --merged-other-into takes piano or guitar");
    force = args.has("--force");
    trace_path = args.get("--trace");
    if (!trace_path.empty() && inputs.size() > 1)
      throw std::invalid_argument("--trace follows one song: give one STEMS_DIR with it");
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  InterruptGuard guard;
  bool out_created = false;
  try {
    // Remembers whether this run created OUT_DIR, so that only a folder it made is removed when
    // left empty at 477 or 480.
    out_created = prepare_output_dir(out_dir);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  const std::vector<MidiSong> songs = midi_songs(inputs, song_option);

  // Created only at 410, so a batch whose songs are all skipped or fail early never loads the
  // model.
  std::unique_ptr<Transcriber> transcriber;  // one model load for the batch
  json song_reports = json::array();
  std::vector<std::string> exported_songs, failed;
  std::size_t skipped_songs = 0;
  bool stopped = false;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    if (interrupted()) {
      stopped = true;
      break;
    }
    const MidiSong& entry = songs[i];
    // The song name picks the output folder; for example, "Song_A" gives OUT_DIR/Song_A_stems.
    // Problem entries have no song, so the input folder's name is used.
    const fs::path folder = out_dir / fs::u8path((entry.song.empty() ? entry.dir.filename().u8string() : entry.song) + "_stems");
    json report = {{"input", entry.dir.u8string()}, {"song", entry.song}, {"output_dir", folder.u8string()}};
    bool folder_created = false;
    try {
      // Thrown into the catch below, so the entry is counted as failed with its own message.
      if (!entry.problem.empty()) throw std::invalid_argument(entry.problem);
      std::map<std::string, fs::path> stem_files;
      for (const char* name : STEM_NAMES)
        if (const std::optional<fs::path> path = find_stem_file(entry.dir, entry.song, name)) stem_files[name] = *path;
      const std::vector<std::string> candidates = midi_candidates(stem_files, only, merged_other_into);
      // This check runs before any audio is read; --force bypasses it.
      if (!force && midi_set_complete(folder, candidates, stem_files)) {
        std::cerr << "skipping " << entry.song << ": MIDI files exist in " << folder.u8string()
                  << " (--force exports it again)\n";
        report["status"] = "skipped";
        ++skipped_songs;
        song_reports.push_back(report);
        // The report was already pushed, so the push at 464 is skipped.
        continue;
      }
      std::cerr << "[" << (i + 1) << "/" << songs.size() << "] " << entry.song << "\n";
      MidiExportJob job;
      job.output_dir = folder.u8string();
      job.song_name = entry.song;
      job.only = only;
      job.merged_other_into = merged_other_into;
      // The stems are read when the export needs them, not all at once: a
      // long song's six stems would not fit beside each other.
      for (const char* name : STEM_NAMES) {
        const auto path = stem_files.find(name);
        if (path == stem_files.end()) {
          std::cerr << "no " << name << " stem in " << entry.dir.u8string() << "\n";
          continue;
        }
        // Only the file header is read here, to make sure all stems share one rate. For example,
        // drums at 44100 and bass at 48000 fail the song when bass is reached.
        const int rate = read_audio_info(path->second.u8string()).sample_rate;
        if (job.sample_rate != 0 && rate != job.sample_rate)
          throw std::invalid_argument("Stem files differ in sample rate: " + path->second.u8string());
        job.sample_rate = rate;
        // A null audio pointer leaves the loading to job.read_stem.
        job.stems.emplace_back(name, nullptr);
      }
      // What reading a stem had to mend is said once per stem, on stderr and
      // in the song's report (the export's threads may ask for a stem).
      std::set<std::string> told;
      std::vector<std::string> warnings;
      std::mutex told_lock;
      // May be called from the export's threads, so `told` and `warnings` are guarded by the
      // mutex. The lock is released while a file loads, so loads do not wait on each other. Only a
      // stem's first read uses load_input_audio and collects warnings; later reads use load_audio.
      job.read_stem = [&stem_files, &told, &warnings, &told_lock](const std::string& name) {
        const std::string path = stem_files.at(name).u8string();
        bool first = false;
        {
          const std::lock_guard<std::mutex> guard(told_lock);
          first = told.insert(name).second;
        }
        LoadedAudio loaded = first ? load_input_audio(path) : load_audio(path);
        if (first && !loaded.warnings.empty()) {
          const std::lock_guard<std::mutex> guard(told_lock);
          for (const std::string& warning : loaded.warnings) warnings.push_back(name + ": " + warning);
        }
        return std::make_shared<const ChannelMajor>(to_channel_major(*loaded.audio));
      };
      // Checked after the header scan, so an interruption stops the run before the model loads or
      // anything is written.
      if (interrupted()) {
        stopped = true;
        break;
      }
      if (job.stems.empty())
        throw std::invalid_argument("No stem files " + entry.song + "_<stem>.wav in " + entry.dir.u8string());
      if (!transcriber) transcriber = std::make_unique<Transcriber>();
      // The pointer is borrowed, and the unique_ptr keeps the model alive for the next songs.
      job.transcriber = transcriber.get();  // its threads share the one model
      // --trace: every stem's notes after each step of its pipeline, for
      // measuring what each rule does.
      json trace = json::object();
      // The trace is nested by stem and then by step; a repeated step name for the same stem
      // overwrites the earlier entry.
      if (!trace_path.empty())
        job.trace = [&trace](const std::string& stem, const std::string& step, const Notes& notes) {
          trace[stem][step] = notes_json(notes);
        };

      std::error_code ec;
      // Records whether this run made the folder, so failure, cancellation or no output removes
      // only a folder it created, and only when it is empty.
      folder_created = !fs::exists(folder, ec);
      if (!folder_created) remove_stale_files(folder);
      // Progress lines go to stderr, and the shared interrupt flag lets the export cancel itself.
      const MidiExportResult result =
          export_midi(job, [](const std::string& text) { std::cerr << text << "\n"; }, interrupt_flag());
      // On cancellation the report is pushed here and the loop ends, so 464 is not reached for
      // this song.
      if (result.end == MidiExportEnd::cancelled) {
        if (folder_created) remove_if_empty(folder);
        std::cerr << "interrupted: no MIDI file of " << entry.song << " was written\n";
        report["status"] = "interrupted";
        song_reports.push_back(report);
        stopped = true;
        break;
      }
      // Handled by the catch below like any other failure of a single song.
      if (result.end == MidiExportEnd::failed) throw std::runtime_error(result.text);
      // The record is written only when some file was. It stores bare file names, which
      // midi_set_complete resolves against the same folder.
      if (!result.written.empty()) {
        json record = {{"song", entry.song}, {"stems", stem_identities(stem_files)}, {"considered", candidates},
                       {"written", json::array()}};
        for (const std::string& path : result.written)
          record["written"].push_back(fs::u8path(path).filename().u8string());
        const std::string record_path = (folder / fs::u8path(MIDI_RECORD_NAME)).u8string();
        // Written through a temporary file that replace_file puts in place.
        replace_file(record_path,
                     [&](const fs::path& temporary) { write_bytes(temporary, record_path, record.dump(2) + "\n"); });
      }
      report["status"] = "exported";
      report["skipped"] = result.skipped;
      report["no_notes"] = result.no_notes;
      report["written"] = result.written;
      report["exported"] = result.exported;
      // Null when the export produced no tempo or first beat.
      report["tempo"] = result.tempo ? json(*result.tempo) : json(nullptr);
      report["first_beat"] = result.first_beat ? json(*result.first_beat) : json(nullptr);
      report["warnings"] = warnings;
      if (!trace_path.empty())
        replace_file(trace_path, [&](const fs::path& temporary) {
          write_bytes(temporary, trace_path, trace.dump() + "\n");
        });
      // The song still counts as exported even when it had no notes to write.
      if (result.written.empty() && folder_created) remove_if_empty(folder);
      exported_songs.push_back(entry.song);
    } catch (const std::exception& e) {
      if (folder_created) remove_if_empty(folder);
      std::cerr << "failed: " << entry.dir.u8string() << ": " << e.what() << "\n";
      report["status"] = "failed";
      report["error"] = e.what();
      failed.push_back(entry.dir.u8string());
    }
    song_reports.push_back(report);
  }
  // Catches an interrupt that arrived after the last song finished.
  if (interrupted()) stopped = true;

  // The summary is printed even after an interruption, covering the songs handled so far.
  json summary = {{"songs", song_reports}, {"exported", exported_songs.size()}, {"skipped", skipped_songs},
                  {"failed", failed}};
  if (stopped) summary["interrupted"] = true;
  std::cout << summary.dump(2) << "\n";

  if (stopped) {
    std::cerr << "interrupted: kept the MIDI files of " << exported_songs.size() << " song(s)";
    for (const std::string& s : exported_songs) std::cerr << "\n  " << s;
    std::cerr << "\n";
    if (out_created) remove_if_empty(out_dir);
    // Returns 130 according to MIDI_DETAILS, ahead of any failure status.
    return EXIT_INTERRUPTED;
  }
  if (out_created) remove_if_empty(out_dir);
  // Skipped songs count as success; only failures lead to exit status 1.
  if (!failed.empty()) {
    std::cerr << failed.size() << " of " << songs.size() << " song(s) failed:\n";
    for (const std::string& f : failed) std::cerr << "  " << f << "\n";
    return 1;
  }
  return 0;
}

// The first list takes values and the second holds flags, as OptionSet defines them.
const OptionSet TRANSCRIBE_OPTIONS{{"--stem", "-o", "--bpm", "--first-beat", "--mix"}, {"--raw"}};
const OptionSet MIDI_OPTIONS{{"--song", "--only", "--merged-other-into", "--trace"}, {"--force"}};

}  // namespace

MORVELIN_COMMAND("transcribe", "transcribe AUDIO --stem NAME [-o OUT.mid] [--bpm B [--first-beat S]] [--mix MIX] [--raw]",
                 "notes of one stem as JSON: recognition plus the stem pipeline (--raw: recognition only)",
                 TRANSCRIBE_OPTIONS, run_transcribe);
MORVELIN_COMMAND_WITH_DETAILS("midi", MIDI_USAGE,
                              "one MIDI file per pitched stem from <song>_<stem>.wav files, as the window exports "
                              "them",
                              MIDI_DETAILS, MIDI_OPTIONS, run_midi);

}  // namespace morvelin::cli
