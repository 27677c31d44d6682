/*
 * Streams a song's separated stems to their final files. Each stem's blocks pass through a
 * StreamingResampler, which keeps only the input its next outputs still need and hands each
 * finished output frame to an AudioFileWriter. Stems held for the repair verdict are first
 * appended as raw interleaved floats to a RawTemporary. They get their writer and resampler only
 * in commit, which replays them pass by pass. The code needs this call order: the constructor, any
 * number of write calls, then one commit, which finishes every writer and renames all outputs
 * together through commit_together.
 */
#include "cli/stem_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace morvelin::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- resampler

StreamingResampler::StreamingResampler(int from_rate, int to_rate, std::size_t channels, std::size_t in_frames,
                                       std::size_t out_frames)
    : channels_(channels), in_frames_(in_frames), out_frames_(out_frames), buffer_(channels) {
  // Equal rates leave resampler_ empty, and every path below then treats input frame i as output
  // frame i.
  if (from_rate != to_rate) resampler_.emplace(from_rate, to_rate);
  const std::size_t own = resampler_ ? resampler_->output_length(in_frames) : in_frames;
  // produced_ caps the real conversion at out_frames: an own length of 48000 with out_frames 47990
  // gives 47990, while out_frames 48010 leaves 10 zero frames for emit to add.
  produced_ = std::min(own, out_frames);  // past this: zeros
}

void StreamingResampler::append(const float* const* rows, std::size_t frames) {
  for (std::size_t c = 0; c < channels_; ++c) buffer_[c].insert(buffer_[c].end(), rows[c], rows[c] + frames);
  received_ += frames;
}

std::size_t StreamingResampler::ready() const {
  // Once all input has arrived, the conversion's end is known, so every frame up to produced_ is
  // final.
  if (received_ == in_frames_) return produced_;
  if (!resampler_) return std::min(received_, produced_);
  // The largest `last` whose inputs have all arrived (input_span grows with
  // `last`): a binary search over [next_, produced_].
  std::size_t lo = next_, hi = produced_;
  while (lo < hi) {
    // Rounding mid up keeps lo moving when hi is lo + 1: with lo 10 and hi 11, mid is 11, so the
    // loop always ends.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    // An output range counts as final only when the last input it reads lies within the frames
    // received so far.
    if (resampler_->input_span(next_, mid).second <= static_cast<std::int64_t>(received_))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

void StreamingResampler::convert(std::size_t last) {
  const std::size_t count = last - next_;
  frames_.resize(count * channels_);
  converted_.resize(count);
  for (std::size_t c = 0; c < channels_; ++c) {
    // Row 0 of buffer_ holds input frame buffer_first_, so this points at input next_, which is
    // the output itself only when the rates are equal.
    const float* converted = buffer_[c].data() + (static_cast<std::int64_t>(next_) - buffer_first_);
    if (resampler_) {
      // The window begins at input buffer_first_ and is passed the whole input length; outputs
      // next_ up to last land in converted_.
      resampler_->process_window(buffer_[c].data(), buffer_first_, in_frames_, converted_.data(), next_, last);
      converted = converted_.data();
    }
    // Interleaving makes frames_ frame-major, the layout push hands to its callback.
    for (std::size_t k = 0; k < count; ++k) frames_[k * channels_ + c] = converted[k];
  }
}

void StreamingResampler::trim() {
  // Keep what the next outputs still read.
  std::int64_t keep_from = static_cast<std::int64_t>(next_);
  // The first input of output next_ is the earliest sample still needed; once every output is
  // produced, keep_from stays at buffer_first_ and nothing is dropped.
  if (resampler_) keep_from = next_ < produced_ ? resampler_->input_span(next_, next_ + 1).first : buffer_first_;
  keep_from = std::clamp<std::int64_t>(keep_from, buffer_first_, static_cast<std::int64_t>(received_));
  const auto drop = static_cast<std::size_t>(keep_from - buffer_first_);
  // Only worth a move when a good share of the buffer goes.
  if (drop == 0 || drop < buffer_[0].size() / 2) return;
  for (auto& row : buffer_) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(drop));
  buffer_first_ = keep_from;
}

// ---------------------------------------------------------------- stems

fs::path stem_file_path(const fs::path& folder, const std::string& song, const std::string& stem,
                        ExportFormat format) {
  // For example, song "a", stem "vocals" and WAV_24 give folder/a_vocals.wav; u8path keeps UTF-8
  // names intact.
  return folder / fs::u8path(song + "_" + stem + "." + export_format_extension(format));
}

namespace {

// Frame-major copy of `frames` frames starting at `first` of a block.
void interleave(const ChannelMajor& block, std::size_t first, std::size_t frames, std::vector<float>& out) {
  out.resize(frames * block.channels);
  for (std::size_t c = 0; c < block.channels; ++c) {
    const float* src = block.channel(c) + first;
    for (std::size_t k = 0; k < frames; ++k) out[k * block.channels + c] = src[k];
  }
}

// A hidden float32 file beside the stems (one of the program's locked
// temporary files), removed when dropped.
class RawTemporary {
 public:
  RawTemporary(const fs::path& folder, const std::string& what) : temporary_(folder, what), what_(what) {
    // Mode w+b lets the same stream be written during separation and read back in commit.
    file_ = std::fopen(temporary_.path().c_str(), "w+b");
    if (!file_) throw std::runtime_error("Error opening '" + what_ + "': " + std::strerror(errno));
  }
  ~RawTemporary() {
    if (file_) std::fclose(file_);
  }
  RawTemporary(const RawTemporary&) = delete;
  RawTemporary& operator=(const RawTemporary&) = delete;
  void write(const std::vector<float>& data) {
    if (std::fwrite(data.data(), sizeof(float), data.size(), file_) != data.size())
      throw std::runtime_error("Error writing '" + what_ + "': " + std::strerror(errno));
  }
  void rewind() {
    // C streams need a flush or a seek between writing and reading; both run here, and failure of
    // either throws.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
      throw std::runtime_error("Error reading '" + what_ + "': " + std::strerror(errno));
  }
  void read(std::vector<float>& data) {
    if (std::fread(data.data(), sizeof(float), data.size(), file_) != data.size())
      throw std::runtime_error("Error reading '" + what_ + "': " + std::strerror(errno));
  }

 private:
  TemporaryFile temporary_;
  std::string what_;
  std::FILE* file_ = nullptr;
};

constexpr std::size_t PASS_FRAMES = 1u << 16;

}  // namespace

struct SongStems::Stem {
  std::string name;
  std::unique_ptr<RawTemporary> held;  // set while the stem waits for the verdict
  std::unique_ptr<AudioFileWriter> writer;
  std::unique_ptr<StreamingResampler> resampler;
  // Reused across write calls as the interleave target, so it is not reallocated for every block.
  std::vector<float> scratch;

  void open(const SongStemsOptions& o) {
    writer = std::make_unique<AudioFileWriter>(stem_file_path(o.folder, o.song, name, o.format).u8string(),
                                               o.output_rate, o.channels, o.format);
    resampler = std::make_unique<StreamingResampler>(MODEL_SAMPLERATE, o.output_rate, o.channels, o.frames,
                                                     o.output_frames);
  }
  // To the file, through the converter.
  void write_out(const ChannelMajor& block) {
    std::vector<const float*> rows(block.channels);
    for (std::size_t c = 0; c < block.channels; ++c) rows[c] = block.channel(c);
    resampler->push(rows.data(), block.frames, [&](const float* frames, std::size_t n) { writer->write(frames, n); });
  }
};

SongStems::SongStems(SongStemsOptions options) : options_(std::move(options)) {
  for (const std::string& name : options_.sources) {
    auto stem = std::make_unique<Stem>();
    stem->name = name;
    // Only other, piano and guitar are held, and only with hold_for_repair; every other stem gets
    // its writer at once.
    const bool held = options_.hold_for_repair && (name == "other" || name == "piano" || name == "guitar");
    if (held)
      stem->held = std::make_unique<RawTemporary>(
          options_.folder, stem_file_path(options_.folder, options_.song, name, options_.format).u8string());
    else
      stem->open(options_);
    stems_.push_back(std::move(stem));
  }
}

SongStems::~SongStems() = default;

void SongStems::write(const std::vector<ChannelMajor>& blocks) {
  // Blocks are matched to stems by position, so their count must equal the number of sources.
  if (blocks.size() != stems_.size()) throw std::invalid_argument("stem blocks do not match the stems");
  for (std::size_t s = 0; s < stems_.size(); ++s) {
    Stem& stem = *stems_[s];
    if (stem.held) {
      interleave(blocks[s], 0, blocks[s].frames, stem.scratch);
      stem.held->write(stem.scratch);
    } else {
      stem.write_out(blocks[s]);
    }
  }
}

void SongStems::commit(const std::optional<std::string>& merged_into, const std::function<bool()>& interrupted) {
  // The held stems: one pass over their float files, "other" handed on
  // when there is a verdict (target + other, other silent).
  std::vector<Stem*> held;
  Stem* other = nullptr;
  Stem* target = nullptr;
  for (auto& stem : stems_)
    if (stem->held) {
      held.push_back(stem.get());
      stem->held->rewind();
      stem->open(options_);
      if (stem->name == "other") other = stem.get();
      // A merged_into that names a stem which is not held leaves target null, so no merge happens.
      if (merged_into && stem->name == *merged_into) target = stem.get();
    }
  // Without a held "other" stem there is nothing to hand on.
  if (!other) target = nullptr;
  const std::size_t channels = options_.channels;
  std::vector<float> interleaved;
  std::vector<float> other_frames;
  ChannelMajor block;
  // Each pass reads the same n frames from every held file, so the files stay in step; for
  // example, 150000 frames run as passes of 65536, 65536 and 18928.
  for (std::size_t first = 0; first < options_.frames && !held.empty(); first += PASS_FRAMES) {
    if (interrupted && interrupted()) throw StemsInterrupted();
    const std::size_t n = std::min(PASS_FRAMES, options_.frames - first);
    if (target) {
      other_frames.resize(n * channels);
      // The "other" file is read once per pass, before the stem loop, because its frames are both
      // added into target and replaced by zeros.
      other->held->read(other_frames);
    }
    for (Stem* stem : held) {
      interleaved.resize(n * channels);
      if (stem == other && target) {
        std::fill(interleaved.begin(), interleaved.end(), 0.0f);
      } else {
        stem->held->read(interleaved);
        if (stem == target)
          for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] += other_frames[i];
      }
      block = ChannelMajor(channels, n);
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t k = 0; k < n; ++k) block.channel(c)[k] = interleaved[k * channels + c];
      stem->write_out(block);
    }
  }
  // Checked again so that an interruption during the last pass still ends before any file is
  // finished or named.
  if (interrupted && interrupted()) throw StemsInterrupted();
  // An empty song still gets its (empty) files, and a converter that had
  // nothing to convert still pads to the source length.
  for (auto& stem : stems_) {
    // An empty push still runs emit, which pads with zeros once all input has arrived; with frames
    // 0, no pass ran at all.
    if (stem->resampler && stem->writer && stem->writer->frames_written() < options_.output_frames)
      stem->write_out(ChannelMajor(channels, 0));
  }
  // Every file checked before any takes its name, then all at once: a song
  // never ends up with some new stems beside old ones.
  std::vector<OutputFile*> outputs;
  for (auto& stem : stems_) {
    // finish closes and checks each file before commit_together runs, so a failed check throws
    // before any final name is taken.
    stem->writer->finish();
    outputs.push_back(&stem->writer->output());
  }
  std::unique_ptr<OutputFile> record;
  if (!options_.record.empty()) {
    record = std::make_unique<OutputFile>((options_.folder / fs::u8path(SOURCE_RECORD_NAME)).u8string());
    // The record goes to its own temporary and is renamed in the same commit_together call as the
    // stems.
    write_bytes(record->temporary(), record->path(), options_.record);
    outputs.push_back(record.get());
  }
  commit_together(outputs);
  // Dropping each RawTemporary closes its stream, and its TemporaryFile goes with it.
  for (auto& stem : stems_) stem->held.reset();
}

std::optional<nlohmann::json> read_record(const fs::path& folder, const char* name) {
  std::ifstream in(folder / fs::u8path(name), std::ios::binary);
  if (!in) return std::nullopt;
  // Parsing without exceptions turns malformed JSON into a discarded value, which the next line
  // rejects.
  const nlohmann::json record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

std::vector<std::string> SongStems::paths() const {
  std::vector<std::string> out;
  for (const auto& stem : stems_)
    out.push_back(stem_file_path(options_.folder, options_.song, stem->name, options_.format).u8string());
  return out;
}

}  // namespace morvelin::cli
