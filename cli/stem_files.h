// Writing a song's stems while the separation is still running: every
// finished stretch of the stems (44.1 kHz, channel-major, in order) goes
// straight to the stem files, through a converter back to the source rate
// when asked, so nothing holds the whole output. When the "other" stem may
// still be handed to piano or guitar, those three stems go to hidden float
// files first and are written out in one pass once the verdict is known.
// All files of a song appear together, in commit(), each checked before any
// takes its name; when one cannot, the song's previous files come back.
// Destroyed before that, nothing of the song is left (not even a previous
// run's files are touched).
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"
#include "core/audio/resample.h"

namespace morvelin::cli {

// Converts a stream of 44.1 kHz blocks to another rate with the program's
// resampler, giving exactly the samples resample_to_original gives for the
// whole signal (frames past the conversion's own length are zeros; the
// output is cut or padded to `out_frames`).
class StreamingResampler {
 public:
  // in_frames: the whole input's length, needed for the conversion's end.
  StreamingResampler(int from_rate, int to_rate, std::size_t channels, std::size_t in_frames, std::size_t out_frames);
  // Takes the next `frames` input frames (channel-major rows, `stride` floats
  // apart) and hands every output frame that is now final to `out`, frame-major.
  template <typename Out>
  void push(const float* const* rows, std::size_t frames, Out&& out) {
    append(rows, frames);
    emit(out);
  }
  std::size_t out_frames() const { return out_frames_; }

 private:
  void append(const float* const* rows, std::size_t frames);
  // Output frames [next_, ready) can be computed now.
  std::size_t ready() const;
  template <typename Out>
  void emit(Out& out) {
    const std::size_t last = ready();
    if (last > next_) {
      convert(last);
      out(frames_.data(), last - next_);
      next_ = last;
      trim();
    }
    if (received_ == in_frames_ && next_ < out_frames_) {  // zeros past the conversion
      frames_.assign((out_frames_ - next_) * channels_, 0.0f);
      out(frames_.data(), out_frames_ - next_);
      next_ = out_frames_;
    }
  }
  void convert(std::size_t last);
  void trim();

  std::optional<SincResampler> resampler_;  // none when the rates are equal
  std::size_t channels_, in_frames_, out_frames_, produced_;
  std::size_t received_ = 0, next_ = 0;
  std::int64_t buffer_first_ = 0;               // input index of buffer_[c][0]
  std::vector<std::vector<float>> buffer_;      // per channel
  std::vector<float> converted_, frames_;
};

struct SongStemsOptions {
  std::filesystem::path folder;        // created by the caller
  std::string song;                    // files are <song>_<stem>.<ext>
  std::vector<std::string> sources;    // stem names in the network's order
  ExportFormat format = ExportFormat::WAV_24;
  std::size_t frames = 0;              // length at 44.1 kHz
  std::size_t channels = 2;
  int output_rate = MODEL_SAMPLERATE;  // the source rate with --keep-rate
  std::size_t output_frames = 0;       // the source length with --keep-rate
  bool hold_for_repair = false;        // other, piano and guitar wait for the verdict
  std::string record;                  // when set: written with the stems as SOURCE_RECORD_NAME
};

// Beside a song's stems, what they were made from (a JSON object that
// `separate` writes); hidden, so that nothing takes it for a song.
constexpr const char* SOURCE_RECORD_NAME = ".morvelin-stems.json";

// A JSON object kept in `folder` under `name`; none when it is missing or
// no JSON object.
std::optional<nlohmann::json> read_record(const std::filesystem::path& folder, const char* name);

class SongStems {
 public:
  explicit SongStems(SongStemsOptions options);
  ~SongStems();
  SongStems(const SongStems&) = delete;
  SongStems& operator=(const SongStems&) = delete;

  // The next `frames` frames of every stem (blocks[s] is channels x frames).
  void write(const std::vector<ChannelMajor>& blocks);
  // Writes the held stems (with "other" handed to `merged_into` when set),
  // checks every file, then gives them all their final names together (and
  // the record, when asked for). `interrupted` is tested between
  // blocks of the last pass; when it answers true, commit throws
  // StemsInterrupted and nothing of the song is kept.
  void commit(const std::optional<std::string>& merged_into, const std::function<bool()>& interrupted);
  // The final paths, in the network's order.
  std::vector<std::string> paths() const;

 private:
  struct Stem;
  SongStemsOptions options_;
  std::vector<std::unique_ptr<Stem>> stems_;
};

struct StemsInterrupted : std::runtime_error {
  StemsInterrupted() : std::runtime_error("interrupted while writing the stems") {}
};

// The file of one stem: <folder>/<song>_<stem>.<ext>.
std::filesystem::path stem_file_path(const std::filesystem::path& folder, const std::string& song,
                                     const std::string& stem, ExportFormat format);

}  // namespace morvelin::cli
