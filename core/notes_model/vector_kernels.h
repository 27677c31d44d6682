// Private to core/notes_model/.
// How the note network's vector kernels are compiled: for AVX2 + FMA
// function by function (MORVELIN_AVX2 in front of each; the rest of the
// program keeps the baseline instruction set), and called only after
// cpu_has_avx2_fma(). MORVELIN_VECTOR_KERNELS is defined where the compiler
// can build them; elsewhere only the plain loops exist.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVELIN_AVX2 __attribute__((target("avx2,fma")))
#define MORVELIN_VECTOR_KERNELS
#elif defined(_MSC_VER) && defined(_M_X64)
#include <immintrin.h>
#define MORVELIN_AVX2  // the compiler takes AVX2 intrinsics in any function
#define MORVELIN_VECTOR_KERNELS
#endif

// Full unrolling of a register block's loops, so its sums stay in registers.
#define MORVELIN_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define MORVELIN_UNROLL(n) MORVELIN_PRAGMA(unroll n)
#elif defined(__GNUC__)
#define MORVELIN_UNROLL(n) MORVELIN_PRAGMA(GCC unroll n)
#else
#define MORVELIN_UNROLL(n)
#endif
