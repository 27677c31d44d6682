// The memory estimate of a separation and the machine's available memory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/separation/separation_memory.h"

namespace morvelin {
namespace {

TEST(SeparationMemory, GrowsWithTheSongAboveTheWorkingSet) {
  EXPECT_EQ(separation_memory_bytes(0, 2, false), SEPARATION_WORKING_SET_BYTES);
  // Stereo at 44.1 kHz: mix + six stems + two repaired stems, 8 bytes each,
  // plus the classifier's copies; a resampled input adds its 44.1 kHz copy.
  EXPECT_EQ(separation_memory_bytes(1000, 2, false) - SEPARATION_WORKING_SET_BYTES, 1000u * (9 * 8 + 6));
  EXPECT_EQ(separation_memory_bytes(1000, 2, true) - separation_memory_bytes(1000, 2, false), 1000u * 8);
  EXPECT_GT(separation_memory_bytes(1000, 6, false), separation_memory_bytes(1000, 2, false));
  // Two hours of stereo: the stems alone are over 15 GB.
  const std::size_t two_hours = 2u * 3600u * 44100u;
  EXPECT_GT(separation_memory_bytes(two_hours, 2, false), 15'000'000'000ull + SEPARATION_WORKING_SET_BYTES);
}

TEST(SeparationMemory, LongestSongIsTheInverseOfTheEstimate) {
  EXPECT_EQ(longest_separable_frames(0, 2, false), 0u);
  EXPECT_EQ(longest_separable_frames(SEPARATION_WORKING_SET_BYTES, 2, false), 0u);
  for (const std::uint64_t available : {2ull << 30, 8ull << 30, 12345678901ull}) {
    for (const bool resampled : {false, true}) {
      const std::size_t frames = longest_separable_frames(available, 2, resampled);
      EXPECT_LE(separation_memory_bytes(frames, 2, resampled), available);
      EXPECT_GT(separation_memory_bytes(frames + 1, 2, resampled), available);
    }
  }
}

TEST(SeparationMemory, AvailableMemoryComesFromTheSystemOrTheOverride) {
  const std::optional<std::uint64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value()) << "the system says nothing about its memory";
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t total_kb = 0;
  meminfo >> key >> total_kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_GT(*available, 0u);
  EXPECT_LE(*available, total_kb * 1024);

  memory_testing::override_available_memory(123);
  EXPECT_EQ(available_memory_bytes(), 123u);
  memory_testing::override_available_memory(std::nullopt);
  EXPECT_NE(available_memory_bytes(), 123u);
}

}  // namespace
}  // namespace morvelin
