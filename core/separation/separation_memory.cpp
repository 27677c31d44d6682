/*
 * Estimates how much memory a separation needs and how much the process can still take.
 * bytes_per_frame prices one 44.1 kHz frame across every array the run holds, and
 * separation_memory_bytes adds the fixed working set to that. longest_separable_frames inverts the
 * same sum for a given budget. available_memory_bytes returns a test override when one is set, and
 * otherwise the platform's figure.
 */
#include "core/separation/separation_memory.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvelin {

namespace {

// Sources of the six-source network.
constexpr std::uint64_t STEMS = 6;
// The repair hands "other" to piano or guitar: one summed stem and one
// silent stem are new arrays.
constexpr std::uint64_t REPAIR_STEMS = 2;
// The classifier's mono copy and its 16 kHz version, per 44.1 kHz frame.
constexpr std::uint64_t CLASSIFIER_BYTES_PER_FRAME = 6;

std::uint64_t bytes_per_frame(std::size_t channels, bool resampled) {
  // For two channels and a resampled song, a stem frame is 8 bytes and there are 10 arrays, so a
  // frame costs 10 × 8 + 6 = 86 bytes.
  const std::uint64_t stem_frame = static_cast<std::uint64_t>(channels) * sizeof(float);
  const std::uint64_t arrays = 1 /* channel-major mix */ + (resampled ? 1 : 0) + STEMS + REPAIR_STEMS;
  return arrays * stem_frame + CLASSIFIER_BYTES_PER_FRAME;
}

// Guards override_bytes, because the override and available_memory_bytes may run on different
// threads.
std::mutex override_mutex;
std::optional<std::uint64_t> override_bytes;

#ifndef _WIN32
// "MemAvailable:  123456 kB" from /proc/meminfo.
std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  // Each line reads as key, number, unit; getline drops the unit so the next read starts on a
  // fresh line. The value is in kB, hence the × 1024.
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return std::nullopt;
}

// The control group's limit minus its use (cgroup v2), when a limit is set.
std::optional<std::uint64_t> cgroup_headroom() {
  std::ifstream max_file("/sys/fs/cgroup/memory.max"), current_file("/sys/fs/cgroup/memory.current");
  std::string max_text;
  std::uint64_t current = 0;
  // "max" means no limit is set, so there is no headroom to apply; a use at or above the limit
  // gives 0.
  if (!(max_file >> max_text) || max_text == "max" || !(current_file >> current)) return std::nullopt;
  std::uint64_t limit = 0;
  std::istringstream(max_text) >> limit;
  return limit > current ? limit - current : 0;
}
#endif

}  // namespace

std::uint64_t separation_memory_bytes(std::size_t frames, std::size_t channels, bool resampled) {
  return SEPARATION_WORKING_SET_BYTES + static_cast<std::uint64_t>(frames) * bytes_per_frame(channels, resampled);
}

std::size_t longest_separable_frames(std::uint64_t available, std::size_t channels, bool resampled) {
  if (available <= SEPARATION_WORKING_SET_BYTES) return 0;
  // The inverse of separation_memory_bytes, rounded down, then clamped to fit a narrower size_t.
  const std::uint64_t frames = (available - SEPARATION_WORKING_SET_BYTES) / bytes_per_frame(channels, resampled);
  return static_cast<std::size_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::size_t>::max()));
}

std::optional<std::uint64_t> available_memory_bytes() {
  {
    std::lock_guard<std::mutex> lock(override_mutex);
    if (override_bytes) return override_bytes;
  }
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullAvailPhys);
#else
  std::optional<std::uint64_t> available = meminfo_available();
  // The lower of the two figures wins; with no meminfo figure, the cgroup headroom alone is
  // returned.
  if (const std::optional<std::uint64_t> headroom = cgroup_headroom())
    available = available ? std::min(*available, *headroom) : *headroom;
  return available;
#endif
}

void memory_testing::override_available_memory(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(override_mutex);
  override_bytes = bytes;
}

}  // namespace morvelin
