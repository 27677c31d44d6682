// Private to core/checkpoint/ (its sources and tests only).
// Conversions of the 16-bit float formats that checkpoints store tensors in
// (IEEE half precision and bfloat16) to float32. Every conversion is exact,
// for every bit pattern: infinities and NaNs keep their payload.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvelin {

float half_to_float(std::uint16_t h);
float bfloat16_to_float(std::uint16_t b);

// Converts `n` consecutive little-endian stored values at `src` (2n bytes, any
// alignment) to floats. Halves go eight at a time through F16C on processors
// that have it.
void halves_to_floats(const std::uint8_t* src, float* dst, std::size_t n);
void bfloat16s_to_floats(const std::uint8_t* src, float* dst, std::size_t n);

}  // namespace morvelin
