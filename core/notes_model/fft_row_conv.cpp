/*
 * Carries out an 8-to-8-channel convolution along each row by FFT. The constructor picks a
 * power-of-two length, builds bit-reversal and twiddle tables, and precomputes each tap row's
 * kernel spectrum with the inverse's 1/n folded in. run() then transforms every input row,
 * multiplies and sums spectra per bin, and inverts back to rows. Both transforms pack two real
 * rows into one complex row and split or join them through conjugate symmetry, so each FFT serves
 * two rows. Per-thread scratch is resized on each call and kept, so concurrent calls share only
 * the immutable tables; builds without vector kernels make run() throw.
 */
#include "core/notes_model/fft_row_conv.h"

#include <cmath>
#include <stdexcept>

#include "core/base/cpu_features.h"
#include "core/notes_model/basic_pitch_tail.h"

#include "core/notes_model/vector_kernels.h"

namespace morvelin::basic_pitch {

namespace {

// Each row position holds 8 floats, one per channel, so one 256-bit vector carries a position's
// channels and each transform works on all channels at once.
constexpr int LANES = 8;  // channels, one per vector lane
constexpr double PI = 3.14159265358979323846;

// Scratch of one thread: a complex row (8 lanes, real and imaginary parts
// apart), the spectra of all input rows, and the output pair's spectra.
struct Scratch {
  std::vector<float> re, im, spectra, acc;
};

// One buffer set per thread, kept across calls so that later windows on the same thread reuse its
// memory; this is what lets run() be const and called concurrently.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// The bias must hold exactly 8 values because run() loads it as one 8-lane vector and adds it to
// every output position.
bool FftRowConv::suits(const ConvWeights& k) {
  return k.stride_x == 1 && k.in_channels == LANES && k.out_channels == LANES && k.kernel_w >= 9 &&
         k.bias.size() == LANES;
}

FftRowConv::FftRowConv(const ConvWeights& k, int width)
    : width_(width), kernel_h_(k.kernel_h), pad_top_(k.pad_top), bias_(k.bias) {
  if (!suits(k)) throw std::invalid_argument("FftRowConv: unsupported convolution");
  // Long enough that the circular convolution equals the linear one on
  // every output position.
  n_ = 1;
  int log2n = 0;
  while (n_ < width + k.kernel_w - 1) n_ *= 2, ++log2n;
  // A real row's spectrum is conjugate-symmetric, so bins 0..n/2 hold all of it: 257 bins for n =
  // 512.
  bins_ = n_ / 2 + 1;

  bit_reverse_.resize(static_cast<std::size_t>(n_));
  // bit_reverse_[i] reverses the low log2n bits of i; with n = 8, 1 (001) maps to 4 (100). Rows
  // are scattered through it so the in-place butterflies end in natural order.
  for (int i = 0; i < n_; ++i) {
    int r = 0;
    for (int b = 0; b < log2n; ++b) r |= ((i >> b) & 1) << (log2n - 1 - b);
    bit_reverse_[static_cast<std::size_t>(i)] = r;
  }
  std::vector<double> cos_table(static_cast<std::size_t>(n_)), sin_table(static_cast<std::size_t>(n_));
  for (int j = 0; j < n_; ++j) {
    const double angle = 2.0 * PI * j / n_;
    cos_table[static_cast<std::size_t>(j)] = std::cos(angle);
    sin_table[static_cast<std::size_t>(j)] = std::sin(angle);
  }
  twiddle_re_.resize(static_cast<std::size_t>(n_ / 2));
  twiddle_im_.resize(static_cast<std::size_t>(n_ / 2));
  // Only half the circle is kept: the stage merging blocks of 2*half reads index j*step with j <
  // half, which is always below n/2.
  for (int j = 0; j < n_ / 2; ++j) {
    twiddle_re_[static_cast<std::size_t>(j)] = static_cast<float>(cos_table[static_cast<std::size_t>(j)]);
    twiddle_im_[static_cast<std::size_t>(j)] = static_cast<float>(-sin_table[static_cast<std::size_t>(j)]);
  }

  // out(f) = sum over kx of in(f + kx - pad) w(kx) = sum over j of in(f - j) h(j)
  // with h(pad - kx) = w(kx): the kernel sits at index (pad - kx) mod n.
  spectrum_.assign(static_cast<std::size_t>(kernel_h_) * LANES * bins_ * 2 * LANES, 0.0f);
  // For each tap row ky, input channel c, output channel o and bin: H(bin) = sum over kx of w *
  // exp(-2 pi i bin at / n), divided by n so that run()'s inverse needs no scaling.
  for (int ky = 0; ky < kernel_h_; ++ky)
    for (int c = 0; c < LANES; ++c)
      for (int o = 0; o < LANES; ++o)
        for (int bin = 0; bin < bins_; ++bin) {
          double re = 0.0, im = 0.0;
          for (int kx = 0; kx < k.kernel_w; ++kx) {
            const double w = k.packed[((static_cast<std::size_t>(ky) * k.kernel_w + kx) * LANES + c) * LANES + o];
            // The double modulo keeps `at` non-negative once kx passes pad_left; e.g. pad 19, kx
            // 38, n 512 gives at = 493.
            const int at = ((k.pad_left - kx) % n_ + n_) % n_;
            // Reducing bin * at modulo n reads the tables at the same angle as 2 pi bin at / n.
            const auto phase = static_cast<std::size_t>((static_cast<long>(bin) * at) % n_);
            re += w * cos_table[phase];
            im -= w * sin_table[phase];
          }
          float* dst = &spectrum_[((static_cast<std::size_t>(ky) * LANES + c) * bins_ + bin) * 2 * LANES];
          dst[o] = static_cast<float>(re / n_);
          dst[LANES + o] = static_cast<float>(im / n_);
        }
}

#ifdef MORVELIN_VECTOR_KERNELS

namespace {

// In-place radix-2 transform of 8 lanes at once, input in bit-reversed
// order; `sign` -1 gives the inverse (without its 1/n).
MORVELIN_AVX2 void butterflies(float* re, float* im, int n, const float* twr, const float* twi, float sign) {
  // Iterative decimation in time: each pass merges blocks of `half` into blocks of 2*half, using
  // twiddle exp(-2 pi i j / (2 half)), read at j * step from the n-point table.
  for (int half = 1; half < n; half *= 2) {
    const int step = n / (2 * half);
    for (int j = 0; j < half; ++j) {
      const __m256 wr = _mm256_set1_ps(twr[j * step]);
      // Scaling the imaginary part by -1 conjugates the twiddle, which turns the forward transform
      // into the inverse.
      const __m256 wi = _mm256_set1_ps(sign * twi[j * step]);
      for (int start = 0; start < n; start += 2 * half) {
        float* pr = re + (start + j) * LANES;
        float* pi = im + (start + j) * LANES;
        float* qr = pr + half * LANES;
        float* qi = pi + half * LANES;
        const __m256 ar = _mm256_loadu_ps(qr), ai = _mm256_loadu_ps(qi);
        const __m256 vr = _mm256_fmsub_ps(ar, wr, _mm256_mul_ps(ai, wi));
        const __m256 vi = _mm256_fmadd_ps(ar, wi, _mm256_mul_ps(ai, wr));
        const __m256 ur = _mm256_loadu_ps(pr), ui = _mm256_loadu_ps(pi);
        _mm256_storeu_ps(qr, _mm256_sub_ps(ur, vr));
        _mm256_storeu_ps(qi, _mm256_sub_ps(ui, vi));
        _mm256_storeu_ps(pr, _mm256_add_ps(ur, vr));
        _mm256_storeu_ps(pi, _mm256_add_ps(ui, vi));
      }
    }
  }
}

}  // namespace

MORVELIN_AVX2 void FftRowConv::run(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
                                   int height) const {
  Scratch& s = scratch();
  // One complex row is n_ positions of 8 lanes; one row spectrum is bins_ complex values of 8
  // lanes; acc is sized for the output pair's two spectra.
  const std::size_t row_values = static_cast<std::size_t>(n_) * LANES;
  const std::size_t spectrum_values = static_cast<std::size_t>(bins_) * 2 * LANES;
  s.re.resize(row_values);
  s.im.resize(row_values);
  // The spectra of all rows are kept because each output row reads kernel_h_ neighbouring input
  // rows, and each input row serves several output rows.
  s.spectra.resize(static_cast<std::size_t>(height) * spectrum_values);
  s.acc.resize(2 * spectrum_values);
  float* re = s.re.data();
  float* im = s.im.data();
  const __m256 half = _mm256_set1_ps(0.5f);

  // Input rows two at a time: a + i b, then each row's half spectrum.
  for (int a = 0; a < height; a += 2) {
    // When height is odd, the last pass has b == height: its imaginary input is zeroed and no
    // second spectrum is stored.
    const int b = a + 1;
    for (int f = 0; f < n_; ++f) {
      float* r = re + bit_reverse_[static_cast<std::size_t>(f)] * LANES;
      float* i = im + bit_reverse_[static_cast<std::size_t>(f)] * LANES;
      // Positions from width_ up to n_ are zero padding, which keeps the circular product equal to
      // the linear convolution on the first width_ positions.
      const bool inside = f < width_;
      _mm256_storeu_ps(r, inside ? _mm256_loadu_ps(in + a * in_stride + f * LANES) : _mm256_setzero_ps());
      _mm256_storeu_ps(i, inside && b < height ? _mm256_loadu_ps(in + b * in_stride + f * LANES)
                                               : _mm256_setzero_ps());
    }
    butterflies(re, im, n_, twiddle_re_.data(), twiddle_im_.data(), 1.0f);
    float* xa = s.spectra.data() + static_cast<std::size_t>(a) * spectrum_values;
    float* xb = b < height ? xa + spectrum_values : nullptr;
    for (int k = 0; k < bins_; ++k) {
      // m is the mirror bin n - k, with k = 0 mapping to 0; e.g. n 512 and k 3 give m 509.
      const int m = (n_ - k) % n_;
      const __m256 kr = _mm256_loadu_ps(re + k * LANES), ki = _mm256_loadu_ps(im + k * LANES);
      const __m256 mr = _mm256_loadu_ps(re + m * LANES), mi = _mm256_loadu_ps(im + m * LANES);
      // X_a = (Z_k + conj Z_m) / 2, X_b = (Z_k - conj Z_m) / 2i
      _mm256_storeu_ps(xa + k * 2 * LANES, _mm256_mul_ps(half, _mm256_add_ps(kr, mr)));
      _mm256_storeu_ps(xa + k * 2 * LANES + LANES, _mm256_mul_ps(half, _mm256_sub_ps(ki, mi)));
      if (xb) {
        _mm256_storeu_ps(xb + k * 2 * LANES, _mm256_mul_ps(half, _mm256_add_ps(ki, mi)));
        _mm256_storeu_ps(xb + k * 2 * LANES + LANES, _mm256_mul_ps(half, _mm256_sub_ps(mr, kr)));
      }
    }
  }

  // Output rows two at a time: the products summed over taps and input
  // channels per bin, then one inverse transform of Y_a + i Y_b.
  const __m256 bias = _mm256_loadu_ps(bias_.data());
  for (int a = 0; a < height; a += 2) {
    // On an odd last row, rows is 1 and acc[1] stays zero, so the imaginary half of the packed
    // inverse carries nothing.
    const int rows = a + 1 < height ? 2 : 1;
    for (int k = 0; k < bins_; ++k) {
      __m256 acc[2][2] = {{_mm256_setzero_ps(), _mm256_setzero_ps()}, {_mm256_setzero_ps(), _mm256_setzero_ps()}};
      for (int ky = 0; ky < kernel_h_; ++ky) {
        const float* h = spectrum_.data() + (static_cast<std::size_t>(ky) * LANES * bins_ + k) * 2 * LANES;
        const std::size_t h_step = static_cast<std::size_t>(bins_) * 2 * LANES;  // next input channel
        for (int r = 0; r < rows; ++r) {
          const int src = a + r + ky - pad_top_;
          // Rows above or below the input contribute nothing, matching the direct form's zero
          // padding along the height.
          if (src < 0 || src >= height) continue;
          const float* x = s.spectra.data() + static_cast<std::size_t>(src) * spectrum_values + k * 2 * LANES;
          __m256 accr = acc[r][0], acci = acc[r][1];
          for (int c = 0; c < LANES; ++c) {
            const __m256 hr = _mm256_loadu_ps(h + c * h_step), hi = _mm256_loadu_ps(h + c * h_step + LANES);
            const __m256 xr = _mm256_broadcast_ss(x + c), xi = _mm256_broadcast_ss(x + LANES + c);
            // Complex multiply-add for all 8 output lanes at once: the real part gains xr*hr -
            // xi*hi and the imaginary part gains xr*hi + xi*hr, with the input channel's value
            // broadcast to every lane.
            accr = _mm256_fnmadd_ps(xi, hi, _mm256_fmadd_ps(xr, hr, accr));
            acci = _mm256_fmadd_ps(xi, hr, _mm256_fmadd_ps(xr, hi, acci));
          }
          acc[r][0] = accr;
          acc[r][1] = acci;
        }
      }
      // Z_k = Y_a + i Y_b; Z_(n-k) = conj Y_a + i conj Y_b.
      const __m256 yar = acc[0][0], yai = acc[0][1], ybr = acc[1][0], ybi = acc[1][1];
      // The packed spectrum goes straight to bit-reversed positions so the inverse butterflies can
      // run in place.
      const int at = bit_reverse_[static_cast<std::size_t>(k)] * LANES;
      _mm256_storeu_ps(re + at, _mm256_sub_ps(yar, ybi));
      _mm256_storeu_ps(im + at, _mm256_add_ps(yai, ybr));
      // k = 0 and k = n/2 are their own mirrors; every other stored bin also fills n - k, so all n
      // positions are written before the inverse.
      if (k > 0 && k < n_ - k) {
        const int mirror = bit_reverse_[static_cast<std::size_t>(n_ - k)] * LANES;
        _mm256_storeu_ps(re + mirror, _mm256_add_ps(yar, ybi));
        _mm256_storeu_ps(im + mirror, _mm256_sub_ps(ybr, yai));
      }
    }
    // After the inverse, the real part is output row a and the imaginary part is row a + 1,
    // already scaled by 1/n; only the first width_ positions are outputs.
    butterflies(re, im, n_, twiddle_re_.data(), twiddle_im_.data(), -1.0f);
    const __m256 zero = _mm256_setzero_ps();
    for (int f = 0; f < width_; ++f) {
      _mm256_storeu_ps(out + a * out_stride + f * LANES,
                       _mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(re + f * LANES), bias), zero));
      if (rows == 2)
        _mm256_storeu_ps(out + (a + 1) * out_stride + f * LANES,
                         _mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(im + f * LANES), bias), zero));
    }
  }
}

// Checks both AVX2 and FMA at run time, because the kernels use fused multiply-adds as well as
// 256-bit vectors.
bool fft_row_conv_available() {
  return cpu_has_avx2_fma();
}

#else

// Without vector kernels the transform cannot run, and fft_row_conv_available() reports false to
// callers that check it first.
void FftRowConv::run(const float*, std::ptrdiff_t, float*, std::ptrdiff_t, int) const {
  throw std::logic_error("FftRowConv needs AVX2");
}

bool fft_row_conv_available() { return false; }

#endif

}  // namespace morvelin::basic_pitch
