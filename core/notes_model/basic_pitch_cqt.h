// The note network's constant-Q front, computed by our own code: octave by
// octave, the signal is reflect-padded and correlated with the same pair of
// complex-filter halves (one set of bins per octave, hop halving with the
// rate), then low-passed and halved in rate for the next octave; the bins of
// all octaves (lowest octave first) are cropped to the kept range, scaled
// per bin, and turned into magnitudes.
//
// ONNX Runtime pads the one-output-channel low-pass convolutions to eight
// channels and spends about a third of a window's time there; here each
// output sample is one 256-tap dot product.
//
// The front is recognised in the model's graph by its operators and
// constants (operators that only rearrange axes are looked through), and a
// caller checks it once against the runtime on a test window before using it
// (agrees_with()); a model built another way keeps the runtime.
// Thread-safety: immutable once built; run() may be called from any number
// of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvelin {
struct OnnxGraph;
}

namespace morvelin::basic_pitch {

class ConstantQ {
 public:
  // The front that computes `magnitudes` ([1, frames, bins]) from the graph
  // input `input` ([1, samples, 1]) for windows of `samples` samples and
  // `frames` frames, or nothing.
  static std::optional<ConstantQ> match(const OnnxGraph& graph, const std::string& magnitudes,
                                        const std::string& input, int samples, int frames);

  int frames() const { return frames_; }
  int bins() const { return static_cast<int>(scale_.size()); }

  // One window of `samples` samples in, frames() x bins() magnitudes out.
  void run(const float* window, float* magnitudes) const;

  // Largest difference from `reference` relative to its largest value.
  static double relative_difference(const std::vector<float>& ours, const std::vector<float>& reference);

  void use_plain_kernels(bool plain) { plain_ = plain; }

 private:
  struct Octave {
    int hop = 0;  // samples between frames at this octave's rate
  };
  int samples_ = 0, frames_ = 0;
  int taps_ = 0;                  // filter length
  int bins_per_octave_ = 0;
  int reflect_ = 0;               // reflected samples on each side before the filters
  int lowpass_pad_ = 0;           // zeros on each side before the low-pass
  std::vector<float> filters_a_, filters_b_;  // bins_per_octave x taps each (the two halves)
  std::vector<float> bias_a_, bias_b_;
  std::vector<float> lowpass_;    // taps
  std::vector<Octave> octaves_;   // highest first (full rate)
  int first_kept_bin_ = 0;        // of all octaves' bins, lowest octave first
  std::vector<float> scale_;      // per kept bin
  bool plain_ = false;
};

}  // namespace morvelin::basic_pitch
