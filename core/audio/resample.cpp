#include "core/audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Outputs of one phase computed together (consecutive blocks, inputs `a`
// samples apart): each load of a tap vector serves all of them.
constexpr std::size_t GROUP = 8;

// Blocks of outputs handled phase by phase, so a phase's taps stay in the
// first-level cache while its outputs across the chunk are computed.
constexpr std::size_t CHUNK_BLOCKS = 64;

// The loops are compiled twice on x86-64 Linux with GCC: for the baseline
// and for x86-64-v3 CPUs (AVX2 and FMA), picked at load time by CPU
// features. Shipped builds stay free of -march flags. Sanitizer builds take
// the baseline only: the load-time resolver would run before the sanitizer's
// runtime is set up and crash the program at start.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define MORVELIN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MORVELIN_VECTOR_CLONES
#endif

// Every output is summed in one order, whichever loop computes it (so the
// result does not depend on how a signal is split over threads): TAP_BLOCK
// lanes of partial sums over the taps, then the lanes pairwise.
#if defined(__GNUC__)
// Always inlined, so each clone of the loops gets the body in its own
// instruction set.
#define MORVELIN_INLINE inline __attribute__((always_inline))
typedef float Lanes __attribute__((vector_size(TAP_BLOCK * sizeof(float))));
// The same vector at any float address (unaligned loads).
typedef float UnalignedLanes __attribute__((vector_size(TAP_BLOCK * sizeof(float)), aligned(alignof(float)), may_alias));

MORVELIN_INLINE const UnalignedLanes& load_lanes(const float* p) { return *reinterpret_cast<const UnalignedLanes*>(p); }

MORVELIN_INLINE float lane_sum(const Lanes& s) {
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// One output: n taps (a multiple of TAP_BLOCK) against x.
MORVELIN_INLINE float dot_one(const float* h, const float* x, std::size_t n) {
  Lanes acc = {};
  for (std::size_t i = 0; i < n; i += TAP_BLOCK) acc += load_lanes(h + i) * load_lanes(x + i);
  return lane_sum(acc);
}

// GROUP outputs with the same taps, their inputs `stride` samples apart.
MORVELIN_INLINE void dot_group(const float* h, const float* x, std::size_t stride, std::size_t n, float* sums) {
  Lanes acc[GROUP] = {};
  for (std::size_t i = 0; i < n; i += TAP_BLOCK) {
    const Lanes taps = load_lanes(h + i);
#pragma GCC unroll 8
    for (std::size_t g = 0; g < GROUP; ++g) acc[g] += taps * load_lanes(x + g * stride + i);
  }
  for (std::size_t g = 0; g < GROUP; ++g) sums[g] = lane_sum(acc[g]);
}
#else
#define MORVELIN_INLINE inline

inline float lane_sum(const float* s) { return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])); }

inline float dot_one(const float* h, const float* x, std::size_t n) {
  float acc[TAP_BLOCK] = {};
  for (std::size_t i = 0; i < n; i += TAP_BLOCK)
    for (std::size_t l = 0; l < TAP_BLOCK; ++l) acc[l] += h[i + l] * x[i + l];
  return lane_sum(acc);
}

inline void dot_group(const float* h, const float* x, std::size_t stride, std::size_t n, float* sums) {
  for (std::size_t g = 0; g < GROUP; ++g) sums[g] = dot_one(h, x + g * stride, n);
}
#endif

// What the loops need of a resampler.
struct Plan {
  const SincResampler::Phase* phases;
  const float* taps;
  std::int64_t a;     // input samples per block
  std::size_t b;      // outputs (phases) per block
  std::int64_t width;
  std::int64_t min_first_tap;  // over all phases
  std::int64_t max_tap_end;    // first_tap + tap_count, over all phases
};

// The input as the loops see it: window[k] is sample window_first + k of a
// signal of `count` samples. The window covers every sample the outputs at
// hand read; outside [0, count) the signal is zero.
struct Signal {
  const float* window;
  std::int64_t window_first;
  std::size_t count;
  const float* at(std::int64_t i) const { return window + (i - window_first); }
};

// Output n, wherever it lies.
MORVELIN_INLINE float one_output(const Plan& plan, const Signal& in, std::size_t n) {
  const std::size_t block = n / plan.b;
  const SincResampler::Phase& phase = plan.phases[n % plan.b];
  const float* h = plan.taps + phase.tap_offset;
  const std::int64_t start = static_cast<std::int64_t>(block) * plan.a - plan.width + phase.first_tap;
  if (start >= 0 && static_cast<std::size_t>(start) + phase.tap_count <= in.count)
    return dot_one(h, in.at(start), phase.tap_count);
  const std::int64_t lo = std::max<std::int64_t>(0, -start);
  const std::int64_t hi =
      std::min<std::int64_t>(static_cast<std::int64_t>(phase.live_count), static_cast<std::int64_t>(in.count) - start);
  float sum = 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) sum += h[i] * *in.at(start + i);
  return sum;
}

// Outputs [first, last) of one channel into out[0 .. last - first). Output
// n = block * b + j is phase j applied from input block * a - width +
// first_tap on. Whole blocks far enough from both ends of the input go
// through the grouped loop; the rest one output at a time.
MORVELIN_VECTOR_CLONES
void run_phases(const Plan& plan, const Signal& in, float* out, std::size_t first, std::size_t last) {
  const auto a = plan.a;
  const std::size_t b = plan.b;
  // Blocks whose every phase reads inside the input.
  const std::int64_t lead = plan.width - plan.min_first_tap;
  const std::int64_t safe_lo = lead <= 0 ? 0 : (lead + a - 1) / a;
  const std::int64_t room = static_cast<std::int64_t>(in.count) + plan.width - plan.max_tap_end;
  const std::int64_t safe_hi = room < 0 ? 0 : room / a + 1;
  // Whole blocks inside [first, last).
  const std::int64_t whole_lo = static_cast<std::int64_t>((first + b - 1) / b);
  const std::int64_t whole_hi = static_cast<std::int64_t>(last / b);
  const std::int64_t body_lo = std::max(safe_lo, whole_lo);
  const std::int64_t body_hi = std::min(safe_hi, whole_hi);

  if (body_lo >= body_hi) {
    for (std::size_t n = first; n < last; ++n) out[n - first] = one_output(plan, in, n);
    return;
  }
  const std::size_t body_first = static_cast<std::size_t>(body_lo) * b;
  const std::size_t body_last = static_cast<std::size_t>(body_hi) * b;
  for (std::size_t n = first; n < body_first; ++n) out[n - first] = one_output(plan, in, n);

  float sums[GROUP];
  for (std::int64_t c0 = body_lo; c0 < body_hi; c0 += static_cast<std::int64_t>(CHUNK_BLOCKS)) {
    const std::int64_t c1 = std::min(body_hi, c0 + static_cast<std::int64_t>(CHUNK_BLOCKS));
    for (std::size_t j = 0; j < b; ++j) {
      const SincResampler::Phase& phase = plan.phases[j];
      const float* h = plan.taps + phase.tap_offset;
      // Output of block m in this phase: out[m * b + j - first].
      float* dst = out + (static_cast<std::size_t>(c0) * b + j - first);
      std::int64_t m = c0;
      for (; m + static_cast<std::int64_t>(GROUP) <= c1; m += static_cast<std::int64_t>(GROUP)) {
        dot_group(h, in.at(m * a - plan.width + phase.first_tap), static_cast<std::size_t>(a), phase.tap_count, sums);
        for (std::size_t g = 0; g < GROUP; ++g) dst[static_cast<std::size_t>(m - c0 + static_cast<std::int64_t>(g)) * b] = sums[g];
      }
      for (; m < c1; ++m)
        dst[static_cast<std::size_t>(m - c0) * b] = dot_one(h, in.at(m * a - plan.width + phase.first_tap), phase.tap_count);
    }
  }
  for (std::size_t n = body_last; n < last; ++n) out[n - first] = one_output(plan, in, n);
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

  const double step = base / a;
  const double step_sin = std::sin(step * PI), step_cos = std::cos(step * PI);
  const double window_step_sin = std::sin(step * PI / lpw / 2.0), window_step_cos = std::cos(step * PI / lpw / 2.0);
  constexpr std::size_t REANCHOR = 32;

  phases_.resize(static_cast<std::size_t>(to_));
  taps_.reserve(static_cast<std::size_t>(to_) * (static_cast<std::size_t>(2 * lpw * a / base) + 2 * TAP_BLOCK));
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
    min_first_tap_ = j == 0 ? phase.first_tap : std::min(min_first_tap_, phase.first_tap);
    max_tap_end_ = std::max(max_tap_end_, phase.first_tap + static_cast<std::int64_t>(phase.tap_count));
    // Consecutive taps lie `step` crossings apart, so sin(pi t) and the
    // window's cos(pi t / (2 lpw)) advance by fixed rotations; they are taken
    // afresh every REANCHOR taps so rounding cannot pile up. This keeps
    // coprime rate pairs (tens of thousands of phases) quick to set up.
    double sin_t = 0.0, cos_t = 1.0, sin_w = 0.0, cos_w = 1.0;
    for (std::size_t i = 0; i < phase.live_count; ++i) {
      const double t = position(j, first + static_cast<std::int64_t>(i));
      if (i % REANCHOR == 0) {
        sin_t = std::sin(t * PI);
        cos_t = std::cos(t * PI);
        sin_w = std::sin(t * PI / lpw / 2.0);
        cos_w = std::cos(t * PI / lpw / 2.0);
      } else {
        const double s1 = sin_t * step_cos + cos_t * step_sin;
        cos_t = cos_t * step_cos - sin_t * step_sin;
        sin_t = s1;
        const double w1 = sin_w * window_step_cos + cos_w * window_step_sin;
        cos_w = cos_w * window_step_cos - sin_w * window_step_sin;
        sin_w = w1;
      }
      const double window = cos_w * cos_w;
      const double sinc = t == 0.0 ? 1.0 : sin_t / (t * PI);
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

void SincResampler::process_range(const float* in, std::size_t count, float* out, std::size_t first,
                                  std::size_t last) const {
  process_window(in, 0, count, out, first, last);
}

void SincResampler::process_window(const float* window, std::int64_t window_first, std::size_t count, float* out,
                                   std::size_t first, std::size_t last) const {
  const Plan plan{phases_.data(), taps_.data(), from_, static_cast<std::size_t>(to_), width_,
                  min_first_tap_, max_tap_end_};
  run_phases(plan, Signal{window, window_first, count}, out, first, last);
}

std::pair<std::int64_t, std::int64_t> SincResampler::input_span(std::size_t first, std::size_t last) const {
  if (first >= last) return {0, 0};
  const auto b = static_cast<std::size_t>(to_);
  const auto first_block = static_cast<std::int64_t>(first / b);
  const auto last_block = static_cast<std::int64_t>((last - 1) / b);
  return {first_block * from_ - width_ + min_first_tap_, last_block * from_ - width_ + max_tap_end_};
}

void SincResampler::process(const float* in, std::size_t count, float* out) const {
  process_range(in, count, out, 0, output_length(count));
}

namespace {

// Calls work(begin, end) over slices of [0, total) on up to `threads`
// threads (0: the machine's cores), the calling thread included; small
// totals stay on the calling thread.
template <typename Work>
void split_over_threads(std::size_t total, unsigned threads, const Work& work) {
  if (total == 0) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t useful = std::max<std::size_t>(1, total / MIN_OUTPUT_PER_THREAD);
  const std::size_t workers = std::min<std::size_t>(threads, useful);

  std::vector<std::thread> pool;
  std::size_t started = 1;
  if (workers > 1) {
    pool.reserve(workers - 1);
    try {
      for (; started < workers; ++started)
        pool.emplace_back(work, total * started / workers, total * (started + 1) / workers);
    } catch (const std::system_error&) {
      // No more threads to be had: this thread does the slices left over.
    }
  }
  work(0, total / workers);
  work(total * started / workers, total);
  for (auto& th : pool) th.join();
}

// Output frames converted per round in resample_frames: small enough that
// one channel's input and output stay in the second-level cache.
constexpr std::size_t FRAME_CHUNK = 8192;

}  // namespace

void resample_parallel(const SincResampler& resampler, const float* const* inputs, float* const* outputs,
                       std::size_t channels, std::size_t count, unsigned threads) {
  const std::size_t out_frames = resampler.output_length(count);
  // The work is channels x out_frames output samples; each thread takes one
  // contiguous slice of that, which may span a channel boundary.
  split_over_threads(channels * out_frames, threads, [&](std::size_t begin, std::size_t end) {
    while (begin < end) {
      const std::size_t c = begin / out_frames;
      const std::size_t first = begin % out_frames;
      const std::size_t last = std::min(out_frames, first + (end - begin));
      resampler.process_range(inputs[c], count, outputs[c] + first, first, last);
      begin += last - first;
    }
  });
}

FrameMajor resample_frames(const FrameMajor& audio, int from_rate, int to_rate, std::size_t out_frames,
                           unsigned threads) {
  const std::size_t channels = audio.channels;
  FrameMajor out(out_frames, channels);
  if (channels == 0) return out;
  if (from_rate == to_rate) {
    if (from_rate <= 0) throw std::invalid_argument("Sample rates must be positive");
    const std::size_t kept = std::min(audio.frames, out_frames) * channels;
    std::copy(audio.data.begin(), audio.data.begin() + static_cast<std::ptrdiff_t>(kept), out.data.begin());
    return out;
  }
  const SincResampler resampler(from_rate, to_rate);
  // Frames past the conversion's own length stay zero.
  const std::size_t produced = std::min(out_frames, resampler.output_length(audio.frames));
  const auto count = static_cast<std::int64_t>(audio.frames);

  // Each thread converts its frames in rounds: one channel's input window
  // taken out of the interleaved array, converted, and put back interleaved.
  split_over_threads(produced * channels, threads, [&](std::size_t begin, std::size_t end) {
    const std::size_t frame_begin = begin / channels, frame_end = end / channels;
    std::vector<float> window, converted(FRAME_CHUNK);
    for (std::size_t first = frame_begin; first < frame_end; first += FRAME_CHUNK) {
      const std::size_t last = std::min(frame_end, first + FRAME_CHUNK);
      auto [lo, hi] = resampler.input_span(first, last);
      lo = std::clamp<std::int64_t>(lo, 0, count);
      hi = std::clamp<std::int64_t>(hi, lo, count);
      window.resize(static_cast<std::size_t>(hi - lo));
      for (std::size_t c = 0; c < channels; ++c) {
        const float* src = audio.data.data() + static_cast<std::size_t>(lo) * channels + c;
        for (std::size_t k = 0; k < window.size(); ++k) window[k] = src[k * channels];
        resampler.process_window(window.data(), lo, audio.frames, converted.data(), first, last);
        float* dst = out.data.data() + first * channels + c;
        for (std::size_t k = 0; k < last - first; ++k) dst[k * channels] = converted[k];
      }
    }
  });
  return out;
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
