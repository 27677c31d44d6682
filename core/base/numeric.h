// Small numeric helpers shared by the engine: rounding half to even, the dB
// floor and first-index argmax. Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvelin {

// Smallest amplitude before taking a logarithm.
constexpr double AMPLITUDE_FLOOR = 1e-12;

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -0.5 -> -0).
inline double round_half_even(double x) { return std::nearbyint(x); }

inline std::int64_t round_half_even_int(double x) {
  return static_cast<std::int64_t>(std::nearbyint(x));
}

// 20 * log10(max(amplitude, 1e-12)).
inline double amplitude_to_db(double amplitude) {
  return 20.0 * std::log10(amplitude > AMPLITUDE_FLOOR ? amplitude : AMPLITUDE_FLOOR);
}

}  // namespace morvelin
