// Reading and writing audio files, and the rate conversions between a file's
// rate and the working rate. Plain functions without state: any thread. The
// conversions may run their inner loop on a few short-lived helper threads.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/base/audio_types.h"

namespace morvelin {

// Working rate of the separator, every stem, the mixer and playback.
constexpr int MODEL_SAMPLERATE = 44100;

// The one resampler configuration of the program: band-limited windowed sinc,
// 64 zero crossings each side, roll-off 0.99, Hann window. N samples at rate a
// become exactly ceil(N * b / a) samples at rate b.
struct ResampleSettings {
  int lowpass_filter_width = 64;
  double rolloff = 0.99;
};
inline constexpr ResampleSettings RESAMPLE_SETTINGS{};

// A missing input file ("Audio file not found: <path>").
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that exists but cannot be decoded. what() is the user-facing
// message; cause() is the decoder's own text.
class AudioFormatError : public std::runtime_error {
 public:
  AudioFormatError(const std::string& message, std::string cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

struct LoadedAudio {
  SharedFrames audio;  // frames x channels, channels >= 2 (mono widened)
  int sample_rate = 0;
};

// Decodes the whole file with libsndfile. Throws FileNotFoundError when
// nothing exists at `path`, AudioFormatError when libsndfile cannot open or
// read it (the message names the extension, lower-cased, or
// "(no extension)").
LoadedAudio load_audio(const std::string& path);

// The same pointer when orig_sr == MODEL_SAMPLERATE (no copy, no filtering);
// otherwise a new array at 44100 Hz with the same channel count.
SharedFrames resample_to_44100(const SharedFrames& audio, int orig_sr);

// From 44100 Hz to target_sr (unchanged when it is 44100), then cut or
// zero-padded at the end to exactly target_length frames.
FrameMajor resample_to_original(const FrameMajor& audio, int target_sr, std::size_t target_length);

// One channel, any pair of rates, with RESAMPLE_SETTINGS.
std::vector<float> resample_mono(const float* samples, std::size_t count, int from_rate, int to_rate);

enum class ExportFormat { WAV_24, WAV_32F, FLAC_24, MP3 };

const char* export_format_name(ExportFormat format);       // "WAV_24", ...
const char* export_format_extension(ExportFormat format);  // "wav", "flac", "mp3"

// Writes a frame-major array, replacing any file of that name. The file
// appears under its final name only when complete (written under a hidden
// temporary name in the same folder first, which is removed on failure), so a
// failed write never leaves a truncated file or damages the previous one.
// WAV_24, FLAC_24 and MP3 clip samples to [-1, 1] (libsndfile would wrap
// them); WAV_32F keeps them. MP3 uses compression level 0.0 (least
// compression). Throws std::invalid_argument("Unknown format option: N") for
// a value outside the enumeration and std::runtime_error naming the path
// for any failure of libsndfile or the file system.
void save_audio(const std::string& path, const FrameMajor& audio, int sr, ExportFormat format);

// Writes one audio file a block at a time, for output too long to hold
// whole: the same formats, clipping and encoder settings as save_audio, and
// the same safety (a hidden temporary file in the target's folder that gets
// the final name only in commit(); a writer destroyed before commit()
// removes it, so an interrupted write leaves neither a truncated file nor a
// damaged previous one). Failures throw std::runtime_error naming the path.
// One thread at a time.
class AudioFileWriter {
 public:
  AudioFileWriter(const std::string& path, int sr, std::size_t channels, ExportFormat format);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // Appends `frames` frame-major frames (frames x channels floats).
  void write(const float* data, std::size_t frames);
  // Finishes the file and gives it its final name.
  void commit();
  const std::string& path() const { return path_; }
  std::size_t frames_written() const { return frames_written_; }

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
  std::size_t frames_written_ = 0;
};

}  // namespace morvelin
