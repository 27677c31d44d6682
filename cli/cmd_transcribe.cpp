// morvelin-cli transcribe: one audio file to notes (raw recognition, or the
// whole stem pipeline). morvelin-cli midi: the MIDI export of a folder of
// separated stems, the same run as the window's MIDI export.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/command.h"
#include "core/audio/audio_io.h"
#include "core/transcription/midi_export.h"
#include "core/transcription/midi_file.h"
#include "core/transcription/transcribe_stem.h"
#include "core/transcription/transcriber.h"

namespace morvelin::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The six stems in separation order, as their files are named.
const char* const STEM_NAMES[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};

struct StemFile {
  SharedChannels audio;
  int sample_rate = 0;
};

StemFile read_channels(const std::string& path) {
  const LoadedAudio loaded = load_input_audio(path);
  return {std::make_shared<const ChannelMajor>(to_channel_major(*loaded.audio)), loaded.sample_rate};
}

json notes_json(const Notes& notes) {
  json list = json::array();
  for (const Note& n : notes)
    list.push_back({{"start", n.start()}, {"end", n.end()}, {"pitch", n.pitch()}, {"velocity", n.velocity()}});
  return list;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) items.push_back(item);
  return items;
}

int run_transcribe(const std::vector<std::string>& argv) {
  const Args args(argv, {"--raw"});
  if (args.positional().size() != 1 || !args.has("--stem"))
    throw std::invalid_argument(
        "usage: transcribe AUDIO --stem NAME [-o OUT.mid] [--bpm B [--first-beat S]] [--mix MIX] [--raw]");
  const std::string stem = args.get("--stem");
  const std::optional<double> bpm =
      args.has("--bpm") ? std::optional<double>(args.get_double("--bpm", 0.0)) : std::nullopt;
  if (bpm && !(*bpm > 0.0)) throw std::invalid_argument("option --bpm needs a positive tempo");
  std::optional<double> first_beat;
  if (args.has("--first-beat")) {
    if (!bpm) throw std::invalid_argument("option --first-beat needs --bpm");
    first_beat = args.get_double("--first-beat", 0.0);
  }

  const StemFile input = read_channels(args.positional()[0]);
  Transcriber transcriber;
  Notes notes = transcriber.transcribe(*input.audio, stem, input.sample_rate);

  if (!args.has("--raw")) {
    std::optional<StemFile> mix;
    if (args.has("--mix")) {
      mix = read_channels(args.get("--mix"));
      if (mix->sample_rate != input.sample_rate || mix->audio->frames != input.audio->frames ||
          mix->audio->channels != input.audio->channels)
        throw std::invalid_argument("The mix must have the stem's rate, length and channel count");
    }
    StemPipelineOptions options;
    options.bpm = bpm;
    options.grid_offset = first_beat;
    options.mix = mix ? mix->audio.get() : nullptr;
    notes = transcribe_stem(*input.audio, stem, input.sample_rate, notes, options);
  }

  if (args.has("-o")) write_midi({{stem, notes}}, args.get("-o"), bpm.value_or(DEFAULT_MIDI_TEMPO), first_beat);
  std::cout << json{{"notes", notes_json(notes)}}.dump(2) << "\n";
  return 0;
}

int run_midi(const std::vector<std::string>& argv) {
  const Args args(argv);
  if (args.positional().size() != 2 || !args.has("--song"))
    throw std::invalid_argument(
        "usage: midi STEMS_DIR OUT_DIR --song NAME [--only a,b] [--merged-other-into piano|guitar] "
        "[--trace OUT.json]");
  const std::string stems_dir = args.positional()[0];
  const std::string song = args.get("--song");

  MidiExportJob job;
  job.output_dir = args.positional()[1];
  job.song_name = song;
  if (args.has("--only")) job.only = split_list(args.get("--only"));
  job.merged_other_into = args.get("--merged-other-into");
  if (!job.merged_other_into.empty() && job.merged_other_into != "piano" && job.merged_other_into != "guitar")
    throw std::invalid_argument("option --merged-other-into takes piano or guitar");

  for (const char* name : STEM_NAMES) {
    const std::string path = (fs::path(stems_dir) / (song + "_" + name + ".wav")).string();
    if (!fs::exists(path)) {
      std::cerr << "no " << name << " stem (" << path << ")\n";
      continue;
    }
    const StemFile stem = read_channels(path);
    if (job.sample_rate != 0 && stem.sample_rate != job.sample_rate)
      throw std::invalid_argument("Stem files differ in sample rate: " + path);
    job.sample_rate = stem.sample_rate;
    job.stems.emplace_back(name, stem.audio);
    if (std::string(name) == "drums") job.drums = stem.audio;
  }
  if (job.stems.empty()) throw std::invalid_argument("No stem files " + song + "_<stem>.wav in " + stems_dir);

  // --trace: every stem's notes after each step of its pipeline, for
  // measuring what each rule does.
  json trace = json::object();
  if (args.has("--trace")) {
    job.trace = [&trace](const std::string& stem, const std::string& step, const Notes& notes) {
      trace[stem][step] = notes_json(notes);
    };
  }

  const std::atomic<bool> never_cancelled{false};
  const MidiExportResult result =
      export_midi(job, [](const std::string& text) { std::cerr << text << "\n"; }, never_cancelled);
  if (result.end == MidiExportEnd::failed) {
    std::cerr << result.text << "\n";
    return 1;
  }
  const json summary = {{"skipped", result.skipped},
                        {"no_notes", result.no_notes},
                        {"written", result.written},
                        {"exported", result.exported},
                        {"tempo", result.tempo ? json(*result.tempo) : json(nullptr)},
                        {"first_beat", result.first_beat ? json(*result.first_beat) : json(nullptr)}};
  if (args.has("--trace")) {
    std::ofstream out(fs::u8path(args.get("--trace")));
    out << trace.dump() << "\n";
    if (!out) throw std::runtime_error("Cannot write the trace: " + args.get("--trace"));
  }
  std::cout << summary.dump(2) << "\n";
  return 0;
}

}  // namespace

MORVELIN_COMMAND("transcribe", "transcribe AUDIO --stem NAME [-o OUT.mid] [--bpm B [--first-beat S]] [--mix MIX] [--raw]",
                 "notes of one stem as JSON: recognition plus the stem pipeline (--raw: recognition only)",
                 run_transcribe);
MORVELIN_COMMAND("midi",
                 "midi STEMS_DIR OUT_DIR --song NAME [--only a,b] [--merged-other-into piano|guitar] [--trace OUT.json]",
                 "one MIDI file per pitched stem from <song>_<stem>.wav files, as the window exports them",
                 run_midi);

}  // namespace morvelin::cli
