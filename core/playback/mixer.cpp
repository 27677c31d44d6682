/*
 * Mixes shared, read-only channel-major stems into interleaved frame-major blocks, with gains,
 * mute and solo, and short linear fades. The constructor validates the stems and rate and derives
 * the fade length. Setters and getters each take mutex_. read_into snapshots the effective gains
 * and the position under the lock, mixes unlocked into the acc_ and tmp_ scratch, then locks again
 * to apply the fade through apply_fade_nolock and advance the position. Construction, seek and
 * begin_fade_in/out arm the fade, and fade_pos_ carries it across successive blocks.
 */
#include "core/playback/mixer.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvelin {
namespace {

using Shape = std::pair<std::size_t, std::size_t>;  // (channels, frames)

// "[(2, 100), (2, 200)]": the distinct shapes in ascending order.
std::string describe_shapes(const std::set<Shape>& shapes) {
  std::string text = "[";
  bool first = true;
  // The set orders shapes by channels, then frames, so {(2,200),(1,300)} prints as [(1, 300), (2,
  // 200)].
  for (const Shape& s : shapes) {
    if (!first) text += ", ";
    first = false;
    text += "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + ")";
  }
  return text + "]";
}

std::vector<SharedChannels> checked_stems(std::vector<SharedChannels> stems) {
  std::set<Shape> shapes;
  for (const SharedChannels& stem : stems) {
    // A null stem throws before any shape is compared.
    if (!stem) throw std::invalid_argument("stem array missing");
    shapes.insert({stem->channels, stem->frames});
  }
  // An empty list yields no shapes and passes; more than one distinct shape means at least two
  // stems differ.
  if (shapes.size() > 1) {
    throw std::invalid_argument("all stems must share a shape, got " + describe_shapes(shapes));
  }
  // Every stem now shares one shape, so the constructor can take channels and frames from front().
  return stems;
}

int checked_rate(int sample_rate) {
  if (sample_rate <= 0) throw std::invalid_argument("sample rate must be positive");
  return sample_rate;
}

// int(sample_rate * fade_ms / 1000), never negative; NaN counts as no fade.
std::int64_t fade_length(int sample_rate, std::optional<double> fade_ms) {
  // At 48 kHz the default 3 ms gives 144.0 frames; at 44.1 kHz it gives 132.3, truncated to 132.
  const double ms = fade_ms.value_or(FADE_MS);
  const double frames = double(sample_rate) * ms / 1000.0;
  if (!(frames > 0.0)) return 0;
  constexpr double LONGEST = 4.0e18;  // beyond any song; keeps the cast defined
  return static_cast<std::int64_t>(std::min(frames, LONGEST));
}

}  // namespace

// Members are initialized in header declaration order. This lets channels_ read the already
// checked stems_, and lets fade_state_ read fade_samples_. block_gains_ is sized here so that
// read_into never allocates it.
StemMixer::StemMixer(std::vector<SharedChannels> stems, int sample_rate,
                     std::optional<double> fade_ms)
    : stems_(checked_stems(std::move(stems))),
      sample_rate_(checked_rate(sample_rate)),
      channels_(stems_.empty() ? 2 : stems_.front()->channels),
      total_samples_(stems_.empty() ? 0 : static_cast<std::int64_t>(stems_.front()->frames)),
      fade_samples_(fade_length(sample_rate_, fade_ms)),
      gains_(stems_.size(), 1.0f),
      mutes_(stems_.size(), false),
      solos_(stems_.size(), false),
      fade_state_(fade_samples_ > 0 ? FadeState::in : FadeState::none),
      block_gains_(stems_.size(), 0.0f) {}

// stems_ is const, so its size can be read without the lock.
void StemMixer::check_index(std::size_t index) const {
  if (index >= stems_.size()) {
    throw std::out_of_range("stem index " + std::to_string(index) + " out of range");
  }
}

void StemMixer::set_mute(std::size_t index, bool state) {
  check_index(index);
  std::lock_guard<std::mutex> lock(mutex_);
  mutes_[index] = state;
}

void StemMixer::set_solo(std::size_t index, bool state) {
  check_index(index);
  std::lock_guard<std::mutex> lock(mutex_);
  solos_[index] = state;
}

void StemMixer::set_gain(std::size_t index, float gain) {
  check_index(index);
  const float stored = gain > 0.0f ? gain : 0.0f;  // also turns NaN into 0
  std::lock_guard<std::mutex> lock(mutex_);
  gains_[index] = stored;
}

void StemMixer::seek(std::int64_t sample_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // seek(-5) lands on 0 and a target past the end lands on total_samples_. Every jump restarts the
  // fade-in from its first frame.
  position_ = std::clamp<std::int64_t>(sample_index, 0, total_samples_);
  fade_state_ = fade_samples_ > 0 ? FadeState::in : FadeState::none;
  fade_pos_ = 0;
}

void StemMixer::begin_fade_in() {
  std::lock_guard<std::mutex> lock(mutex_);
  fade_state_ = fade_samples_ > 0 ? FadeState::in : FadeState::none;
  fade_pos_ = 0;
}

void StemMixer::begin_fade_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  fade_state_ = fade_samples_ > 0 ? FadeState::out : FadeState::none;
  fade_pos_ = 0;
}

std::int64_t StemMixer::position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

float StemMixer::gain(std::size_t index) const {
  check_index(index);
  std::lock_guard<std::mutex> lock(mutex_);
  return gains_[index];
}

bool StemMixer::muted(std::size_t index) const {
  check_index(index);
  std::lock_guard<std::mutex> lock(mutex_);
  return mutes_[index];
}

bool StemMixer::soloed(std::size_t index) const {
  check_index(index);
  std::lock_guard<std::mutex> lock(mutex_);
  return solos_[index];
}

FadeState StemMixer::fade_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fade_state_;
}

void StemMixer::effective_gains_nolock(float* out) const {
  // Any solo wins over every mute: only the soloed stems sound.
  const bool any_solo = std::find(solos_.begin(), solos_.end(), true) != solos_.end();
  for (std::size_t i = 0; i < stems_.size(); ++i) {
    // Solos [F,T,F] with mutes [F,T,T] let only stem 1 sound, even though it is muted; without any
    // solo, mutes alone decide.
    const bool audible = any_solo ? solos_[i] : !mutes_[i];
    out[i] = audible ? gains_[i] : 0.0f;
  }
}

void StemMixer::reserve(std::size_t frames) {
  // The buffers are only ever grown, and assign discards their contents, which is harmless because
  // read_into clears the rows it uses. scratch_frames_ is the row stride of both buffers.
  if (frames <= scratch_frames_) return;
  acc_.assign(channels_ * frames, 0.0f);
  tmp_.assign(channels_ * frames, 0.0f);
  scratch_frames_ = frames;
}

FrameMajor StemMixer::read(std::size_t frames) {
  FrameMajor block(frames, channels_);
  read_into(block.data.data(), frames);
  return block;
}

void StemMixer::read_into(float* out, std::size_t frames) {
  std::int64_t start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    effective_gains_nolock(block_gains_.data());
    start = position_;
  }

  // Mixing runs without the lock: the stems never change and the scratch
  // belongs to the reading thread.
  const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(0, total_samples_ - start));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, frames));
  const std::size_t C = channels_;
  // The whole block is zeroed first, so the tail past the end and a mix with no audible stem come
  // out silent.
  std::fill(out, out + frames * C, 0.0f);

  if (n > 0) {
    reserve(n);
    const std::size_t w = scratch_frames_;
    // Only the first n frames of each row are cleared; the row stride is w, not n.
    for (std::size_t c = 0; c < C; ++c) std::fill_n(acc_.data() + c * w, n, 0.0f);
    for (std::size_t s = 0; s < stems_.size(); ++s) {
      const float g = block_gains_[s];
      if (!(g > 0.0f)) continue;  // silent stems cost nothing
      const ChannelMajor& stem = *stems_[s];
      for (std::size_t c = 0; c < C; ++c) {
        // position_ only ever lies in 0 to total_samples_, and n is at most total_samples_ -
        // start, so src[0..n) lies within the channel.
        const float* src = stem.channel(c) + start;
        float* prod = tmp_.data() + c * w;
        float* sum = acc_.data() + c * w;
        for (std::size_t f = 0; f < n; ++f) prod[f] = src[f] * g;
        for (std::size_t f = 0; f < n; ++f) sum[f] += prod[f];
      }
    }
    for (std::size_t c = 0; c < C; ++c) {
      const float* sum = acc_.data() + c * w;
      // Interleaves the rows: with C = 2, out[0] is channel 0 frame 0, and out[1] is channel 1
      // frame 0.
      for (std::size_t f = 0; f < n; ++f) out[f * C + c] = sum[f];
    }
  }

  // Relocked so that the fade and position update cannot interleave with seek or the fade arming
  // calls.
  std::lock_guard<std::mutex> lock(mutex_);
  if (fade_state_ != FadeState::none) apply_fade_nolock(out, frames);
  // A seek during the mix keeps the position it set.
  if (position_ == start) position_ = start + static_cast<std::int64_t>(n);
}

void StemMixer::apply_fade_nolock(float* out, std::size_t frames) {
  const std::size_t C = channels_;
  // A finished fade-out silences whole blocks while read_into still advances the position.
  if (fade_state_ == FadeState::out && fade_pos_ >= fade_samples_) {
    std::fill(out, out + frames * C, 0.0f);
    return;
  }
  const std::int64_t fade_start = fade_pos_;
  // The ramp covers at most what remains of it: with 132 fade frames, fade_pos_ at 100 and 64
  // requested frames, only frames 0 to 31 are scaled.
  const std::int64_t fade_end =
      std::min<std::int64_t>(fade_samples_, fade_start + static_cast<std::int64_t>(frames));
  const std::size_t fade_len = static_cast<std::size_t>(fade_end - fade_start);
  const float length = static_cast<float>(fade_samples_);
  for (std::size_t k = 0; k < fade_len; ++k) {
    // The ramp runs from 0/length up to (length-1)/length, so a fade-in starts from exact silence
    // and a fade-out starts at full level.
    const float ramp = static_cast<float>(fade_start + static_cast<std::int64_t>(k)) / length;
    const float scale = fade_state_ == FadeState::out ? 1.0f - ramp : ramp;
    for (std::size_t c = 0; c < C; ++c) out[k * C + c] *= scale;
  }
  fade_pos_ = fade_end;

  if (fade_state_ == FadeState::out && fade_pos_ >= fade_samples_) {
    // Silence after the ramp; the state stays "out" until re-armed.
    std::fill(out + fade_len * C, out + frames * C, 0.0f);
  } else if (fade_state_ == FadeState::in && fade_pos_ >= fade_samples_) {
    // A completed fade-in switches to none, so read_into stops calling this method.
    fade_state_ = FadeState::none;
  }
}

}  // namespace morvelin
