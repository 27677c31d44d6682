#include "core/dsp/fft.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvelin {
namespace {

constexpr double PI = 3.14159265358979323846;

// Plain complex product: std::complex's operator* checks for NaN and
// infinity (C99 Annex G) through a slow library call.
inline Complex mul(const Complex& a, const Complex& b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Per-thread work space of the real transforms, so repeated transforms
// neither allocate nor clear memory (and plans stay shareable).
Complex* scratch(std::size_t n) {
  thread_local std::vector<Complex> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// exp(-2 pi i k / n) from k reduced mod n, so large k keeps full precision.
Complex unit_root(std::size_t k, std::size_t n) {
  const double angle = -2.0 * PI * static_cast<double>(k % n) / static_cast<double>(n);
  return {std::cos(angle), std::sin(angle)};
}

}  // namespace

std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Bluestein: x_k w_k convolved with conj(w) gives the DFT, where
// w_k = exp(-i pi k^2 / n); the convolution runs as a power-of-two FFT.
struct ComplexFft::Bluestein {
  std::vector<Complex> chirp;          // w_k, k < n
  std::vector<Complex> kernel_fft;     // FFT_m of conj(w) wrapped circularly
  std::unique_ptr<ComplexFft> inner;   // size m >= 2n - 1

  explicit Bluestein(std::size_t n) {
    const std::size_t m = next_power_of_two(2 * n - 1);
    inner = std::make_unique<ComplexFft>(m);
    chirp.resize(n);
    const std::size_t two_n = 2 * n;
    for (std::size_t k = 0; k < n; ++k) {
      // k^2 mod 2n keeps the angle small and exact.
      const std::size_t k2 = static_cast<std::size_t>((static_cast<unsigned long long>(k) * k) % two_n);
      const double angle = -PI * static_cast<double>(k2) / static_cast<double>(n);
      chirp[k] = {std::cos(angle), std::sin(angle)};
    }
    std::vector<Complex> kernel(m, Complex(0.0, 0.0));
    kernel[0] = std::conj(chirp[0]);
    for (std::size_t k = 1; k < n; ++k) {
      kernel[k] = std::conj(chirp[k]);
      kernel[m - k] = std::conj(chirp[k]);
    }
    kernel_fft.resize(m);
    inner->forward(kernel.data(), kernel_fft.data());
  }
};

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
  if (n == 0) throw std::invalid_argument("FFT size must be positive");
  if (is_power_of_two(n)) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
      if (r > i) bit_reverse_swaps_.push_back({i, r});
    }
    // Twiddles of the pass with half-length h at [h, 2h): exp(-2 pi i j / 2h).
    twiddles_.assign(std::max<std::size_t>(n, 2), Complex(1.0, 0.0));
    for (std::size_t half = 1; half < n; half <<= 1) {
      for (std::size_t j = 0; j < half; ++j) twiddles_[half + j] = unit_root(j * (n / (2 * half)), n);
    }
    // The same twiddles as register pairs, forward then inverse (conjugate).
    const std::size_t count = twiddles_.size();
    twiddle_pairs_.resize(8 * count);
    for (std::size_t i = 0; i < count; ++i) {
      const double wr = twiddles_[i].real(), wi = twiddles_[i].imag();
      double* f = twiddle_pairs_.data() + 4 * i;
      double* b = twiddle_pairs_.data() + 4 * (count + i);
      f[0] = f[1] = b[0] = b[1] = wr;
      f[2] = -wi;
      f[3] = wi;
      b[2] = wi;
      b[3] = -wi;
    }
  } else {
    bluestein_ = std::make_unique<Bluestein>(n);
  }
}

ComplexFft::~ComplexFft() = default;

void ComplexFft::forward(const Complex* in, Complex* out) const { transform(in, out, false); }
void ComplexFft::inverse(const Complex* in, Complex* out) const { transform(in, out, true); }

namespace {

std::atomic<bool> plain_butterflies{false};  // see fft_testing::use_plain_butterflies

// Butterfly passes of an in-place radix-2 transform on bit-reversed input.
// The first two passes need no multiplications (twiddles 1 and -+i); later
// passes read their twiddles contiguously from `table`, where the twiddles
// of a pass with half-length h sit at table[h .. 2h).
#if defined(__SSE2__)
// One complex number per register. With the twiddle stored as [wr, wr] and
// [-wi, wi] (forward) the product is x * [wr, wr] + [xi, xr] * [-wi, wi]:
// the same operations, in the same order, as the scalar product.
inline __m128d complex_mul(__m128d x, const double* pair) {
  const __m128d swapped = _mm_shuffle_pd(x, x, 1);
  return _mm_add_pd(_mm_mul_pd(x, _mm_loadu_pd(pair)), _mm_mul_pd(swapped, _mm_loadu_pd(pair + 2)));
}

// The passes from half-length 4 on, two at a time where possible; `pairs`
// holds four doubles per twiddle, see complex_mul.
void vector_passes(Complex* data, std::size_t n, const double* pairs) {
  double* d = reinterpret_cast<double*>(data);
  std::size_t half = 4;
  for (; 4 * half <= n; half <<= 2) {
    const double* w1 = pairs + 4 * half;
    const double* w2 = pairs + 8 * half;
    const double* w3 = pairs + 12 * half;
    for (std::size_t start = 0; start < n; start += 4 * half) {
      double* x0 = d + 2 * start;
      double* x1 = x0 + 2 * half;
      double* x2 = x1 + 2 * half;
      double* x3 = x2 + 2 * half;
      for (std::size_t j = 0; j < half; ++j) {
        const __m128d a0 = _mm_loadu_pd(x0 + 2 * j), a1 = _mm_loadu_pd(x1 + 2 * j);
        const __m128d a2 = _mm_loadu_pd(x2 + 2 * j), a3 = _mm_loadu_pd(x3 + 2 * j);
        __m128d v = complex_mul(a1, w1 + 4 * j);
        const __m128d b0 = _mm_add_pd(a0, v), b1 = _mm_sub_pd(a0, v);
        v = complex_mul(a3, w1 + 4 * j);
        const __m128d b2 = _mm_add_pd(a2, v), b3 = _mm_sub_pd(a2, v);
        v = complex_mul(b2, w2 + 4 * j);
        _mm_storeu_pd(x0 + 2 * j, _mm_add_pd(b0, v));
        _mm_storeu_pd(x2 + 2 * j, _mm_sub_pd(b0, v));
        v = complex_mul(b3, w3 + 4 * j);
        _mm_storeu_pd(x1 + 2 * j, _mm_add_pd(b1, v));
        _mm_storeu_pd(x3 + 2 * j, _mm_sub_pd(b1, v));
      }
    }
  }
  for (; half < n; half <<= 1) {
    const double* w = pairs + 4 * half;
    for (std::size_t start = 0; start < n; start += 2 * half) {
      double* lo = d + 2 * start;
      double* hi = lo + 2 * half;
      for (std::size_t j = 0; j < half; ++j) {
        const __m128d u = _mm_loadu_pd(lo + 2 * j);
        const __m128d v = complex_mul(_mm_loadu_pd(hi + 2 * j), w + 4 * j);
        _mm_storeu_pd(lo + 2 * j, _mm_add_pd(u, v));
        _mm_storeu_pd(hi + 2 * j, _mm_sub_pd(u, v));
      }
    }
  }
}
#endif

template <bool Inverse>
void butterflies(Complex* data, std::size_t n, const Complex* table, const double* pairs) {
  double* d = reinterpret_cast<double*>(data);
  if (n >= 2) {
    for (std::size_t i = 0; i < 2 * n; i += 4) {
      const double ur = d[i], ui = d[i + 1], vr = d[i + 2], vi = d[i + 3];
      d[i] = ur + vr;
      d[i + 1] = ui + vi;
      d[i + 2] = ur - vr;
      d[i + 3] = ui - vi;
    }
  }
  if (n >= 4) {
    for (std::size_t i = 0; i < 2 * n; i += 8) {
      // j = 0: twiddle 1.
      double ur = d[i], ui = d[i + 1], vr = d[i + 4], vi = d[i + 5];
      d[i] = ur + vr;
      d[i + 1] = ui + vi;
      d[i + 4] = ur - vr;
      d[i + 5] = ui - vi;
      // j = 1: twiddle -i forward, +i inverse.
      ur = d[i + 2];
      ui = d[i + 3];
      const double xr = d[i + 6], xi = d[i + 7];
      vr = Inverse ? -xi : xi;
      vi = Inverse ? xr : -xr;
      d[i + 2] = ur + vr;
      d[i + 3] = ui + vi;
      d[i + 6] = ur - vr;
      d[i + 7] = ui - vi;
    }
  }
#if defined(__SSE2__)
  if (!plain_butterflies.load(std::memory_order_relaxed)) {
    vector_passes(data, n, pairs);
    return;
  }
#else
  (void)pairs;
#endif
  const double* t = reinterpret_cast<const double*>(table);
  // Two passes at a time (half-lengths h and 2h) over blocks of 4h points:
  // the same arithmetic as two single passes, with half the memory traffic.
  std::size_t half = 4;
  for (; 4 * half <= n; half <<= 2) {
    const double* w1 = t + 2 * half;
    const double* w2 = t + 4 * half;
    const double* w3 = t + 6 * half;
    for (std::size_t start = 0; start < n; start += 4 * half) {
      double* x0 = d + 2 * start;
      double* x1 = x0 + 2 * half;
      double* x2 = x1 + 2 * half;
      double* x3 = x2 + 2 * half;
      for (std::size_t j = 0; j < half; ++j) {
        const std::size_t re = 2 * j, im = 2 * j + 1;
        const double ar = w1[re], ai = Inverse ? -w1[im] : w1[im];
        // First pass: (x0, x1) and (x2, x3) with the same twiddle.
        double vr = x1[re] * ar - x1[im] * ai, vi = x1[re] * ai + x1[im] * ar;
        const double b0r = x0[re] + vr, b0i = x0[im] + vi;
        const double b1r = x0[re] - vr, b1i = x0[im] - vi;
        vr = x3[re] * ar - x3[im] * ai;
        vi = x3[re] * ai + x3[im] * ar;
        const double b2r = x2[re] + vr, b2i = x2[im] + vi;
        const double b3r = x2[re] - vr, b3i = x2[im] - vi;
        // Second pass: (b0, b2) and (b1, b3).
        const double br = w2[re], bi = Inverse ? -w2[im] : w2[im];
        vr = b2r * br - b2i * bi;
        vi = b2r * bi + b2i * br;
        x0[re] = b0r + vr;
        x0[im] = b0i + vi;
        x2[re] = b0r - vr;
        x2[im] = b0i - vi;
        const double cr = w3[re], ci = Inverse ? -w3[im] : w3[im];
        vr = b3r * cr - b3i * ci;
        vi = b3r * ci + b3i * cr;
        x1[re] = b1r + vr;
        x1[im] = b1i + vi;
        x3[re] = b1r - vr;
        x3[im] = b1i - vi;
      }
    }
  }
  for (; half < n; half <<= 1) {
    const double* w = t + 2 * half;
    for (std::size_t start = 0; start < n; start += 2 * half) {
      double* lo = d + 2 * start;
      double* hi = lo + 2 * half;
      for (std::size_t j = 0; j < half; ++j) {
        const double wr = w[2 * j], wi = Inverse ? -w[2 * j + 1] : w[2 * j + 1];
        const double xr = hi[2 * j], xi = hi[2 * j + 1];
        const double vr = xr * wr - xi * wi, vi = xr * wi + xi * wr;
        const double ur = lo[2 * j], ui = lo[2 * j + 1];
        lo[2 * j] = ur + vr;
        lo[2 * j + 1] = ui + vi;
        hi[2 * j] = ur - vr;
        hi[2 * j + 1] = ui - vi;
      }
    }
  }
}

}  // namespace

namespace fft_testing {
void use_plain_butterflies(bool on) { plain_butterflies.store(on, std::memory_order_relaxed); }
}  // namespace fft_testing

void ComplexFft::radix2(Complex* data, bool inverse) const {
  const std::size_t n = n_;
  for (const auto& [i, r] : bit_reverse_swaps_) std::swap(data[i], data[r]);
  if (inverse) {
    butterflies<true>(data, n, twiddles_.data(), twiddle_pairs_.data() + 4 * twiddles_.size());
  } else {
    butterflies<false>(data, n, twiddles_.data(), twiddle_pairs_.data());
  }
}

void ComplexFft::transform(const Complex* in, Complex* out, bool inverse) const {
  const std::size_t n = n_;
  if (bluestein_) {
    const Bluestein& b = *bluestein_;
    const std::size_t m = b.inner->size();
    std::vector<Complex> work(m, Complex(0.0, 0.0));
    // The inverse is the conjugate of the forward transform of the conjugate.
    for (std::size_t k = 0; k < n; ++k) work[k] = mul(inverse ? std::conj(in[k]) : in[k], b.chirp[k]);
    b.inner->radix2(work.data(), false);
    for (std::size_t k = 0; k < m; ++k) work[k] = mul(work[k], b.kernel_fft[k]);
    b.inner->radix2(work.data(), true);
    const double inner_scale = 1.0 / static_cast<double>(m);
    for (std::size_t k = 0; k < n; ++k) {
      const Complex value = mul(work[k] * inner_scale, b.chirp[k]);
      out[k] = inverse ? std::conj(value) / static_cast<double>(n) : value;
    }
    return;
  }
  if (out != in) std::copy(in, in + n, out);
  radix2(out, inverse);
  if (inverse) {
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) out[k] *= scale;
  }
}

RealFft::RealFft(std::size_t n) : n_(n) {
  if (n == 0) throw std::invalid_argument("FFT size must be positive");
  if (n % 2 == 0) {
    half_ = std::make_unique<ComplexFft>(n / 2);
    split_.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) split_[k] = unit_root(k, n);
  } else {
    full_ = std::make_unique<ComplexFft>(n);
  }
}

RealFft::~RealFft() = default;

void RealFft::forward(const double* in, Complex* out) const {
  const std::size_t n = n_;
  if (full_) {
    std::vector<Complex> work(n);
    for (std::size_t j = 0; j < n; ++j) work[j] = Complex(in[j], 0.0);
    full_->forward(work.data(), work.data());
    std::copy(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(bins()), out);
    out[0] = Complex(out[0].real(), 0.0);  // a real input has a real DC bin
    return;
  }
  // Pack even samples as real and odd samples as imaginary parts, transform
  // n/2 points, then separate the two spectra: X = E + W^k O.
  const std::size_t h = n / 2;
  Complex* z = scratch(h);
  for (std::size_t j = 0; j < h; ++j) z[j] = Complex(in[2 * j], in[2 * j + 1]);
  half_->forward(z, z);
  // Z[h] wraps round to Z[0].
  for (std::size_t k = 0; k <= h; ++k) {
    const Complex zk = k == h ? z[0] : z[k];
    const Complex zc = std::conj(k == 0 ? z[0] : z[h - k]);
    const Complex even = 0.5 * (zk + zc);
    const Complex diff = zk - zc;
    const Complex odd(0.5 * diff.imag(), -0.5 * diff.real());  // -i/2 x diff
    out[k] = even + mul(split_[k], odd);
  }
  out[0] = Complex(out[0].real(), 0.0);
  out[h] = Complex(out[h].real(), 0.0);
}

void RealFft::inverse(const Complex* in, double* out) const {
  const std::size_t n = n_;
  if (full_) {
    std::vector<Complex> work(n);
    work[0] = Complex(in[0].real(), 0.0);
    for (std::size_t k = 1; k < bins(); ++k) {
      work[k] = in[k];
      work[n - k] = std::conj(in[k]);
    }
    full_->inverse(work.data(), work.data());
    for (std::size_t j = 0; j < n; ++j) out[j] = work[j].real();
    return;
  }
  const std::size_t h = n / 2;
  Complex* z = scratch(h);
  for (std::size_t k = 0; k < h; ++k) {
    Complex xk = in[k];
    Complex xm = in[h - k];
    if (k == 0) {
      xk = Complex(xk.real(), 0.0);
      xm = Complex(xm.real(), 0.0);
    }
    const Complex even = 0.5 * (xk + std::conj(xm));
    const Complex odd = mul(0.5 * (xk - std::conj(xm)), std::conj(split_[k]));
    z[k] = even + Complex(-odd.imag(), odd.real());  // even + i odd
  }
  half_->inverse(z, z);
  for (std::size_t j = 0; j < h; ++j) {
    out[2 * j] = z[j].real();
    out[2 * j + 1] = z[j].imag();
  }
}

std::vector<Complex> RealFft::forward(const std::vector<double>& in) const {
  if (in.size() != n_) throw std::invalid_argument("RealFft::forward: wrong input size");
  std::vector<Complex> out(bins());
  forward(in.data(), out.data());
  return out;
}

std::vector<double> RealFft::inverse(const std::vector<Complex>& in) const {
  if (in.size() != bins()) throw std::invalid_argument("RealFft::inverse: wrong input size");
  std::vector<double> out(n_);
  inverse(in.data(), out.data());
  return out;
}

namespace {

template <typename Plan>
std::shared_ptr<const Plan> cached_plan(std::size_t n) {
  static std::mutex mutex;
  static std::map<std::size_t, std::shared_ptr<const Plan>> plans;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  auto plan = std::make_shared<const Plan>(n);
  plans.emplace(n, plan);
  return plan;
}

}  // namespace

std::shared_ptr<const ComplexFft> shared_complex_fft(std::size_t n) { return cached_plan<ComplexFft>(n); }
std::shared_ptr<const RealFft> shared_real_fft(std::size_t n) { return cached_plan<RealFft>(n); }

std::vector<double> hann_symmetric(std::size_t n) {
  if (n == 0) return {};
  if (n == 1) return {1.0};
  std::vector<double> w(n);
  const double denom = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / denom);
  return w;
}

}  // namespace morvelin
