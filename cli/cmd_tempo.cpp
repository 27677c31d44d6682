// morvelin-cli tempo: the beat grid the MIDI export would take from a drum
// stem (tempo, first beat, confidence), at the file's own rate.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/command.h"
#include "core/audio/audio_io.h"
#include "core/midi/tempo.h"

namespace morvelin::cli {
namespace {

int run_tempo(const Args& args) {
  if (args.positional().size() != 1) throw std::invalid_argument("usage: tempo DRUMS_AUDIO");
  const LoadedAudio loaded = load_input_audio(args.positional()[0]);
  const Grid grid = estimate_grid(to_channel_major(*loaded.audio), loaded.sample_rate);
  const nlohmann::ordered_json out = {
      {"bpm", grid.bpm()},
      {"offset", grid.offset()},
      {"confidence", grid.confidence()},
  };
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

MORVELIN_COMMAND("tempo", "tempo DRUMS_AUDIO", "estimate tempo, first beat and confidence from a drum stem",
                 OptionSet{}, run_tempo);

}  // namespace morvelin::cli
