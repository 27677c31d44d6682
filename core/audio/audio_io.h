// Reading and writing audio files, and the rate conversions between a file's
// rate and the working rate. Plain functions without state: any thread. The
// conversions may run their inner loop on a few short-lived helper threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/output_file.h"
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

// Finite samples beyond this magnitude (120 dB over full scale) are no
// sound a file can mean, and sums over them (the separator's level, a
// resampler's taps, the mixer) would overflow float: they are clipped to it.
constexpr float MAX_SAMPLE_MAGNITUDE = 1048576.0f;

struct LoadedAudio {
  SharedFrames audio;  // frames x channels, channels >= 2 (mono widened)
  int sample_rate = 0;
  // Samples of the file that were NaN or infinite and were read as 0 (counted
  // in the file, before mono is widened). The caller tells the user.
  std::size_t replaced_nonfinite = 0;
  // Finite samples beyond +-MAX_SAMPLE_MAGNITUDE, clipped to it (counted the
  // same way).
  std::size_t clipped_out_of_range = 0;
  // Decoding gave fewer frames than the header states, or the decoder
  // reported an error on the way (damaged data): what could be decoded is
  // kept, and these say how much that was.
  bool decoded_incompletely = false;
  std::size_t header_frames = 0;  // the header's count (0 when it gives none)
  std::string decoder_error;      // the decoder's first complaint, "" if none
  // One English sentence for each of the above that applies, in that order
  // (damage first), for the command line's stderr and reports:
  //   "decoding ended early: read N of the M frames the header states (a s of b s)"
  //   "the decoder reported an error (<its text>); read N of the M frames ..."
  //   "N non-finite samples (NaN/Inf) replaced with 0"
  //   "N out-of-range samples (beyond +-1048576) clipped"
  std::vector<std::string> warnings;
};

// Decodes the whole file with libsndfile. Throws FileNotFoundError when
// nothing exists at `path`; std::system_error "Audio file not readable:
// <path>: <the system's reason>" when it is a folder or cannot be opened
// for reading; AudioFormatError when libsndfile cannot open it or decodes
// nothing of it: for a name with one of the extensions the program reads
// (wav, flac, mp3, aiff, aif, ogg) the message says the file could not be
// read and why (READ_FAILURE_PREFIX), for any other the format is not
// supported (the extension lower-cased, or "(no extension)").
// A file that decodes only in part is kept as far as it decodes, with
// `decoded_incompletely` and a warning. Non-finite samples (a float file can
// hold NaN and infinities) become 0 and finite ones beyond
// MAX_SAMPLE_MAGNITUDE are clipped, here, once, so that nothing after
// loading sees them: one of them would turn every stem and every classifier
// score into NaN.
LoadedAudio load_audio(const std::string& path);

// The start of the message for a file of a readable type that cannot be
// decoded; the extension and the reader's reason follow:
// "ファイルを読み込めませんでした (拡張子: wav): ファイルが空です (0 バイト)".
inline constexpr const char* READ_FAILURE_PREFIX = "ファイルを読み込めませんでした (拡張子: ";

// The same pointer when orig_sr == MODEL_SAMPLERATE (no copy, no filtering);
// otherwise a new array at 44100 Hz with the same channel count.
SharedFrames resample_to_44100(const SharedFrames& audio, int orig_sr);

// From 44100 Hz to target_sr (unchanged when it is 44100), then cut or
// zero-padded at the end to exactly target_length frames.
FrameMajor resample_to_original(const FrameMajor& audio, int target_sr, std::size_t target_length);

// What a file's header says, without decoding its samples.
struct AudioInfo {
  std::size_t frames = 0;  // as the header states it (an estimate for some MP3s)
  int sample_rate = 0;
  std::size_t channels = 0;  // the file's own count (mono is 1 here)
};

// Opens the file and reads only its header; the same failures as
// load_audio. Memory and time do not depend on the file's length.
AudioInfo read_audio_info(const std::string& path);

// One channel, any pair of rates, with RESAMPLE_SETTINGS.
std::vector<float> resample_mono(const float* samples, std::size_t count, int from_rate, int to_rate);

enum class ExportFormat { WAV_24, WAV_32F, FLAC_24, MP3 };

const char* export_format_name(ExportFormat format);       // "WAV_24", ...
const char* export_format_extension(ExportFormat format);  // "wav", "flac", "mp3"

// Writes a frame-major array, replacing any file of that name, as one
// AudioFileWriter does: the file appears under its name only when complete
// and checked, a symbolic link is written through and a replaced file's
// permissions are kept (output_file.h). WAV_24, FLAC_24 and MP3 clip samples
// to [-1, 1] (libsndfile would wrap them); WAV_32F keeps them. MP3 uses
// compression level 0.0 (least compression). Throws
// std::invalid_argument("Unknown format option: N") for a value outside the
// enumeration and std::runtime_error naming the path for any failure of
// libsndfile or the file system.
void save_audio(const std::string& path, const FrameMajor& audio, int sr, ExportFormat format);

// Writes one audio file a block at a time, for output too long to hold
// whole; save_audio is one of these. The encoder writes into an OutputFile
// (a hidden temporary beside the target) through the writer's own calls, so
// every failed write is seen, and finish() reads back what reached the disk
// (the file's size, and the frame count its header promises) before the
// file may take its name. A writer destroyed before commit() removes its
// temporary: an interrupted or failed write leaves neither a truncated file
// nor a damaged previous one. Failures throw std::runtime_error naming the
// path. One thread at a time.
class AudioFileWriter {
 public:
  AudioFileWriter(const std::string& path, int sr, std::size_t channels, ExportFormat format);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // Appends `frames` frame-major frames (frames x channels floats).
  void write(const float* data, std::size_t frames);
  // Finishes the encoding and checks the written file; it keeps its
  // temporary name (commit it alone, or with others through output()).
  void finish();
  // finish(), then the file takes its final name.
  void commit();
  // The file on its way to its name, for commit_together.
  OutputFile& output();
  const std::string& path() const { return path_; }
  std::size_t frames_written() const { return frames_written_; }

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
  std::size_t frames_written_ = 0;
};

}  // namespace morvelin
