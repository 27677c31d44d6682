// Band-limited windowed-sinc rate conversion between two integer rates, as a
// polyphase FIR filter: the rates are reduced by their greatest common divisor
// to a -> b, and each of the b output phases gets its own precomputed kernel
// (Hann-windowed sinc, cut off at rolloff * min(a, b)). N input samples give
// exactly ceil(N * b / a) output samples; outside the input the signal counts
// as zero. This is the behaviour of torchaudio's functional.resample with the
// same filter width and roll-off, computed with kernels built in double.
//
// Thread-safety: a SincResampler is immutable once built; process() and
// process_range() may run concurrently from any threads. resample_channels()
// may be called from any thread and starts its own helper threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/audio_types.h"

namespace morvelin {

// ceil(count * to_rate / from_rate): the length of every conversion.
std::size_t resampled_length(std::size_t count, int from_rate, int to_rate);

class SincResampler {
 public:
  // Throws std::invalid_argument for a rate or filter width that is not
  // positive, or a roll-off outside (0, 1].
  SincResampler(int from_rate, int to_rate, int lowpass_filter_width = 64, double rolloff = 0.99);

  // ceil(count * b / a).
  std::size_t output_length(std::size_t count) const;

  // Writes output_length(count) samples to out.
  void process(const float* in, std::size_t count, float* out) const;

  // Only output samples [first, last) of the full result, written to
  // out[0 .. last - first); lets callers split one long signal over threads.
  void process_range(const float* in, std::size_t count, float* out, std::size_t first,
                     std::size_t last) const;

  // The same, with the input given as a window of a longer signal:
  // window[k] is sample window_first + k of a signal of `count` samples, and
  // the window must hold every sample of input_span(first, last) that lies
  // inside [0, count).
  void process_window(const float* window, std::int64_t window_first, std::size_t count, float* out,
                      std::size_t first, std::size_t last) const;

  // Input samples [begin, end) that outputs [first, last) read, before
  // clipping to the signal.
  std::pair<std::int64_t, std::int64_t> input_span(std::size_t first, std::size_t last) const;

  int reduced_from() const { return from_; }
  int reduced_to() const { return to_; }
  // Zero samples the reference pads on the left of the input (its kernel
  // spans 2 * half_width + a input samples).
  int half_width() const { return width_; }
  // Coefficient of phase j at kernel position k (0 <= k < 2 * half_width + a),
  // zero where the windowed sinc has ended. For tests.
  float coefficient(int phase, int k) const;

  // One output phase: its non-zero taps start `first_tap` positions into the
  // reference kernel and are stored at taps_[tap_offset ..], padded with
  // zeros to a whole number of vector blocks. Internal layout, public only so
  // the inner loop can live in a free function.
  struct Phase {
    std::int64_t first_tap = 0;
    std::size_t tap_offset = 0;
    std::size_t tap_count = 0;    // padded length
    std::size_t live_count = 0;   // taps before the zero padding
  };

 private:
  int from_ = 1;
  int to_ = 1;
  int width_ = 0;
  std::int64_t min_first_tap_ = 0;  // earliest first tap over the phases
  std::int64_t max_tap_end_ = 0;    // latest first_tap + tap_count
  std::vector<Phase> phases_;
  std::vector<float> taps_;
};

// Runs one resampler over `channels` signals of `count` samples each;
// outputs[c] must hold resampler.output_length(count) samples. `threads` 0
// picks the machine's core count; small jobs stay on the calling thread.
void resample_parallel(const SincResampler& resampler, const float* const* inputs, float* const* outputs,
                       std::size_t channels, std::size_t count, unsigned threads = 0);

// Converts every channel of a frame-major array, straight from and into the
// interleaved layout (no full-size planar copies), into exactly out_frames
// frames: cut, or zero-padded past the conversion's own length. `threads`
// as for resample_parallel.
FrameMajor resample_frames(const FrameMajor& audio, int from_rate, int to_rate, std::size_t out_frames,
                           unsigned threads = 0);

// Converts every channel of a channel-major array independently. `threads`
// 0 picks the machine's core count; small jobs stay on the calling thread.
// Equal rates give a copy.
ChannelMajor resample_channels(const ChannelMajor& audio, int from_rate, int to_rate,
                               unsigned threads = 0);

}  // namespace morvelin
