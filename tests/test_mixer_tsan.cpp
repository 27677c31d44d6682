// The mixer under concurrent use, as in the program: one thread reads blocks
// like the audio callback while another changes gains, mutes and solos, seeks
// and arms fades. Built with -fsanitize=thread (MORVELIN_TSAN=ON, or
// scripts/tsan_check.sh) ThreadSanitizer must report nothing; in a plain
// build it still checks that every block stays sound under the churn.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/playback/mixer.h"

namespace morvelin {
namespace {

TEST(StemMixerThreads, ReadsStaySoundWhileAnotherThreadChangesEverything) {
  const std::size_t frames = 44100;
  std::vector<SharedChannels> stems;
  for (std::size_t s = 0; s < 6; ++s) {
    auto stem = std::make_shared<ChannelMajor>(2, frames);
    for (std::size_t i = 0; i < stem->data.size(); ++i) stem->data[i] = 0.1f * float(s + 1);
    stems.push_back(stem);
  }
  StemMixer mixer(stems, 44100);
  mixer.reserve(512);

  std::atomic<bool> done{false};
  std::atomic<long> blocks{0};
  std::atomic<bool> unsound{false};
  std::thread audio([&] {
    std::vector<float> out(512 * 2);
    while (!done.load()) {
      mixer.read_into(out.data(), 128 + static_cast<std::size_t>(blocks.load() % 3) * 128);
      for (float x : out) {
        // Six stems of at most 0.6 at gains of at most 1.5 stay below 3.2.
        if (!std::isfinite(x) || std::fabs(x) > 3.2f) unsound.store(true);
      }
      const std::int64_t p = mixer.position();
      if (p < 0 || p > mixer.total_samples()) unsound.store(true);
      blocks.fetch_add(1);
    }
  });

  for (int i = 0; i < 4000 || blocks.load() < 200; ++i) {
    const std::size_t s = static_cast<std::size_t>(i) % 6;
    switch (i % 7) {
      case 0: mixer.set_gain(s, 0.25f * float((i / 7) % 7)); break;
      case 1: mixer.set_mute(s, i % 2 == 0); break;
      case 2: mixer.set_solo(s, i % 3 == 0); break;
      case 3: mixer.seek((i * 977) % 50000 - 1000); break;
      case 4: mixer.begin_fade_out(); break;
      case 5: mixer.begin_fade_in(); break;
      default: (void)mixer.position(); (void)mixer.fade_state(); break;
    }
    if (i % 64 == 0) std::this_thread::yield();
  }
  done.store(true);
  audio.join();
  EXPECT_FALSE(unsound.load());
  EXPECT_GE(blocks.load(), 200);
}

}  // namespace
}  // namespace morvelin
