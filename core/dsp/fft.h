// Double-precision discrete Fourier transforms for the analysis code: complex
// transforms of any length (iterative radix-2 for powers of two, Bluestein's
// chirp-z for the rest), real transforms (n reals -> n/2+1 bins) and their
// inverses, plus the symmetric Hann window.
// Plans hold only read-only tables (twiddles, bit reversal, chirps) built in
// the constructor, so one plan may be used from several threads at once; each
// call uses its own scratch memory. Plans are also shared through a process
// wide cache (shared_complex_fft / shared_real_fft), safe from any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace morvelin {

using Complex = std::complex<double>;

// Unnormalised forward transform X[k] = sum x[j] exp(-2 pi i jk/n); the
// inverse carries the 1/n factor, so inverse(forward(x)) == x.
class ComplexFft {
 public:
  explicit ComplexFft(std::size_t n);
  ~ComplexFft();
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  std::size_t size() const { return n_; }
  // in and out may be the same array.
  void forward(const Complex* in, Complex* out) const;
  void inverse(const Complex* in, Complex* out) const;

 private:
  struct Bluestein;
  void transform(const Complex* in, Complex* out, bool inverse) const;
  void radix2(Complex* data, bool inverse) const;  // in place, power-of-two n_

  std::size_t n_;
  std::vector<std::pair<std::size_t, std::size_t>> bit_reverse_swaps_;  // radix-2 only
  std::vector<Complex> twiddles_;         // per butterfly pass, see butterflies() (radix-2 only)
  std::vector<double> twiddle_pairs_;     // the same, laid out for SSE2 (forward, then inverse)
  std::unique_ptr<Bluestein> bluestein_;  // other lengths
};

// Transform of n real samples into the n/2+1 non-negative-frequency bins.
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // in: n reals; out: n/2+1 bins.
  void forward(const double* in, Complex* out) const;
  // in: n/2+1 bins of a Hermitian spectrum (imaginary parts of DC and, for
  // even n, Nyquist are ignored); out: n reals, scaled by 1/n.
  void inverse(const Complex* in, double* out) const;

  // Convenience forms returning new vectors.
  std::vector<Complex> forward(const std::vector<double>& in) const;
  std::vector<double> inverse(const std::vector<Complex>& in) const;

 private:
  std::size_t n_;
  // Even n: a complex transform of n/2 points plus a split step.
  std::unique_ptr<ComplexFft> half_;
  std::vector<Complex> split_;  // exp(-2 pi i k / n), k <= n/2
  // Odd n: a full complex transform.
  std::unique_ptr<ComplexFft> full_;
};

// Plans cached for the life of the process, one per size.
std::shared_ptr<const ComplexFft> shared_complex_fft(std::size_t n);
std::shared_ptr<const RealFft> shared_real_fft(std::size_t n);

// Symmetric Hann window: w[i] = 0.5 - 0.5 cos(2 pi i / (n - 1)); n == 1 -> {1}.
std::vector<double> hann_symmetric(std::size_t n);

// Smallest power of two >= n (1 for n == 0).
std::size_t next_power_of_two(std::size_t n);

namespace fft_testing {
// Radix-2 transforms run their later butterfly passes through SSE2 where the
// build has it, else through portable code that does the same operations in
// the same order. This makes them take the portable code everywhere, so that
// tests can check it on x86-64 too. Process-wide; for tests only.
void use_plain_butterflies(bool on);
}  // namespace fft_testing

}  // namespace morvelin
