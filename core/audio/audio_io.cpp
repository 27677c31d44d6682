#include "core/audio/audio_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include <sndfile.h>

#include "core/audio/output_file.h"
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

namespace {

// A stream's position, in 64 bits on every system.
int seek_stream(std::FILE* file, sf_count_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, offset, whence);
#else
  return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

sf_count_t stream_position(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return static_cast<sf_count_t>(ftello(file));
#endif
}

// The encoded bytes go to the temporary file through these calls rather than
// libsndfile's own, so that no failed write goes unseen: libsndfile's FLAC
// and MP3 encoders do not report a failure of their final flush (a full disk
// there gave a short file with an unfinished header and a successful close).
class EncodedStream {
 public:
  EncodedStream(const fs::path& path, const std::string& name) : name_(name) {
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), L"w+b");
#else
    file_ = std::fopen(path.c_str(), "w+b");
#endif
    if (!file_) throw std::runtime_error("Error opening '" + name + "': " + std::strerror(errno));
  }
  ~EncodedStream() {
    if (file_) std::fclose(file_);
  }
  EncodedStream(const EncodedStream&) = delete;
  EncodedStream& operator=(const EncodedStream&) = delete;

  SF_VIRTUAL_IO* calls() {
    static SF_VIRTUAL_IO io{&EncodedStream::length, &EncodedStream::seek, &EncodedStream::read, &EncodedStream::write,
                            &EncodedStream::tell};
    return &io;
  }
  // Flushes and closes the file; throws when any write failed on the way.
  // Returns the file's length.
  sf_count_t close() {
    const bool flushed = std::fflush(file_) == 0;
    if (!flushed && error_ == 0) error_ = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && error_ == 0) error_ = errno;
    if (error_ != 0 || !flushed || !closed)
      throw std::runtime_error("Error writing '" + name_ + "': " +
                               std::generic_category().message(error_ != 0 ? error_ : EIO));
    return length_;
  }

 private:
  static EncodedStream& of(void* user) { return *static_cast<EncodedStream*>(user); }
  static sf_count_t length(void* user) { return of(user).length_; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    EncodedStream& s = of(user);
    if (seek_stream(s.file_, offset, whence) != 0) return -1;
    return stream_position(s.file_);
  }
  static sf_count_t read(void* data, sf_count_t count, void* user) {
    return static_cast<sf_count_t>(std::fread(data, 1, static_cast<std::size_t>(count), of(user).file_));
  }
  static sf_count_t write(const void* data, sf_count_t count, void* user) {
    EncodedStream& s = of(user);
    const std::size_t done = std::fwrite(data, 1, static_cast<std::size_t>(count), s.file_);
    if (done != static_cast<std::size_t>(count) && s.error_ == 0) s.error_ = errno != 0 ? errno : EIO;
    const sf_count_t at = stream_position(s.file_);
    if (at > s.length_) s.length_ = at;
    return static_cast<sf_count_t>(done);
  }
  static sf_count_t tell(void* user) { return stream_position(of(user).file_); }

  std::string name_;
  std::FILE* file_ = nullptr;
  int error_ = 0;  // errno of the first failed write
  sf_count_t length_ = 0;
};

// What was written, read back from the disk: the file's size must be every
// byte the encoder produced, and its header must promise the frames written.
void check_written(const fs::path& temporary, const std::string& name, sf_count_t bytes, std::size_t frames) {
  std::error_code ec;
  const auto size = fs::file_size(temporary, ec);
  if (ec) throw std::runtime_error("Error writing '" + name + "': " + ec.message());
  if (static_cast<sf_count_t>(size) != bytes)
    throw std::runtime_error("Error writing '" + name + "': " + std::to_string(size) + " of " + std::to_string(bytes) +
                             " bytes reached the disk");
  if (frames == 0) return;  // libsndfile cannot open an empty FLAC or MP3 file again
  SF_INFO info{};
  const SndfileHandle back(open_sndfile(temporary, SFM_READ, &info));
  if (!back || info.frames != static_cast<sf_count_t>(frames))
    throw std::runtime_error("Error writing '" + name + "': the written file holds " +
                             (back ? std::to_string(info.frames) : std::string("no")) + " of " +
                             std::to_string(frames) + " frames");
}

}  // namespace

void save_audio(const std::string& path, const FrameMajor& audio, int sr, ExportFormat format) {
  AudioFileWriter writer(path, sr, audio.channels, format);
  writer.write(audio.data.data(), audio.frames);
  writer.commit();
}

struct AudioFileWriter::Impl {
  explicit Impl(const std::string& path) : output(path), stream(output.temporary(), path) {}
  OutputFile output;
  EncodedStream stream;
  SndfileHandle file;
  std::size_t channels = 0;
  bool clip = true;
  bool finished = false;
  std::vector<float> block;
};

AudioFileWriter::AudioFileWriter(const std::string& path, int sr, std::size_t channels, ExportFormat format)
    : path_(path) {
  SF_INFO info{};
  info.format = sndfile_format(format);
  info.samplerate = sr;
  info.channels = static_cast<int>(channels);
  impl_ = std::make_unique<Impl>(path);
  impl_->channels = channels;
  impl_->clip = format != ExportFormat::WAV_32F;
  impl_->file.reset(sf_open_virtual(impl_->stream.calls(), SFM_WRITE, &info, &impl_->stream));
  if (!impl_->file) throw std::runtime_error("Error opening '" + path + "': " + sf_strerror(nullptr));
  if (format == ExportFormat::MP3) {
    // 0.0 is libsndfile's least compression: the highest bit rate.
    double level = 0.0;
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

void AudioFileWriter::finish() {
  if (impl_->finished) return;
  if (!impl_->file) throw std::runtime_error("Error writing '" + path_ + "': the file is closed");
  // Closing flushes the encoder and the header; its failure is a failed write.
  const int closed = sf_close(impl_->file.release());
  const sf_count_t bytes = impl_->stream.close();
  if (closed != 0) throw std::runtime_error("Error writing '" + path_ + "': " + sf_error_number(closed));
  check_written(impl_->output.temporary(), path_, bytes, frames_written_);
  impl_->finished = true;
}

void AudioFileWriter::commit() {
  finish();
  impl_->output.commit();
}

OutputFile& AudioFileWriter::output() { return impl_->output; }

}  // namespace morvelin
