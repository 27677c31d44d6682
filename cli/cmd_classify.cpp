// morvelin-cli classify: scores an audio file with the instrument classifier
// the separation uses for its leak repair, and prints the verdict the repair
// would reach for it as an "other" stem.
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/command.h"
#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"
#include "core/classify/instrument_id.h"

namespace morvelin::cli {
namespace {

// An absent option becomes nullopt rather than an empty string, so the classifier receives "not
// given" as such.
std::optional<std::string> optional_arg(const Args& args, const std::string& name) {
  if (!args.has(name)) return std::nullopt;
  return args.get(name);
}

int run_classify(const Args& args) {
  // Exactly one audio path; anything else ends the command with its usage.
  if (args.positional().size() != 1) throw std::invalid_argument("usage: classify AUDIO [--model M --labels L]");
  const LoadedAudio loaded = load_input_audio(args.positional()[0]);
  // The classifier takes channel-major audio, so the loaded frame-major buffer is converted first.
  const ChannelMajor audio = to_channel_major(*loaded.audio);

  const InstrumentClassifier classifier(optional_arg(args, "--model"), optional_arg(args, "--labels"));
  const GroupScores scores = classifier.scores(audio, loaded.sample_rate);
  // No verdict means the repair would leave "other" as it is; it prints as JSON null.
  const std::optional<std::string> verdict = leak_verdict(scores);

  // Started as an object so that an empty score set prints {} rather than null; ordered_json keeps
  // the order items() yields.
  nlohmann::ordered_json groups = nlohmann::ordered_json::object();
  for (const auto& [name, score] : scores.items()) groups[name] = score;
  nlohmann::ordered_json out;
  out["scores"] = groups;
  out["windows"] = scores.windows;
  out["verdict"] = verdict ? nlohmann::ordered_json(*verdict) : nlohmann::ordered_json(nullptr);
  std::cout << out.dump(2) << "\n";
  return 0;
}

// Two options that take values and no flags.
const OptionSet CLASSIFY_OPTIONS{{"--model", "--labels"}, {}};

}  // namespace

// Registers the command under its name, usage and help line with run_classify as its handler.
MORVELIN_COMMAND("classify", "classify AUDIO [--model M --labels L]",
                 "instrument group scores of a file and the other-stem verdict (piano, guitar or null) as JSON",
                 CLASSIFY_OPTIONS, run_classify);

}  // namespace morvelin::cli
