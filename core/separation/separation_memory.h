// Whether a song's separation fits in the memory the machine has free: the
// window asks before it starts one, so that a long song is refused with a
// clear message instead of ending in the system's out-of-memory kill.
// Thread-safety: plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvelin {

// Memory the separation needs whatever the song's length: the network's
// weights, LibTorch's scratch for one segment and the segment buffers (a
// 60 s song peaks near 1.06 GB resident, of which about 0.15 GB grow with
// the song).
constexpr std::uint64_t SEPARATION_WORKING_SET_BYTES = 1ull << 30;

// Bytes a separation of `frames` frames at 44100 Hz with `channels`
// channels needs on top of the song already loaded: the working set, the
// 44.1 kHz copy of the input (and the resampled copy it is made from when
// `resampled`), the six stems, and the two new stems of the "other" repair.
std::uint64_t separation_memory_bytes(std::size_t frames, std::size_t channels, bool resampled);

// The most frames at 44100 Hz whose separation fits in `available` bytes
// (0 when not even the working set fits).
std::size_t longest_separable_frames(std::uint64_t available, std::size_t channels, bool resampled);

// Memory this process can still take without the system swapping or
// killing it, in bytes: the system's estimate of available memory, lowered
// to the control group's limit when one is set. Absent when the system does
// not say.
std::optional<std::uint64_t> available_memory_bytes();

namespace memory_testing {
// Makes available_memory_bytes() answer `bytes` (absent: the system again).
void override_available_memory(std::optional<std::uint64_t> bytes);
}  // namespace memory_testing

}  // namespace morvelin
