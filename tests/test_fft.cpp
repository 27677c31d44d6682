/*
 * Checks the complex and real FFT plans against a slow reference DFT built here, over sizes from 1
 * up to a large prime. The same suites also cover in-place round trips, the cached real plans
 * shared across threads, the symmetric Hann window, bitwise agreement between the portable
 * butterflies and the SSE2 ones, and the refusal of size zero. Inputs come from fixed-seed
 * generators, so every run checks the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "core/dsp/fft.h"

namespace morvelin {
namespace {

constexpr double PI = 3.14159265358979323846;

// Reference DFT in O(n²): X[k] = Σ x[j]·e^(∓2πi·jk/n), with a minus sign going forward and a plus
// sign going back. The inverse also divides by n, which is the convention the plans' inverse is
// expected to follow.
std::vector<Complex> direct_dft(const std::vector<Complex>& x, bool inverse) {
  const std::size_t n = x.size();
  std::vector<Complex> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n; ++k) {
    Complex sum(0.0, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing jk modulo n does not change the twiddle, because the exponential has period n in
      // jk. It keeps the angle below 2π, so cos and sin never get large arguments that would lose
      // accuracy, for example n = 1031 with jk near 10⁶.
      const double angle = sign * 2.0 * PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += x[j] * Complex(std::cos(angle), std::sin(angle));
    }
    out[k] = inverse ? sum / static_cast<double>(n) : sum;
  }
  return out;
}

// The generator is seeded from the caller, so each size gets its own input that repeats from run
// to run.
std::vector<Complex> random_complex(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> x(n);
  for (auto& v : x) v = Complex(dist(rng), dist(rng));
  return x;
}

// Largest complex distance between matching elements. It walks a's length, so b must be at least
// that long.
double max_error(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Sizes: trivial, powers of two, odd primes, even non-powers (Bluestein inside
// the real transform's half size), the filter-bank size and a large prime.
const std::size_t SIZES[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 16, 17, 100, 128, 243, 400, 512, 1000, 1031};

TEST(ComplexFft, MatchesDirectDftForwardAndInverse) {
  for (std::size_t n : SIZES) {
    const auto x = random_complex(n, static_cast<unsigned>(n));
    ComplexFft fft(n);
    std::vector<Complex> out(n);
    fft.forward(x.data(), out.data());
    // Rounding error in a forward FFT grows roughly with √n, so the forward bound scales with it.
    // For n = 1031 that is about 32 × 1e-11. The inverse divides by n, so its bound stays fixed.
    const double scale = std::sqrt(static_cast<double>(n));
    EXPECT_LT(max_error(out, direct_dft(x, false)), 1e-12 * scale * 10) << "n=" << n;
    fft.inverse(x.data(), out.data());
    EXPECT_LT(max_error(out, direct_dft(x, true)), 1e-13 * 10) << "n=" << n;
  }
}

TEST(ComplexFft, InPlaceRoundTripRestoresInput) {
  // In-place use passes the same pointer as input and output. Sizes 9 and 1000 exercise the
  // non-power-of-two path.
  for (std::size_t n : {8u, 9u, 1000u}) {
    const auto x = random_complex(n, 7);
    auto y = x;
    ComplexFft fft(n);
    fft.forward(y.data(), y.data());
    fft.inverse(y.data(), y.data());
    EXPECT_LT(max_error(x, y), 1e-13) << "n=" << n;
  }
}

TEST(RealFft, MatchesDirectDftAndRoundTrips) {
  for (std::size_t n : SIZES) {
    std::mt19937 rng(static_cast<unsigned>(n) + 11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = dist(rng);
    std::vector<Complex> xc(x.begin(), x.end());
    const auto expected = direct_dft(xc, false);

    RealFft fft(n);
    // Only the non-negative frequencies are returned: n/2 + 1 bins, for example 4 for n = 7 and 5
    // for n = 8.
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    const auto spectrum = fft.forward(x);
    double worst = 0.0;
    for (std::size_t k = 0; k < fft.bins(); ++k) worst = std::max(worst, std::abs(spectrum[k] - expected[k]));
    EXPECT_LT(worst, 1e-11) << "n=" << n;
    // For real input the DC bin is a plain sum of reals, so its imaginary part must be exactly
    // zero, not merely small.
    EXPECT_EQ(spectrum[0].imag(), 0.0) << "n=" << n;

    const auto back = fft.inverse(spectrum);
    double back_error = 0.0;
    for (std::size_t j = 0; j < n; ++j) back_error = std::max(back_error, std::abs(back[j] - x[j]));
    EXPECT_LT(back_error, 1e-13) << "n=" << n;
  }
}

// Only the real parts of DC and Nyquist can come from a real signal, so inverse must drop their
// imaginary parts. A real DC of 2 gives 2/n at every sample. For even n, a real Nyquist of 1 adds
// (-1)^j/n, so with n = 8 sample 1 is (2 − 1)/8 = 0.125.
TEST(RealFft, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
  for (std::size_t n : {8u, 9u}) {
    RealFft fft(n);
    std::vector<Complex> spectrum(fft.bins(), Complex(0.0, 0.0));
    spectrum[0] = Complex(2.0, 5.0);
    if (n % 2 == 0) spectrum.back() = Complex(1.0, -3.0);
    const auto out = fft.inverse(spectrum);
    for (std::size_t j = 0; j < n; ++j) {
      const double nyquist = (n % 2 == 0) ? ((j % 2 == 0) ? 1.0 : -1.0) : 0.0;
      EXPECT_NEAR(out[j], (2.0 + nyquist) / static_cast<double>(n), 1e-14) << "n=" << n << " j=" << j;
    }
  }
}

// Plans are cached per size, so two requests for 512 share one object and 500 gets a different
// one. Four threads then run 50 forward transforms each on that shared plan.
TEST(RealFft, SharedPlanIsCachedAndUsableFromManyThreads) {
  auto a = shared_real_fft(512);
  auto b = shared_real_fft(512);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(shared_real_fft(500).get(), a.get());

  std::vector<double> x(512);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::sin(0.1 * static_cast<double>(j * j % 97));
  const auto reference = a->forward(x);
  std::vector<std::thread> threads;
  // Each slot starts at 1.0, so a thread that never reports its result fails the check below.
  std::vector<double> errors(4, 1.0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      double worst = 0.0;
      for (int rep = 0; rep < 50; ++rep) {
        const auto s = shared_real_fft(512)->forward(x);
        for (std::size_t k = 0; k < s.size(); ++k) worst = std::max(worst, std::abs(s[k] - reference[k]));
      }
      errors[static_cast<std::size_t>(t)] = worst;
    });
  }
  for (auto& th : threads) th.join();
  // The plan and input are the same each time, so every thread must reproduce the reference bit
  // for bit; hence exact equality.
  for (double e : errors) EXPECT_EQ(e, 0.0);
}

// Symmetric Hann window: 0.5·(1 − cos(2πi/(n−1))), zero at both ends. Size 0 gives an empty window
// and size 1 gives {1}.
TEST(HannSymmetric, EndpointsZeroPeakOneAndSymmetric) {
  EXPECT_TRUE(hann_symmetric(0).empty());
  EXPECT_EQ(hann_symmetric(1), std::vector<double>{1.0});
  for (std::size_t n : {2u, 5u, 512u, 2048u}) {
    const auto w = hann_symmetric(n);
    ASSERT_EQ(w.size(), n);
    EXPECT_EQ(w.front(), 0.0);
    EXPECT_NEAR(w.back(), 0.0, 1e-15);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(w[i], w[n - 1 - i], 1e-15);
  }
  const auto w5 = hann_symmetric(5);
  // For n = 5 the step is 2π/4, so w[1] = 0.5·(1 − cos(π/2)) = 0.5 and w[2] = 0.5·(1 − cos π) = 1.
  EXPECT_NEAR(w5[1], 0.5, 1e-15);
  EXPECT_NEAR(w5[2], 1.0, 1e-15);
}

// The portable butterfly passes (the only ones where SSE2 is missing) do the
// same operations in the same order as the SSE2 passes, so both give the same
// bits; and on their own they match the direct DFT.
TEST(ComplexFft, PlainButterfliesGiveTheSameBitsAsSse2) {
  // The plain mode is switched off in a destructor. A failing ASSERT returns early from the test,
  // and this keeps the mode from leaking into later tests.
  struct PlainScope {
    PlainScope() { fft_testing::use_plain_butterflies(true); }
    ~PlainScope() { fft_testing::use_plain_butterflies(false); }
  };
  // Every power of two up to 2^16: odd and even numbers of passes after the
  // first two, so both the paired and the single-pass loops run.
  for (std::size_t n = 2; n <= (1u << 16); n <<= 1) {
    const auto x = random_complex(n, static_cast<unsigned>(n) + 7);
    ComplexFft fft(n);
    for (const bool inverse : {false, true}) {
      std::vector<Complex> fast(n), plain(n);
      inverse ? fft.inverse(x.data(), fast.data()) : fft.forward(x.data(), fast.data());
      {
        PlainScope scope;
        inverse ? fft.inverse(x.data(), plain.data()) : fft.forward(x.data(), plain.data());
      }
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(plain[k].real(), fast[k].real()) << "n=" << n << " inverse=" << inverse << " k=" << k;
        ASSERT_EQ(plain[k].imag(), fast[k].imag()) << "n=" << n << " inverse=" << inverse << " k=" << k;
      }
      // The O(n²) reference is too slow for large n, so only sizes up to 1024 are checked against
      // it. Larger sizes rely on matching the SSE2 bits.
      if (n <= 1024) {
        EXPECT_LT(max_error(plain, direct_dft(x, inverse)), inverse ? 1e-12 : 1e-11 * std::sqrt(double(n)))
            << "n=" << n;
      }
    }
  }
}

// A plan of size zero is refused at construction with std::invalid_argument, for both the complex
// and the real plan.
TEST(Fft, ZeroSizeIsRejected) {
  EXPECT_THROW(ComplexFft(0), std::invalid_argument);
  EXPECT_THROW(RealFft(0), std::invalid_argument);
}

}  // namespace
}  // namespace morvelin
