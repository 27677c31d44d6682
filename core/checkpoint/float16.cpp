/*
 * Converts IEEE half-precision and bfloat16 values, stored little-endian, to float32. A scalar
 * routine rebuilds each float's bits field by field. Bulk half conversion checks once per process
 * whether both the processor and the operating system support F16C with AVX state; if so it
 * converts eight values per instruction and hands any remainder to the scalar loop. bfloat16 needs
 * only a 16-bit shift, because it is the upper half of a float32.
 */
#include "core/checkpoint/float16.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define MORVELIN_HAVE_F16C 1
#else
#define MORVELIN_HAVE_F16C 0
#endif

namespace morvelin {
namespace {

// Builds the value from two bytes, low byte first, so the source pointer needs no alignment.
std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

inline float half_bits_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  const std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinities and NaNs keep their payload
  } else if (exponent != 0) {
    // Rebiases the exponent from 15 to 127 and widens the 10-bit mantissa to 23 bits; e.g. 0x3c00
    // has exponent 15, which becomes 127, giving 1.0.
    bits = sign | ((exponent + (127 - 15)) << 23) | (mantissa << 13);
  } else {
    // Zero and subnormals: mantissa * 2^-24 is exact in float.
    const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-08f;
    std::memcpy(&bits, &magnitude, sizeof bits);
    // The sign is ORed in after the multiply, so 0x8000 still yields negative zero.
    bits |= sign;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void halves_portable(const std::uint8_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = half_bits_to_float(load16(src + 2 * i));
}

#if MORVELIN_HAVE_F16C
// Most x86-64 processors since 2012 convert eight halves per instruction;
// the loader checks for it at run time, so the build needs no special flags.
__attribute__((target("avx,f16c"))) void halves_f16c(const std::uint8_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
  // The remaining n mod 8 values, from zero to seven, go through the scalar path.
  halves_portable(src + 2 * i, dst + i, n - i);
}

bool cpu_has_f16c() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
    if (!(osxsave && avx && f16c)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 of XCR0 show that the operating system saves SSE and AVX register state, which
    // AVX instructions require.
    return (lo & 6u) == 6u;  // the system saves the wide registers
  }();
  return yes;
}
#endif

}  // namespace

float half_to_float(std::uint16_t h) { return half_bits_to_float(h); }

float bfloat16_to_float(std::uint16_t b) {
  const std::uint32_t bits = std::uint32_t(b) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void halves_to_floats(const std::uint8_t* src, float* dst, std::size_t n) {
#if MORVELIN_HAVE_F16C
  if (cpu_has_f16c()) return halves_f16c(src, dst, n);
#endif
  halves_portable(src, dst, n);
}

void bfloat16s_to_floats(const std::uint8_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = bfloat16_to_float(load16(src + 2 * i));
}

}  // namespace morvelin
