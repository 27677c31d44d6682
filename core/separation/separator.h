// Separator: turns one channel-major mix at 44100 Hz into one stem per source
// of the network. It normalises the mix to zero level and unit spread before
// the network sees it and restores the level afterwards, so that the stems
// still add up to the mix; it reports progress as a fraction and can be
// cancelled from another thread.
// Thread-safety: separate() runs entirely on the calling thread (progress
// reports included). The separator lets one call run at a time: a call made
// while another runs waits for it to end. cancel() may be called from any
// thread at any time; it stops the call running and every call waiting at
// that moment, never a call begun after it. model() must not be read while
// separate() runs on another thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/audio_types.h"
#include "core/separation/models.h"

namespace morvelin {

// Raised out of separate() when a cancel was requested.
class SeparationCancelled : public std::runtime_error {
 public:
  SeparationCancelled() : std::runtime_error("Separation cancelled by user.") {}
};

class Separator {
 public:
  using ProgressCallback = std::function<void(double)>;

  // Without a model, the first separate() loads the default one.
  explicit Separator(std::optional<SeparatorModel> model = std::nullopt);

  // Stops a running separate() at the next layer of the network it reaches,
  // and any call still waiting for it at once. Returns at once.
  void cancel();

  // mix: channels x frames at 44100 Hz. Returns one channels x frames array
  // per source, in the network's source order. shifts >= 0 random shifted
  // passes (0 = one unshifted, deterministic pass); 0 <= overlap < 1.
  // Throws SeparationCancelled after cancel(); progress ends at exactly 1.0.
  // Waits while another call runs on this separator.
  std::vector<ChannelMajor> separate(const ChannelMajor& mix, int shifts = 1, double overlap = 0.25,
                                     const ProgressCallback& progress_cb = {});

  // The same for an array of any shape: (channels, samples) or
  // (1, channels, samples). Other shapes fail with std::invalid_argument
  // "Expected input shape (channels, samples), got (d0, d1, ...)".
  std::vector<ChannelMajor> separate(const float* data, const std::vector<std::size_t>& shape, int shifts = 1,
                                     double overlap = 0.25, const ProgressCallback& progress_cb = {});

  // Receives the stems a stretch at a time, in order, already restored to
  // the mix's level: block[s] holds frames [first_frame, first_frame +
  // block[s].frames) of source s, channel-major.
  using StemSink = std::function<void(std::size_t first_frame, const std::vector<ChannelMajor>& block)>;

  // The same separation without holding its output: every stretch of the
  // stems goes to `sink` as soon as no later segment can change it, with the
  // values separate() would return. Cancel and progress as for separate().
  void separate_streaming(const ChannelMajor& mix, int shifts, double overlap, const ProgressCallback& progress_cb,
                          const StemSink& sink);

  const std::optional<SeparatorModel>& model() const { return model_; }

 private:
  // Whether `ticket` (the cancel count when a call began) has been cancelled.
  bool cancelled_since(std::uint64_t ticket) const;
  std::vector<ChannelMajor> run(const float* data, const std::vector<std::size_t>& shape, int shifts,
                                double overlap, const ProgressCallback& progress_cb, const StemSink& sink);

  std::optional<SeparatorModel> model_;
  // Counts cancel() calls: a call is cancelled once the count differs from
  // the one it saw when it began, so a later call never undoes a cancel
  // aimed at an earlier one. Guarded by mutex_, as is running_.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t cancels_ = 0;
  bool running_ = false;
};

}  // namespace morvelin
