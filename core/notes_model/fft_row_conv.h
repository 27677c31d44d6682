// Private to core/notes_model/.
// A convolution of 8 channels to 8 channels whose kernel is wide along the
// rows (the contour branch's 3 x 39 one), done by FFT along each row:
// every input row is transformed once, the kernel's taps become one complex
// product per frequency bin, and each output row is one inverse transform.
// That is about a tenth of the multiply-adds of the direct form. Rows are
// transformed two at a time (one as the real part, one as the imaginary
// part) and all 8 channels at once (one AVX2 lane each).
//
// Results differ from the direct sum by float rounding of the transforms
// (~1e-6 relative to the row's largest value).
// Thread-safety: immutable once built; run() may be called from any number
// of threads at once (each keeps its own scratch). Call only when
// fft_row_conv_available().
#pragma once

#include <cstddef>
#include <vector>

namespace morvelin::basic_pitch {

struct ConvWeights;

bool fft_row_conv_available();

class FftRowConv {
 public:
  // Stride 1, 8 input and 8 output channels, a kernel at least 9 wide.
  static bool suits(const ConvWeights& k);

  FftRowConv(const ConvWeights& k, int width);

  // in: `height` rows of width x 8 values (channels last), row y at
  // in + y * in_stride; rows outside [0, height) count as zero, and so do
  // positions outside [0, width). out: the same layout, with the bias added
  // and negative values set to 0.
  void run(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride, int height) const;

 private:
  int width_ = 0, n_ = 0, bins_ = 0, kernel_h_ = 0, pad_top_ = 0;
  std::vector<int> bit_reverse_;
  std::vector<float> twiddle_re_, twiddle_im_;  // exp(-2 pi i j / n), j < n/2
  // Kernel spectrum with the 1/n of the inverse folded in:
  // [ky][c][bin][re x 8 outputs, im x 8 outputs].
  std::vector<float> spectrum_;
  std::vector<float> bias_;
};

}  // namespace morvelin::basic_pitch
