// The Hybrid Transformer Demucs separation network (Demucs v4), inference only,
// float32, built from a demucs checkpoint's kwargs and state. It maps one
// segment of a stereo mix to one estimate per source; segmenting a whole song
// and blending the segments is core/separation/apply.h's work.
//
// This header is free of LibTorch: the tensors live behind a pimpl, the
// interface speaks plain float buffers.
//
// Process-wide side effect: constructing the first HTDemucs changes glibc's
// malloc settings for the whole program (no mmap for large blocks, no heap
// trimming) so that the next segment reuses the memory the last one freed.
// Memory freed by the program is then kept by the process rather than
// returned to the system.
//
// Thread-safety: construction and to() on one thread; forward() may be called
// from any thread but not from two at once (it reuses scratch memory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvelin {

struct Checkpoint;

// The architecture as stored in a checkpoint's kwargs. Defaults are those of
// demucs' HTDemucs constructor; only the options that shape inference are kept.
struct HTDemucsConfig {
  std::vector<std::string> sources;
  int audio_channels = 2;
  int samplerate = 44100;
  // The training segment in seconds, as an exact fraction (Fraction(39, 5)).
  std::int64_t segment_numerator = 10;
  std::int64_t segment_denominator = 1;
  bool use_train_segment = true;

  int channels = 48;
  int growth = 2;
  int nfft = 4096;
  int depth = 4;
  bool rewrite = true;
  double freq_emb = 0.2;
  double emb_scale = 10.0;
  int kernel_size = 8;
  int stride = 4;
  int context = 1;
  int context_enc = 0;
  int norm_starts = 4;
  int norm_groups = 4;
  int dconv_mode = 1;
  int dconv_depth = 2;
  double dconv_comp = 8.0;
  int bottom_channels = 0;

  int t_layers = 5;
  double t_hidden_scale = 4.0;
  int t_heads = 8;
  bool t_norm_in = true;
  bool t_norm_out = true;
  bool t_layer_scale = true;
  bool t_gelu = true;
  bool t_cross_first = false;
  double t_max_period = 10000.0;
  double t_weight_pos_embed = 1.0;

  // Reads the kwargs; throws std::runtime_error naming the first option this
  // implementation does not support (e.g. Wiener filtering, sparse attention).
  static HTDemucsConfig from_kwargs(const nlohmann::json& kwargs);

  // int(samplerate * segment), truncated as demucs does.
  std::int64_t segment_length() const;
  double segment_seconds() const;
};

class HTDemucs {
 public:
  // Builds the network on the CPU from a loaded checkpoint. `origin` names
  // the file in error messages. Throws std::runtime_error when the class,
  // the kwargs or any state tensor (missing, extra, wrong shape) do not fit.
  HTDemucs(const Checkpoint& checkpoint, const std::string& origin);
  ~HTDemucs();
  HTDemucs(const HTDemucs&) = delete;
  HTDemucs& operator=(const HTDemucs&) = delete;

  const HTDemucsConfig& config() const;
  const std::vector<std::string>& sources() const { return config().sources; }
  int samplerate() const { return config().samplerate; }
  int audio_channels() const { return config().audio_channels; }
  std::int64_t segment_length() const { return config().segment_length(); }

  // Moves every weight to `device` ("cpu", "cuda", "cuda:1"). An unknown or
  // unusable device fails with LibTorch's own message.
  void to(const std::string& device);
  std::string device() const;

  // mix: batch x audio_channels x length floats (row-major), length at most
  // segment_length(); a shorter input is zero-padded at the end and the
  // output trimmed back, as in demucs' eval mode. out: batch x sources x
  // audio_channels x length floats. Runs under inference mode.
  // `progress`, when given, hears the share of the forward's work done so
  // far (0 < share < 1) after every encoder, transformer and decoder layer,
  // on the calling thread; an exception it throws ends the forward.
  void forward(const float* mix, std::int64_t batch, std::int64_t length, float* out,
               const std::function<void(double)>& progress = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Floating-point operations of the network's matrix products (2·M·N·K per
// product, convolutions included) since the process started, all threads
// and networks together. Benchmarks divide it by the run's wall time.
std::uint64_t matrix_product_flop();

// For benchmarks: hears, on the forward's thread, "start" as a forward
// begins and then the name of each stage as it ends ("input", "time encoder
// 0", "frequency encoder 0", ..., "transformer", "time decoder 0",
// "frequency decoder 0", ..., "output"), so that time and products can be
// told per stage. One for the process, none by default; set it while no
// forward runs.
using StageObserver = std::function<void(const std::string& stage)>;
void set_stage_observer(StageObserver observer);

}  // namespace morvelin
