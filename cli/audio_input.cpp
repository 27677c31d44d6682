#include "cli/audio_input.h"

#include <iostream>

namespace morvelin::cli {

LoadedAudio load_input_audio(const std::string& path) {
  LoadedAudio loaded = load_audio(path);
  if (loaded.replaced_nonfinite > 0)
    std::cerr << path << ": " << loaded.replaced_nonfinite << " non-finite samples (NaN/Inf) replaced with 0\n";
  return loaded;
}

}  // namespace morvelin::cli
