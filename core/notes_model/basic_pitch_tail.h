// The note network from its constant-Q magnitudes on, computed by our own
// code: the normalised log (dB scaled to [0, 1] per window), the batch
// normalisation, the harmonic stack (frames x 264 bins x 8 harmonics) and
// the six small convolutions of the contour, note and onset branches.
//
// ONNX Runtime spends most of a window's time there — on output channels it
// pads from 1 to 8, and on element-wise steps over broadcast constants — so
// the runtime runs the network only up to the magnitudes and we do the rest:
// direct convolutions in channels-last layout, vectorised over output
// channels (or over input channels where there is one output channel).
// Results differ from the runtime's only in the order of the sums (float
// rounding, ~1e-6 after the sigmoids).
//
// The tail is recognised in the model's graph by its operators, constants,
// weight shapes, strides and paddings; a model built another way is not
// matched and is run whole by the runtime instead.
// Thread-safety: a NetworkTail is immutable once built; run() may be called
// from any number of threads at once (each keeps its own scratch planes).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvelin {
struct OnnxGraph;
}

namespace morvelin::basic_pitch {

class FftRowConv;

// out[y][x][o] = bias[o] + sum over ky, kx, c of
//   in[y + ky - pad_top][x * stride_x + kx - pad_left][c] * w[o][c][ky][kx]
// (zero outside the input), stored channels-last with weights repacked as
// [ky][kx][c][o].
struct ConvWeights {
  int out_channels = 0, in_channels = 0;
  int kernel_h = 0, kernel_w = 0;
  int stride_x = 1;
  int pad_top = 0, pad_left = 0;
  std::vector<float> packed;  // [kernel_h][kernel_w][in_channels][out_channels]
  std::vector<float> bias;    // out_channels values, or empty

  // From an ONNX weight [out][in][kh][kw], input channels [first, first + count).
  static ConvWeights from_onnx(const std::vector<float>& w, int out, int in, int kh, int kw, int first_channel,
                               int channel_count, const std::vector<float>& bias, int stride_x, int pad_top,
                               int pad_left);
};

// The steps from the magnitudes to the harmonic stack.
struct HarmonicStacking {
  int bins = 0;               // constant-Q bins per frame
  float power_floor = 0.0f;   // added to the squared magnitude before the log
  float log_scale = 0.0f;     // natural log to log10
  float db_scale = 0.0f;      // log10 to dB
  float norm_scale = 0.0f;    // the batch normalisation, as scale and shift
  float norm_shift = 0.0f;
  std::vector<int> shifts;    // per harmonic: bin offset read (negative: a lower octave)
};

class NetworkTail {
 public:
  // The tail found in `graph` above its outputs named `contour`, `note` and
  // `onset`, or nothing. On success `magnitude_tensor` names what it reads:
  // the constant-Q magnitudes, [1, frames, bins].
  static std::optional<NetworkTail> match(const OnnxGraph& graph, const std::string& contour,
                                          const std::string& note, const std::string& onset,
                                          std::string& magnitude_tensor);

  // The magnitudes' bins per frame: the graph does not state it, the
  // runtime's shape inference does (set before run()).
  void set_bins(int bins) { stacking_.bins = bins; }
  int bins() const { return stacking_.bins; }

  // One window: `magnitudes` is frames x bins(); writes frames x 264
  // contour, frames x 88 note and onset activations (row-major, like the
  // network's).
  void run(const float* magnitudes, int frames, float* contour, float* note, float* onset) const;

  // Kernels without vector instructions, for machines without AVX2 and to
  // check the vector ones against.
  void use_plain_kernels(bool plain) { plain_ = plain; }

 private:
  HarmonicStacking stacking_;
  ConvWeights onset_stack_;    // 5x5, 8 -> 32, every third bin
  ConvWeights contour_wide_;   // 3x39, 8 -> 8
  ConvWeights contour_out_;    // 5x5, 8 -> 1
  ConvWeights note_stack_;     // 7x7, 1 -> 32, every third bin
  ConvWeights note_out_;       // 7x3, 32 -> 1
  ConvWeights onset_from_stack_;  // 3x3 over the 32 onset channels -> 1
  ConvWeights onset_from_note_;   // 3x3 over the note activation -> 1
  std::shared_ptr<const FftRowConv> contour_wide_fft_;  // the same as contour_wide_, by FFT along the bins
  bool plain_ = false;
};

// True when this processor runs the vector kernels.
bool head_vector_kernels_available();

}  // namespace morvelin::basic_pitch
