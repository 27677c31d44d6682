/*
 * Tests StemMixer, which sums equally shaped stereo stems with per-stem gain, mute and solo,
 * applies short linear fade-ins and fade-outs, and hands out frame-major blocks while tracking a
 * playback position. Helpers build shared channel-major stems from computed, constant or seeded
 * random samples. The global operator new is replaced so a thread can count its own heap
 * allocations and show that reads after reserve() allocate nothing. Many tests pass 0.0 ms to
 * switch fades off, so sums can be compared bit for bit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/playback/mixer.h"

// Counts heap allocations made by the thread that armed the counter, so a test
// can prove the real-time path allocates nothing.
namespace {
// Thread-local, so allocations made by other threads, such as the test framework's, never reach
// this thread's count.
thread_local bool counting_allocations = false;
thread_local long allocations = 0;
}  // namespace

// noinline keeps GCC from pairing the inlined malloc/free with new/delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  // A zero-byte request is raised to one byte so each call yields a distinct non-null pointer, and
  // a failed malloc throws bad_alloc as the standard operator new does.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms go to free because every block came from malloc above; the sized form ignores
// the size.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace morvelin {
namespace {

// Takes a plain function pointer, so only capture-less lambdas can be passed; value(c, f) gives
// the sample for channel c at frame f.
SharedChannels stem_from(std::size_t channels, std::size_t frames, float (*value)(std::size_t c, std::size_t f)) {
  auto stem = std::make_shared<ChannelMajor>(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) stem->channel(c)[f] = value(c, f);
  return stem;
}

SharedChannels constant_stem(std::size_t frames, float left, float right) {
  auto stem = std::make_shared<ChannelMajor>(2, frames);
  std::fill_n(stem->channel(0), frames, left);
  std::fill_n(stem->channel(1), frames, right);
  return stem;
}

// The fixed seed makes the samples repeatable, so different seeds give distinct but reproducible
// stems; both channels are filled through the flat data buffer.
SharedChannels random_stem(std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto stem = std::make_shared<ChannelMajor>(2, frames);
  for (float& x : stem->data) x = dist(rng);
  return stem;
}

TEST(StemMixer, UnequalShapesAreRefusedNamingTheDistinctShapesInOrder) {
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    const char* message;
  };
  // The message lists each distinct shape once, sorted as (channels, frames): in the first case
  // the duplicate (2, 200) collapses, and in the second (1, 100) sorts before (2, 50) although it
  // came second.
  const Case cases[] = {
      {{{2, 200}, {2, 100}, {2, 200}}, "all stems must share a shape, got [(2, 100), (2, 200)]"},
      {{{2, 50}, {1, 100}}, "all stems must share a shape, got [(1, 100), (2, 50)]"},
  };
  for (const Case& c : cases) {
    std::vector<SharedChannels> stems;
    for (auto [ch, n] : c.shapes) stems.push_back(std::make_shared<ChannelMajor>(ch, n));
    try {
      StemMixer mixer(stems, 44100);
      // Reached only when the constructor accepted the stems.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(StemMixer, NoStemsGiveTwoSilentChannelsOfNoLength) {
  StemMixer mixer({}, 44100);
  EXPECT_EQ(mixer.channels(), 2u);
  EXPECT_EQ(mixer.total_samples(), 0);
  for (int i = 0; i < 3; ++i) {
    // Even with nothing to play, each read returns the requested 64 frames of silence, and the
    // position stays at 0.
    const FrameMajor block = mixer.read(64);
    ASSERT_EQ(block.frames, 64u);
    ASSERT_EQ(block.channels, 2u);
    for (float x : block.data) EXPECT_EQ(x, 0.0f);
  }
  EXPECT_EQ(mixer.position(), 0);
}

TEST(StemMixer, FadeLengthFollowsRateAndMilliseconds) {
  struct Case {
    int rate;
    std::optional<double> ms;
    std::int64_t frames;
    FadeState state;
  };
  // Fade frames are rate times milliseconds, truncated; the default rows fit 3 ms (44100 × 0.003 =
  // 132.3 → 132, 22050 × 0.003 = 66.15 → 66). Zero, negative and NaN lengths all give no fade and
  // state none.
  const Case cases[] = {
      {44100, std::nullopt, 132, FadeState::in},  // 132.3 truncated
      {22050, std::nullopt, 66, FadeState::in},
      {48000, 10.0, 480, FadeState::in},
      {44100, 0.0, 0, FadeState::none},
      {44100, -3.0, 0, FadeState::none},
      {44100, std::numeric_limits<double>::quiet_NaN(), 0, FadeState::none},
  };
  for (const Case& c : cases) {
    StemMixer mixer({constant_stem(10, 1, 1)}, c.rate, c.ms);
    EXPECT_EQ(mixer.fade_samples(), c.frames) << c.rate << " Hz";
    EXPECT_EQ(mixer.fade_state(), c.state) << c.rate << " Hz";
  }
}

TEST(StemMixer, WithoutFadesTheOutputIsExactlyTheGainedSum) {
  const std::size_t T = 300;
  std::vector<SharedChannels> stems = {random_stem(T, 1), random_stem(T, 2), random_stem(T, 3)};
  // 0.0 ms disables the opening fade, so the output must equal the gained sum exactly.
  StemMixer mixer(stems, 44100, 0.0);
  const float gains[] = {0.5f, 0.8f, 2.0f};
  for (std::size_t s = 0; s < 3; ++s) mixer.set_gain(s, gains[s]);

  // Uneven block sizes must join seamlessly.
  std::size_t frame = 0;
  // 37 + 1 + 128 + 134 = 300 frames, ending exactly at the song's end.
  for (std::size_t size : {37u, 1u, 128u, 134u}) {
    const FrameMajor block = mixer.read(size);
    for (std::size_t f = 0; f < size; ++f, ++frame) {
      for (std::size_t c = 0; c < 2; ++c) {
        float expected = 0.0f;
        // Summed in stem order with one multiply each, the same arithmetic the mixer must do for
        // ASSERT_EQ to hold on floats.
        for (std::size_t s = 0; s < 3; ++s) expected += stems[s]->channel(c)[frame] * gains[s];
        ASSERT_EQ(block.at(f, c), expected) << "frame " << frame << " channel " << c;
      }
    }
  }
  EXPECT_EQ(mixer.position(), 300);
}

TEST(StemMixer, DefaultFadeInRampsOverBlocksThenPlaysAtFullGain) {
  StemMixer mixer({constant_stem(1000, 1.0f, -0.5f)}, 44100);
  ASSERT_EQ(mixer.fade_samples(), 132);
  std::size_t frame = 0;
  for (int b = 0; b < 3; ++b) {
    const FrameMajor block = mixer.read(64);
    for (std::size_t f = 0; f < 64; ++f, ++frame) {
      // Gain is frame/132, so frame 0 is silent and frame 131 plays at 131/132. The fade crosses
      // the block boundaries at 64 and 128 and ends inside the third block, after which gain is 1.
      const float ramp = frame < 132 ? static_cast<float>(frame) / 132.0f : 1.0f;
      ASSERT_EQ(block.at(f, 0), ramp) << "frame " << frame;
      ASSERT_EQ(block.at(f, 1), -0.5f * ramp) << "frame " << frame;
    }
  }
  EXPECT_EQ(mixer.fade_state(), FadeState::none);
  EXPECT_EQ(mixer.position(), 192);
}

TEST(StemMixer, FadeOutFallsToSilenceAndStaysSilentUntilRearmed) {
  StemMixer mixer({constant_stem(2000, 1.0f, 1.0f)}, 44100);
  mixer.read(200);  // past the opening fade-in
  mixer.begin_fade_out();
  const FrameMajor out = mixer.read(256);
  EXPECT_EQ(out.at(0, 0), 1.0f);
  // The fade-out starts at full gain on its first frame and drops by 1/132 per frame; from frame
  // 132 on, the output is zero.
  for (std::size_t f = 0; f < 132; ++f) ASSERT_EQ(out.at(f, 1), 1.0f - static_cast<float>(f) / 132.0f) << f;
  EXPECT_EQ(out.at(131, 0), 1.0f - 131.0f / 132.0f);
  for (std::size_t f = 132; f < 256; ++f) ASSERT_EQ(out.at(f, 0), 0.0f) << f;

  // Once faded out, reads stay silent but keep consuming frames: 200 + 256 + 128 = 584 of the
  // 2000.
  for (int b = 0; b < 2; ++b)
    for (float x : mixer.read(64).data) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(mixer.fade_state(), FadeState::out);
  EXPECT_EQ(mixer.position(), 200 + 256 + 128) << "the position runs on through the silence";

  // Both ways of re-arming bring the sound back with a fresh fade-in.
  mixer.begin_fade_in();
  // A fresh fade-in starts at gain 0, so the second frame plays at 1/132.
  FrameMajor back = mixer.read(2);
  EXPECT_EQ(back.at(0, 0), 0.0f);
  EXPECT_EQ(back.at(1, 0), 1.0f / 132.0f);
  mixer.begin_fade_out();
  mixer.read(140);
  // Seeking also re-arms the fade-in from the faded-out state; two frames later the position is 10
  // + 2 = 12.
  mixer.seek(10);
  back = mixer.read(2);
  EXPECT_EQ(back.at(1, 0), 1.0f / 132.0f);
  EXPECT_EQ(mixer.position(), 12);
}

TEST(StemMixer, ReadAcrossTheEndPadsWithZerosAndStopsAtTheEnd) {
  const SharedChannels stem = stem_from(2, 100, [](std::size_t c, std::size_t f) { return float(f) + 0.5f * float(c); });
  StemMixer mixer({stem}, 44100, 0.0);
  mixer.seek(90);
  // Samples are f + 0.5 × channel. From 90 only frames 90 to 99 exist, so 10 real frames are
  // followed by 22 zeros and the position stops at 100.
  FrameMajor block = mixer.read(32);
  for (std::size_t f = 0; f < 32; ++f) {
    const float left = f < 10 ? float(90 + f) : 0.0f;
    EXPECT_EQ(block.at(f, 0), left) << f;
    EXPECT_EQ(block.at(f, 1), f < 10 ? left + 0.5f : 0.0f) << f;
  }
  EXPECT_EQ(mixer.position(), 100);
  // At the end a read gives only zeros and the position does not move.
  block = mixer.read(32);
  for (float x : block.data) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(mixer.position(), 100);
}

TEST(StemMixer, SeekClampsToTheSongAndArmsAFadeIn) {
  struct Case {
    std::int64_t target, expected;
  };
  // Targets are clamped into [0, 100], with no overflow at the int64 extremes.
  const Case cases[] = {{-5, 0}, {0, 0}, {50, 50}, {100, 100}, {1000, 100}, {INT64_MIN, 0}, {INT64_MAX, 100}};
  StemMixer mixer({constant_stem(100, 1, 1)}, 44100);
  for (const Case& c : cases) {
    // Reading 200 frames first ends any earlier fade, so the fade-in seen afterwards comes from
    // the seek itself, even when the clamped position does not change.
    mixer.read(200);  // let any fade finish
    mixer.seek(c.target);
    EXPECT_EQ(mixer.position(), c.expected) << c.target;
    EXPECT_EQ(mixer.fade_state(), FadeState::in) << c.target;
  }
  // With fades off, seeking arms nothing.
  StemMixer plain({constant_stem(100, 1, 1)}, 44100, 0.0);
  plain.seek(30);
  EXPECT_EQ(plain.fade_state(), FadeState::none);
}

TEST(StemMixer, SoloOverridesMutesAndClearingSolosRestoresThem) {
  // Powers of ten make each audible stem visible in the sum.
  StemMixer mixer({constant_stem(10000, 1, 1), constant_stem(10000, 10, 10), constant_stem(10000, 100, 100)},
                  44100, 0.0);
  struct Step {
    enum { mute, solo } what;
    std::size_t index;
    bool state;
    float sum;
  };
  // Stem values 1, 10 and 100 make each digit of the sum show one stem. A solo outranks a mute,
  // and the mute takes effect again only once no stem is soloed.
  const Step steps[] = {
      {Step::mute, 0, true, 110.0f},   // muted stem drops out
      {Step::solo, 0, true, 1.0f},     // soloing the muted stem: only it sounds
      {Step::solo, 2, true, 101.0f},   // two solos
      {Step::solo, 0, false, 100.0f},  // the other solo alone
      {Step::solo, 2, false, 110.0f},  // no solo: the mute is back in force
      {Step::mute, 0, false, 111.0f},
  };
  for (const Step& s : steps) {
    if (s.what == Step::mute) mixer.set_mute(s.index, s.state);
    else mixer.set_solo(s.index, s.state);
    // Fades are off, so the first and last frames of each 8-frame block already carry the new
    // state.
    const FrameMajor block = mixer.read(8);
    EXPECT_EQ(block.at(0, 0), s.sum) << "after step on stem " << s.index;
    EXPECT_EQ(block.at(7, 1), s.sum) << "after step on stem " << s.index;
  }
  EXPECT_TRUE(mixer.muted(0) == false && mixer.soloed(2) == false);
}

TEST(StemMixer, GainsAreStoredClampedBelowAtZero) {
  struct Case {
    float in, stored;
  };
  // Gains below zero and NaN are stored as 0; there is no upper clamp, so 3.0 is kept.
  const Case cases[] = {{-0.5f, 0.0f}, {0.0f, 0.0f}, {0.8f, 0.8f}, {3.0f, 3.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  StemMixer mixer({constant_stem(10, 1, 1)}, 44100);
  for (const Case& c : cases) {
    mixer.set_gain(0, c.in);
    EXPECT_EQ(mixer.gain(0), c.stored) << c.in;
  }
}

TEST(StemMixer, SilencedStemsAreSkippedEntirely) {
  // A stem at gain 0 (or muted) is never touched: its NaNs cannot leak in.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN times 0 is still NaN, so finite output proves stems 1 and 2 were not read at all rather
  // than scaled to zero.
  StemMixer mixer({constant_stem(100, 0.25f, 0.5f), constant_stem(100, nan, nan), constant_stem(100, nan, nan)},
                  44100, 0.0);
  mixer.set_gain(1, 0.0f);
  mixer.set_mute(2, true);
  const FrameMajor block = mixer.read(16);
  for (std::size_t f = 0; f < 16; ++f) {
    EXPECT_EQ(block.at(f, 0), 0.25f);
    EXPECT_EQ(block.at(f, 1), 0.5f);
  }
}

TEST(StemMixer, ControlsRefuseAnIndexOutOfRange) {
  StemMixer mixer({constant_stem(10, 1, 1), constant_stem(10, 1, 1)}, 44100);
  // With two stems, 2 is the first index out of range.
  EXPECT_THROW(mixer.set_gain(2, 1.0f), std::out_of_range);
  EXPECT_THROW(mixer.set_mute(6, true), std::out_of_range);
  EXPECT_THROW(mixer.set_solo(2, true), std::out_of_range);
}

TEST(StemMixer, SteadyStateReadsAllocateNothing) {
  std::vector<SharedChannels> stems;
  for (unsigned s = 0; s < 6; ++s) stems.push_back(random_stem(44100, s));
  StemMixer mixer(stems, 44100);
  mixer.set_mute(3, true);
  // Interleaved stereo room for the largest block read below, 1024 frames.
  std::vector<float> out(2 * 1024);

  // reserve(512) sizes the scratch beforehand. Every read of up to 512 frames must then allocate
  // nothing, including a fade-out, a seek and a read across the end.
  mixer.reserve(512);
  counting_allocations = true;
  allocations = 0;
  for (int i = 0; i < 50; ++i) mixer.read_into(out.data(), i % 2 ? 512 : 100);
  mixer.begin_fade_out();
  mixer.read_into(out.data(), 512);
  mixer.seek(44000);
  mixer.read_into(out.data(), 512);  // across the end
  const long steady = allocations;
  mixer.seek(0);
  // A block larger than the reserve may allocate; only the reads after it must add nothing.
  mixer.read_into(out.data(), 1024);  // a larger block grows the scratch once
  const long grown = allocations;
  for (int i = 0; i < 5; ++i) mixer.read_into(out.data(), 1024);
  const long after = allocations;
  counting_allocations = false;

  EXPECT_EQ(steady, 0);
  EXPECT_EQ(after, grown) << "the grown scratch is reused";
}

}  // namespace
}  // namespace morvelin
