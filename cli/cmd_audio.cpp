// morvelin-cli info: what the program reads from an audio file.
// morvelin-cli convert: read, optionally change the rate, write in one of the
// export formats; the same reading, resampler and writer as the window.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/audio_input.h"
#include "cli/command.h"
#include "core/audio/audio_io.h"
#include "core/audio/resample.h"

namespace morvelin::cli {
namespace {

using json = nlohmann::ordered_json;

// The CLI's short format names, and the format an output extension implies.
struct FormatName {
  const char* option;
  ExportFormat format;
};
const FormatName FORMATS[] = {
    {"wav24", ExportFormat::WAV_24},
    {"wav32f", ExportFormat::WAV_32F},
    {"flac24", ExportFormat::FLAC_24},
    {"mp3", ExportFormat::MP3},
};

ExportFormat format_from_option(const std::string& option) {
  for (const FormatName& f : FORMATS)
    if (option == f.option) return f.format;
  throw std::invalid_argument("unknown --format '" + option + "' (wav24, wav32f, flac24 or mp3)");
}

ExportFormat format_from_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "wav") return ExportFormat::WAV_24;
  if (ext == "flac") return ExportFormat::FLAC_24;
  if (ext == "mp3") return ExportFormat::MP3;
  throw std::invalid_argument("cannot tell the format from '" + path + "': give --format wav24|wav32f|flac24|mp3");
}

int run_info(const Args& args) {
  if (args.positional().size() != 1) throw std::invalid_argument("usage: info FILE");
  const std::string& path = args.positional()[0];
  // The header only: a two-hour file answers as fast as a short one.
  const AudioInfo info = read_audio_info(path);
  const json out = {
      {"path", path},
      {"frames", info.frames},
      {"sample_rate", info.sample_rate},
      {"channels", std::max<std::size_t>(2, info.channels)},  // mono is read as two channels
      {"seconds", info.sample_rate > 0 ? static_cast<double>(info.frames) / info.sample_rate : 0.0},
  };
  std::cout << out.dump(2) << "\n";
  return 0;
}

int run_convert(const Args& args) {
  if (args.positional().size() != 2)
    throw std::invalid_argument("usage: convert IN OUT [--rate R] [--format wav24|wav32f|flac24|mp3]");
  const std::string& in = args.positional()[0];
  const std::string& out = args.positional()[1];
  const ExportFormat format = args.has("--format") ? format_from_option(args.get("--format")) : format_from_extension(out);

  const LoadedAudio loaded = load_input_audio(in);
  const long rate = args.get_int("--rate", loaded.sample_rate);
  if (rate <= 0 || rate > 1000000) throw std::invalid_argument("--rate must be a rate in Hz, got " + std::to_string(rate));
  const int target_rate = static_cast<int>(rate);

  // One pass of the program's resampler, ceil(N * R / rate) frames; the same
  // rate writes the samples untouched.
  FrameMajor audio;
  if (target_rate == loaded.sample_rate) {
    audio = *loaded.audio;
  } else {
    const ChannelMajor converted = resample_channels(to_channel_major(*loaded.audio), loaded.sample_rate, target_rate);
    audio = to_frame_major(converted);
  }
  save_audio(out, audio, target_rate, format);

  const json report = {
      {"input", in},
      {"output", out},
      {"format", export_format_name(format)},
      {"frames", audio.frames},
      {"sample_rate", target_rate},
      {"channels", audio.channels},
  };
  std::cout << report.dump(2) << "\n";
  return 0;
}

const OptionSet CONVERT_OPTIONS{{"--rate", "--format"}, {}};

}  // namespace

MORVELIN_COMMAND("info", "info FILE",
                 "Reads an audio file's header and prints its frames, rate, channels (mono counts as two) and length as JSON.",
                 OptionSet{}, run_info);
MORVELIN_COMMAND("convert", "convert IN OUT [--rate R] [--format wav24|wav32f|flac24|mp3]",
                 "Reads IN, converts it to R Hz when given, and writes OUT (format from its extension by default).",
                 CONVERT_OPTIONS, run_convert);

}  // namespace morvelin::cli
