#include "core/audio/audio_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include <sndfile.h>

#include "core/audio/resample.h"
#include "core/base/paths.h"

namespace fs = std::filesystem;

namespace morvelin {

namespace {

// Frames moved per libsndfile call when a buffer has to be filled anyway.
constexpr std::size_t IO_BLOCK_FRAMES = 1u << 16;

// Frames decoded per libsndfile call when reading a file: a call that meets
// damaged data may lose all of its frames (about 0.1 s here).
constexpr std::size_t READ_BLOCK_FRAMES = 4096;
// Failed reads in a row after which a decoder is taken to have given up.
constexpr int MAX_FAILED_READS = 8;

// Decoded float samples per byte of file, at most, that a header's frame
// count is trusted for when sizing the result in advance (a 32 kbit/s mono
// MP3 at 44.1 kHz decodes to about 44 times its size).
constexpr unsigned long long MAX_DECODE_GROWTH = 256;

// Paths are UTF-8 text everywhere in the program.
fs::path to_fs_path(const std::string& path) { return utf8_path(path); }

SNDFILE* open_sndfile(const fs::path& path, int mode, SF_INFO* info) {
#ifdef _WIN32
  return sf_wchar_open(path.wstring().c_str(), mode, info);
#else
  return sf_open(path.c_str(), mode, info);
#endif
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const {
    if (file) sf_close(file);
  }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// The extension named in the "format not supported" message: the text after
// the last dot of the file name, lower-cased, when that dot is neither the
// first nor the last character of the name.
std::string extension_for_message(const std::string& path) {
  const std::string name = path_utf8(to_fs_path(path).filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "(no extension)";
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// The extensions of the types the program reads (lower-case).
bool readable_extension(const std::string& ext) {
  static const char* const READABLE[] = {"wav", "flac", "mp3", "aiff", "aif", "ogg"};
  return std::any_of(std::begin(READABLE), std::end(READABLE), [&](const char* r) { return ext == r; });
}

// A file that cannot be decoded. One named like a type the program reads is
// damaged or mislabelled rather than of a foreign format: its message gives
// the reader's reason instead of the list of supported formats.
AudioFormatError undecodable(const std::string& path, const std::string& cause) {
  const std::string ext = extension_for_message(path);
  if (readable_extension(ext)) {
    std::error_code ec;
    const bool empty = fs::file_size(to_fs_path(path), ec) == 0 && !ec;
    return AudioFormatError(READ_FAILURE_PREFIX + ext + "): " + (empty ? "ファイルが空です (0 バイト)" : cause), cause);
  }
  return AudioFormatError("この形式は非対応です (拡張子: " + ext + ")。WAV / FLAC / MP3 / AIFF / OGG をお使いください。",
                          cause);
}

// MPEG files without a frame index give an estimated length: decoding may
// end this many frames short of it (eight MPEG frames, or 1 %) without any
// damage.
constexpr std::size_t MPEG_FRAME_SAMPLES = 1152;
std::size_t length_tolerance(const SF_INFO& info, std::size_t header_frames) {
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG) return 0;
  return std::max<std::size_t>(8 * MPEG_FRAME_SAMPLES, header_frames / 100);
}

std::string seconds_text(std::size_t frames, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", rate > 0 ? static_cast<double>(frames) / rate : 0.0);
  return text;
}

// Why `path` cannot be opened for reading as a plain file (an errno value),
// or 0 when it can.
int unreadable_reason(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return EISDIR;
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return errno != 0 ? errno : EIO;
  std::fclose(f);
  return 0;
}

// libsndfile's major/minor format for each export format.
int sndfile_format(ExportFormat format) {
  switch (format) {
    case ExportFormat::WAV_24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    case ExportFormat::WAV_32F: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case ExportFormat::FLAC_24: return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    case ExportFormat::MP3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  }
  throw std::invalid_argument("Unknown format option: " + std::to_string(static_cast<int>(format)));
}

// Integer and MP3 encoders wrap or misbehave past full scale; clip instead.
// NaN becomes silence rather than an arbitrary integer.
inline float clip_full_scale(float v) {
  if (v > 1.0f) return 1.0f;
  if (v < -1.0f) return -1.0f;
  return v == v ? v : 0.0f;
}

// The file a write to `path` really changes: a symbolic link is followed to
// the file it names (a link stays a link, its target gets the new content),
// through any number of links up to the system's usual limit. A dangling
// link gives the path its target would have.
fs::path final_target(const fs::path& path) {
  constexpr int MAX_LINKS = 40;
  fs::path current = path;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    const fs::path to = fs::read_symlink(current, ec);
    if (ec) return current;
    current = to.is_absolute() ? to : current.parent_path() / to;
  }
  throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), path.u8string());
}

// A short name beside `target` for writing it before it is complete: hidden
// on Unix, of fixed length whatever the final name's (a name near the
// system's 255-byte limit must stay writable), unique per process and call.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", (entropy() ^ (counter++ * 0x9e3779b9u)));
    fs::path candidate = target;
    candidate.replace_filename(std::string(".morvelin-") + suffix + ".part");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec)) || attempt > 100) return candidate;
  }
}

// Removes the temporary file unless the write was committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

// Opens `path` for reading with the loader's failures: not found, not
// readable (with the system's reason), or not a format libsndfile reads.
SndfileHandle open_for_reading(const std::string& path, SF_INFO& info) {
  std::error_code ec;
  if (!fs::exists(to_fs_path(path), ec)) throw FileNotFoundError("Audio file not found: " + path);
  info = SF_INFO{};
  SndfileHandle file(open_sndfile(to_fs_path(path), SFM_READ, &info));
  if (!file) {
    // Not every failure to open is the format's: a folder or a file the
    // user may not read gets the system's reason instead.
    if (const int reason = unreadable_reason(to_fs_path(path)))
      throw std::system_error(reason, std::generic_category(), "Audio file not readable: " + path);
    throw undecodable(path, sf_strerror(nullptr));
  }
  if (info.channels <= 0) throw undecodable(path, "no channels");
  return file;
}

}  // namespace

AudioInfo read_audio_info(const std::string& path) {
  SF_INFO info{};
  const SndfileHandle file = open_for_reading(path, info);
  return AudioInfo{static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames)), info.samplerate,
                   static_cast<std::size_t>(info.channels)};
}

LoadedAudio load_audio(const std::string& path) {
  SF_INFO info{};
  SndfileHandle file = open_for_reading(path, info);
  std::error_code ec;

  const std::size_t channels = static_cast<std::size_t>(info.channels);
  std::vector<float> samples;
  // Sized by the header's count when there is one, and grown in case it was
  // an estimate (or missing). A damaged header may claim any length, so it is
  // believed only within what the file could plausibly decode to.
  std::size_t frames = 0;
  // libsndfile clears its error at the next read, and some decoders skip
  // damaged data and carry on: the first complaint is kept here.
  std::string decoder_error;
  const auto note_error = [&] {
    if (decoder_error.empty() && sf_error(file.get()) != SF_ERR_NO_ERROR) decoder_error = sf_strerror(file.get());
  };
  const auto file_bytes = static_cast<unsigned long long>(fs::file_size(to_fs_path(path), ec));
  const unsigned long long plausible_frames = (ec ? 0ull : file_bytes) * MAX_DECODE_GROWTH / sizeof(float) / channels;
  if (info.frames > 0 && static_cast<unsigned long long>(info.frames) <= plausible_frames)
    samples.resize((static_cast<std::size_t>(info.frames) + READ_BLOCK_FRAMES) * channels);
  // Short reads straight into the result: libsndfile's MPEG reader drops
  // every frame of a call that meets damaged data, so a call must not span
  // the whole file. A decoder that skips the damage and carries on is let
  // carry on; one that keeps failing is given up on.
  int failed_reads = 0;
  for (;;) {
    if (samples.size() < (frames + READ_BLOCK_FRAMES) * channels)
      samples.resize(std::max(samples.size() + samples.size() / 2, (frames + READ_BLOCK_FRAMES) * channels));
    const sf_count_t got = sf_readf_float(file.get(), samples.data() + frames * channels,
                                          static_cast<sf_count_t>(READ_BLOCK_FRAMES));
    const bool failed = sf_error(file.get()) != SF_ERR_NO_ERROR;
    note_error();
    if (got > 0) {
      frames += static_cast<std::size_t>(got);
      failed_reads = 0;
    } else if (!failed || ++failed_reads >= MAX_FAILED_READS) {
      break;
    }
  }
  samples.resize(frames * channels);
  if (frames == 0 && !decoder_error.empty()) throw undecodable(path, decoder_error);
  // A header that promised much more than the file held: give the rest back.
  if (samples.capacity() - samples.size() > samples.size() / 64 + 2 * READ_BLOCK_FRAMES * channels)
    samples.shrink_to_fit();

  LoadedAudio loaded;
  loaded.sample_rate = info.samplerate;
  const std::size_t header_frames =
      info.frames > 0 && info.frames != SF_COUNT_MAX ? static_cast<std::size_t>(info.frames) : 0;
  if (!decoder_error.empty() || frames + length_tolerance(info, header_frames) < header_frames) {
    loaded.decoded_incompletely = true;
    loaded.header_frames = header_frames;
    loaded.decoder_error = decoder_error;
    const std::string how_much = "read " + std::to_string(frames) + " of the " + std::to_string(header_frames) +
                                 " frames the header states (" + seconds_text(frames, info.samplerate) + " of " +
                                 seconds_text(header_frames, info.samplerate) + ")";
    loaded.warnings.push_back(decoder_error.empty() ? "decoding ended early: " + how_much
                                                    : "the decoder reported an error (" + decoder_error + "); " + how_much);
  }

  // Decided once, here: NaN and infinities become silence, finite samples
  // past any meaning are clipped; both are counted.
  for (float& v : samples) {
    if (std::fabs(v) <= MAX_SAMPLE_MAGNITUDE) continue;  // false for NaN too
    if (std::isfinite(v)) {
      v = std::copysign(MAX_SAMPLE_MAGNITUDE, v);
      ++loaded.clipped_out_of_range;
    } else {
      v = 0.0f;
      ++loaded.replaced_nonfinite;
    }
  }
  if (loaded.replaced_nonfinite > 0)
    loaded.warnings.push_back(std::to_string(loaded.replaced_nonfinite) + " non-finite samples (NaN/Inf) replaced with 0");
  if (loaded.clipped_out_of_range > 0)
    loaded.warnings.push_back(std::to_string(loaded.clipped_out_of_range) + " out-of-range samples (beyond +-" +
                              std::to_string(static_cast<long>(MAX_SAMPLE_MAGNITUDE)) + ") clipped");

  auto audio = std::make_shared<FrameMajor>();
  audio->frames = frames;
  if (channels == 1) {
    // Mono is widened to two identical channels.
    audio->channels = 2;
    audio->data.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) audio->data[2 * f] = audio->data[2 * f + 1] = samples[f];
  } else {
    audio->channels = channels;
    audio->data = std::move(samples);
  }
  loaded.audio = std::move(audio);
  return loaded;
}

SharedFrames resample_to_44100(const SharedFrames& audio, int orig_sr) {
  if (orig_sr == MODEL_SAMPLERATE) return audio;
  if (!audio) throw std::invalid_argument("resample_to_44100: no audio");
  return std::make_shared<const FrameMajor>(resample_frames(
      *audio, orig_sr, MODEL_SAMPLERATE, resampled_length(audio->frames, orig_sr, MODEL_SAMPLERATE)));
}

FrameMajor resample_to_original(const FrameMajor& audio, int target_sr, std::size_t target_length) {
  if (target_sr <= 0) throw std::invalid_argument("Sample rate must be positive: " + std::to_string(target_sr));
  // Converted, then cut or zero-padded at the end: never stretched.
  return resample_frames(audio, MODEL_SAMPLERATE, target_sr, target_length);
}

std::vector<float> resample_mono(const float* samples, std::size_t count, int from_rate, int to_rate) {
  if (from_rate == to_rate) {
    if (from_rate <= 0) throw std::invalid_argument("Sample rate must be positive: " + std::to_string(from_rate));
    return std::vector<float>(samples, samples + count);
  }
  const SincResampler resampler(from_rate, to_rate);
  std::vector<float> out(resampler.output_length(count));
  float* output = out.data();
  resample_parallel(resampler, &samples, &output, 1, count);
  return out;
}

const char* export_format_name(ExportFormat format) {
  switch (format) {
    case ExportFormat::WAV_24: return "WAV_24";
    case ExportFormat::WAV_32F: return "WAV_32F";
    case ExportFormat::FLAC_24: return "FLAC_24";
    case ExportFormat::MP3: return "MP3";
  }
  throw std::invalid_argument("Unknown format option: " + std::to_string(static_cast<int>(format)));
}

const char* export_format_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::WAV_24:
    case ExportFormat::WAV_32F: return "wav";
    case ExportFormat::FLAC_24: return "flac";
    case ExportFormat::MP3: return "mp3";
  }
  throw std::invalid_argument("Unknown format option: " + std::to_string(static_cast<int>(format)));
}

void save_audio(const std::string& path, const FrameMajor& audio, int sr, ExportFormat format) {
  SF_INFO info{};
  info.format = sndfile_format(format);
  info.samplerate = sr;
  info.channels = static_cast<int>(audio.channels);
  const bool clip = format != ExportFormat::WAV_32F;

  const fs::path target = final_target(to_fs_path(path));
  TemporaryFile temp(temporary_sibling(target));
  {
    SndfileHandle file(open_sndfile(temp.path(), SFM_WRITE, &info));
    if (!file) throw std::runtime_error("Error opening '" + path + "': " + sf_strerror(nullptr));
    if (format == ExportFormat::MP3) {
      // 0.0 is libsndfile's least compression: the highest bit rate.
      double level = 0.0;
      if (sf_command(file.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level)) != SF_TRUE)
        throw std::runtime_error("Error writing '" + path + "': cannot set the compression level");
    }
    auto write_failed = [&] {
      return std::runtime_error("Error writing '" + path + "': " + sf_strerror(file.get()));
    };
    if (!clip) {
      const sf_count_t frames = static_cast<sf_count_t>(audio.frames);
      if (frames > 0 && sf_writef_float(file.get(), audio.data.data(), frames) != frames) throw write_failed();
    } else {
      std::vector<float> block;
      for (std::size_t first = 0; first < audio.frames; first += IO_BLOCK_FRAMES) {
        const std::size_t count = std::min(IO_BLOCK_FRAMES, audio.frames - first);
        const float* src = audio.data.data() + first * audio.channels;
        block.assign(src, src + count * audio.channels);
        for (float& v : block) v = clip_full_scale(v);
        if (sf_writef_float(file.get(), block.data(), static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count))
          throw write_failed();
      }
    }
    // Closing flushes the encoder and the header; its failure is a failed write.
    const int closed = sf_close(file.release());
    if (closed != 0) throw std::runtime_error("Error writing '" + path + "': " + sf_error_number(closed));
  }
  std::error_code ec;
  // The replaced file's permissions carry over to the new one.
  const fs::file_status previous = fs::status(target, ec);
  if (!ec && fs::is_regular_file(previous)) {
    fs::permissions(temp.path(), previous.permissions() & fs::perms::mask, ec);
    if (ec) throw std::runtime_error("Error writing '" + path + "': " + ec.message());
  }
  ec.clear();
  fs::rename(temp.path(), target, ec);
  if (ec) throw std::runtime_error("Error writing '" + path + "': " + ec.message());
  temp.commit();
}

void replace_file(const std::string& path, const std::function<void(const fs::path& temporary)>& write) {
  const fs::path target = to_fs_path(path);
  TemporaryFile temp(temporary_sibling(target));
  write(temp.path());
  std::error_code ec;
  fs::rename(temp.path(), target, ec);
  if (ec) throw std::runtime_error("Error writing '" + path + "': " + ec.message());
  temp.commit();
}

struct AudioFileWriter::Impl {
  explicit Impl(fs::path temp_path) : temp(std::move(temp_path)) {}
  TemporaryFile temp;
  SndfileHandle file;
  fs::path target;
  std::size_t channels = 0;
  bool clip = true;
  std::vector<float> block;
};

AudioFileWriter::AudioFileWriter(const std::string& path, int sr, std::size_t channels, ExportFormat format)
    : path_(path) {
  SF_INFO info{};
  info.format = sndfile_format(format);
  info.samplerate = sr;
  info.channels = static_cast<int>(channels);
  const fs::path target = to_fs_path(path);
  impl_ = std::make_unique<Impl>(temporary_sibling(target));
  impl_->target = target;
  impl_->channels = channels;
  impl_->clip = format != ExportFormat::WAV_32F;
  impl_->file.reset(open_sndfile(impl_->temp.path(), SFM_WRITE, &info));
  if (!impl_->file) throw std::runtime_error("Error opening '" + path + "': " + sf_strerror(nullptr));
  if (format == ExportFormat::MP3) {
    double level = 0.0;  // as save_audio: the highest bit rate
    if (sf_command(impl_->file.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level)) != SF_TRUE)
      throw std::runtime_error("Error writing '" + path + "': cannot set the compression level");
  }
}

AudioFileWriter::~AudioFileWriter() = default;

void AudioFileWriter::write(const float* data, std::size_t frames) {
  if (!impl_->file) throw std::runtime_error("Error writing '" + path_ + "': the file is closed");
  const std::size_t channels = impl_->channels;
  for (std::size_t first = 0; first < frames; first += IO_BLOCK_FRAMES) {
    const std::size_t count = std::min(IO_BLOCK_FRAMES, frames - first);
    const float* src = data + first * channels;
    if (impl_->clip) {
      impl_->block.assign(src, src + count * channels);
      for (float& v : impl_->block) v = clip_full_scale(v);
      src = impl_->block.data();
    }
    if (sf_writef_float(impl_->file.get(), src, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count))
      throw std::runtime_error("Error writing '" + path_ + "': " + sf_strerror(impl_->file.get()));
  }
  frames_written_ += frames;
}

void AudioFileWriter::commit() {
  if (!impl_->file) throw std::runtime_error("Error writing '" + path_ + "': the file is closed");
  const int closed = sf_close(impl_->file.release());
  if (closed != 0) throw std::runtime_error("Error writing '" + path_ + "': " + sf_error_number(closed));
  std::error_code ec;
  fs::rename(impl_->temp.path(), impl_->target, ec);
  if (ec) throw std::runtime_error("Error writing '" + path_ + "': " + ec.message());
  impl_->temp.commit();
}

}  // namespace morvelin
