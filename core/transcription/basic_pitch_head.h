// The note network's three output branches, computed by our own kernels.
//
// The network ends in six small convolutions over its harmonic stack (frames
// x 264 frequency bins x 8 harmonics): contour, note and onset branches. ONNX
// Runtime spends most of a window's time there, much of it on output channels
// it pads from 1 to 8, so we run the network up to the harmonic stack and
// these branches ourselves: direct convolutions in channels-last layout,
// vectorised over output channels (or over input channels where there is one
// output channel). Results differ from the runtime's only in the order of the
// sums (float rounding, ~1e-6 after the sigmoids).
//
// The branches are recognised in the model's graph by their operators,
// weight shapes, strides and paddings; a model built another way is not
// matched and is run whole by the runtime instead.
// Thread-safety: an OutputHead is immutable once built; run() may be called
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

class OutputHead {
 public:
  // The branches found in `graph` below its outputs named `contour`, `note`
  // and `onset`, or nothing. On success `stack_tensor` names the harmonic
  // stack they read ([1, frames, 264, 8], channels last).
  static std::optional<OutputHead> match(const OnnxGraph& graph, const std::string& contour,
                                         const std::string& note, const std::string& onset,
                                         std::string& stack_tensor);

  // One window: `stack` is frames x 264 x 8; writes frames x 264 contour,
  // frames x 88 note and onset activations (row-major, like the network's).
  void run(const float* stack, int frames, float* contour, float* note, float* onset) const;

  // Kernels without vector instructions, for machines without AVX2 and to
  // check the vector ones against.
  void use_plain_kernels(bool plain) { plain_ = plain; }

 private:
  ConvWeights onset_stack_;    // 5x5, 8 -> 32, every third bin
  ConvWeights contour_wide_;   // 3x39, 8 -> 8
  ConvWeights contour_out_;    // 5x5, 8 -> 1
  ConvWeights note_stack_;     // 7x7, 1 -> 32, every third bin
  ConvWeights note_out_;       // 7x3, 32 -> 1
  ConvWeights onset_from_stack_;  // 3x3 over the 32 onset channels -> 1
  ConvWeights onset_from_note_;   // 3x3 over the note activation -> 1
  bool plain_ = false;
};

// True when this processor runs the vector kernels.
bool head_vector_kernels_available();

}  // namespace morvelin::basic_pitch
