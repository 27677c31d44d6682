// Reading an input audio file for a morvelin-cli command: the engine's
// load_audio, plus a line on stderr for each of its warnings.
#pragma once

#include <string>

#include "core/audio/audio_io.h"

namespace morvelin::cli {

// load_audio(path); each warning of the reading (damaged data decoded only in
// part, NaN or infinite samples read as 0, out-of-range samples clipped) goes
// to stderr as "<path>: <warning>", e.g. "<path>: N non-finite samples
// (NaN/Inf) replaced with 0". Commands with a JSON report also list them
// there as "warnings".
LoadedAudio load_input_audio(const std::string& path);

}  // namespace morvelin::cli
