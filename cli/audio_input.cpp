/*
 * Wraps load_audio so that each warning it returns is echoed to stderr, prefixed by the path,
 * before returning.
 */
#include "cli/audio_input.h"

#include <iostream>

namespace morvelin::cli {

LoadedAudio load_input_audio(const std::string& path) {
  LoadedAudio loaded = load_audio(path);
  for (const std::string& warning : loaded.warnings) std::cerr << path << ": " << warning << "\n";
  return loaded;
}

}  // namespace morvelin::cli
