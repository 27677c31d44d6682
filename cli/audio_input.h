// Reading an input audio file for a morvelin-cli command: the engine's
// load_audio, plus a line on stderr when samples had to be replaced.
#pragma once

#include <string>

#include "core/audio/audio_io.h"

namespace morvelin::cli {

// load_audio(path); when the file held NaN or infinite samples (read as 0),
// says how many on stderr: "<path>: N non-finite samples (NaN/Inf) replaced
// with 0".
LoadedAudio load_input_audio(const std::string& path);

}  // namespace morvelin::cli
