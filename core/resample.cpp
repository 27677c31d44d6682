#include "core/resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace morvelin {

namespace {

// Taps of every phase are padded to a multiple of this, so the inner loop
// runs in whole blocks of independent partial sums the compiler can keep in
// vector registers.
constexpr std::size_t TAP_BLOCK = 8;

// Below this many output samples in total, helper threads cost more than
// they save.
constexpr std::size_t MIN_OUTPUT_PER_THREAD = 1u << 16;

constexpr double PI = 3.14159265358979323846;

// Sum of h[i] * x[i] over n values, n a multiple of TAP_BLOCK.
inline float block_dot(const float* h, const float* x, std::size_t n) {
  float acc[TAP_BLOCK] = {};
  for (std::size_t i = 0; i < n; i += TAP_BLOCK)
    for (std::size_t l = 0; l < TAP_BLOCK; ++l) acc[l] += h[i + l] * x[i + l];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

SincResampler::SincResampler(int from_rate, int to_rate, int lowpass_filter_width, double rolloff) {
  if (from_rate <= 0 || to_rate <= 0)
    throw std::invalid_argument("Sample rates must be positive, got " + std::to_string(from_rate) +
                                " and " + std::to_string(to_rate));
  if (lowpass_filter_width <= 0) throw std::invalid_argument("Low pass filter width must be positive");
  if (!(rolloff > 0.0 && rolloff <= 1.0)) throw std::invalid_argument("Roll-off must lie in (0, 1]");

  const int g = std::gcd(from_rate, to_rate);
  from_ = from_rate / g;
  to_ = to_rate / g;
  const double a = from_;
  const double b = to_;
  const double lpw = lowpass_filter_width;
  // Cut-off below the lower Nyquist frequency; also softens the edges when
  // upsampling, where the zero padding would otherwise ring.
  const double base = std::min(from_, to_) * rolloff;
  // Input samples on each side needed to see lowpass_filter_width zero
  // crossings of the sinc at this cut-off.
  width_ = static_cast<int>(std::ceil(static_cast<double>(lowpass_filter_width) * from_ / base));
  const std::int64_t kernel_length = 2 * static_cast<std::int64_t>(width_) + from_;
  const double scale = base / a;

  // Position of kernel tap k for phase j, in zero crossings of the sinc.
  auto position = [&](int j, std::int64_t k) {
    return (-static_cast<double>(j) / b + static_cast<double>(k - width_) / a) * base;
  };

  phases_.resize(static_cast<std::size_t>(to_));
  for (int j = 0; j < to_; ++j) {
    // Only taps strictly inside +-lowpass_filter_width crossings carry
    // weight; beyond them the window is zero (the reference clamps there and
    // keeps values of order 1e-33). The position grows with k.
    const double centre = width_ + static_cast<double>(j) * a / b;
    const double reach = lpw * a / base;
    std::int64_t first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - reach)) - 2);
    std::int64_t last =
        std::min<std::int64_t>(kernel_length - 1, static_cast<std::int64_t>(std::ceil(centre + reach)) + 2);
    while (first <= last && position(j, first) <= -lpw) ++first;
    while (last >= first && position(j, last) >= lpw) --last;

    Phase& phase = phases_[static_cast<std::size_t>(j)];
    phase.first_tap = first;
    phase.live_count = static_cast<std::size_t>(std::max<std::int64_t>(0, last - first + 1));
    phase.tap_count = (phase.live_count + TAP_BLOCK - 1) / TAP_BLOCK * TAP_BLOCK;
    phase.tap_offset = taps_.size();
    taps_.resize(taps_.size() + phase.tap_count, 0.0f);
    for (std::size_t i = 0; i < phase.live_count; ++i) {
      const double t = position(j, first + static_cast<std::int64_t>(i));
      const double window = std::pow(std::cos(t * PI / lpw / 2.0), 2);
      const double sinc = t == 0.0 ? 1.0 : std::sin(t * PI) / (t * PI);
      taps_[phase.tap_offset + i] = static_cast<float>(sinc * window * scale);
    }
  }
}

std::size_t resampled_length(std::size_t count, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0)
    throw std::invalid_argument("Sample rates must be positive, got " + std::to_string(from_rate) +
                                " and " + std::to_string(to_rate));
  // In integers after reducing the ratio: exact for any signal length.
  const int g = std::gcd(from_rate, to_rate);
  const auto a = static_cast<unsigned long long>(from_rate / g);
  const auto b = static_cast<unsigned long long>(to_rate / g);
  const auto n = static_cast<unsigned long long>(count);
  return static_cast<std::size_t>((n / a) * b + ((n % a) * b + a - 1) / a);
}

std::size_t SincResampler::output_length(std::size_t count) const {
  return resampled_length(count, from_, to_);
}

float SincResampler::coefficient(int phase, int k) const {
  const Phase& p = phases_.at(static_cast<std::size_t>(phase));
  const std::int64_t i = static_cast<std::int64_t>(k) - p.first_tap;
  if (i < 0 || i >= static_cast<std::int64_t>(p.live_count)) return 0.0f;
  return taps_[p.tap_offset + static_cast<std::size_t>(i)];
}

float SincResampler::one_output(const float* in, std::size_t count, const Phase& phase,
                                std::int64_t start) const {
  const float* h = taps_.data() + phase.tap_offset;
  if (start >= 0 && static_cast<std::size_t>(start) + phase.tap_count <= count)
    return block_dot(h, in + start, phase.tap_count);
  // Near either end: samples outside the input count as zero.
  const std::int64_t lo = std::max<std::int64_t>(0, -start);
  const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(phase.live_count),
                                                 static_cast<std::int64_t>(count) - start);
  float sum = 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) sum += h[i] * in[start + i];
  return sum;
}

void SincResampler::process_range(const float* in, std::size_t count, float* out, std::size_t first,
                                  std::size_t last) const {
  const std::size_t b = static_cast<std::size_t>(to_);
  std::size_t block = first / b;  // which stride of `a` input samples
  std::size_t j = first % b;      // phase within it
  for (std::size_t n = first; n < last; ++n) {
    const Phase& phase = phases_[j];
    const std::int64_t start = static_cast<std::int64_t>(block) * from_ - width_ + phase.first_tap;
    out[n - first] = one_output(in, count, phase, start);
    if (++j == b) {
      j = 0;
      ++block;
    }
  }
}

void SincResampler::process(const float* in, std::size_t count, float* out) const {
  process_range(in, count, out, 0, output_length(count));
}

void resample_parallel(const SincResampler& resampler, const float* const* inputs, float* const* outputs,
                       std::size_t channels, std::size_t count, unsigned threads) {
  const std::size_t out_frames = resampler.output_length(count);
  // The work is channels x out_frames output samples; each thread takes one
  // contiguous slice of that, which may span a channel boundary.
  const std::size_t total = channels * out_frames;
  if (total == 0) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t useful = std::max<std::size_t>(1, total / MIN_OUTPUT_PER_THREAD);
  const std::size_t workers = std::min<std::size_t>(threads, useful);

  auto run_slice = [&](std::size_t begin, std::size_t end) {
    while (begin < end) {
      const std::size_t c = begin / out_frames;
      const std::size_t first = begin % out_frames;
      const std::size_t last = std::min(out_frames, first + (end - begin));
      resampler.process_range(inputs[c], count, outputs[c] + first, first, last);
      begin += last - first;
    }
  };

  std::vector<std::thread> pool;
  std::size_t started = 1;
  if (workers > 1) {
    pool.reserve(workers - 1);
    try {
      for (; started < workers; ++started)
        pool.emplace_back(run_slice, total * started / workers, total * (started + 1) / workers);
    } catch (const std::system_error&) {
      // No more threads to be had: this thread does the slices left over.
    }
  }
  run_slice(0, total / workers);
  run_slice(total * started / workers, total);
  for (auto& th : pool) th.join();
}

ChannelMajor resample_channels(const ChannelMajor& audio, int from_rate, int to_rate, unsigned threads) {
  if (from_rate == to_rate) {
    if (from_rate <= 0) throw std::invalid_argument("Sample rates must be positive");
    return audio;
  }
  const SincResampler resampler(from_rate, to_rate);
  ChannelMajor out(audio.channels, resampler.output_length(audio.frames));
  std::vector<const float*> inputs;
  std::vector<float*> outputs;
  for (std::size_t c = 0; c < audio.channels; ++c) {
    inputs.push_back(audio.channel(c));
    outputs.push_back(out.channel(c));
  }
  resample_parallel(resampler, inputs.data(), outputs.data(), audio.channels, audio.frames, threads);
  return out;
}

}  // namespace morvelin
