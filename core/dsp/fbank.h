// Kaldi-compatible log-mel filter-bank, as Kaldi's compute-fbank-feats and
// torchaudio.compliance.kaldi.fbank compute it: whole frames only ("snip
// edges"), DC offset removed per frame, pre-emphasis, a symmetric Hann
// window, zero-padding to a power-of-two FFT, power spectrum, triangular mel
// filters on the HTK mel scale (1127 ln(1 + f/700)), natural log floored at
// float epsilon. No dither and no energy column. These are the features the
// instrument classifier feeds its AST model.
// Thread-safety: a KaldiFbank holds only tables built in its constructor;
// compute() may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace morvelin {

// Options with the classifier's values. Kaldi's own defaults differ in
// num_mel_bins (23) and window (povey); the others are Kaldi's.
struct FbankOptions {
  double sample_frequency = 16000.0;
  double frame_length_ms = 25.0;
  double frame_shift_ms = 10.0;
  int num_mel_bins = 128;
  double low_freq = 20.0;
  double high_freq = 0.0;  // <= 0: that far below the Nyquist frequency
  double preemphasis = 0.97;
  bool remove_dc_offset = true;
};

// The floor under every mel energy before the log (float epsilon, as Kaldi).
constexpr double FBANK_ENERGY_FLOOR = 1.1920928955078125e-07;

class RealFft;

class KaldiFbank {
 public:
  // Throws std::invalid_argument for options Kaldi rejects.
  explicit KaldiFbank(const FbankOptions& options = {});
  ~KaldiFbank();
  KaldiFbank(const KaldiFbank&) = delete;
  KaldiFbank& operator=(const KaldiFbank&) = delete;

  std::size_t frame_length() const { return frame_length_; }  // samples (400 at 16 kHz)
  std::size_t frame_shift() const { return frame_shift_; }    // samples (160)
  std::size_t fft_size() const { return fft_size_; }          // 512
  std::size_t num_bins() const { return filters_.size(); }

  // Frames that fit whole into `samples`: 0 when shorter than one frame.
  std::size_t num_frames(std::size_t samples) const;

  // num_frames(count) rows of num_bins() log energies, row-major.
  std::vector<float> compute(const float* samples, std::size_t count) const;
  // The same into out[0 .. num_frames(count) * num_bins()).
  void compute(const float* samples, std::size_t count, float* out) const;

  // One mel filter: weights of FFT bins first .. first + weights.size() - 1.
  struct Filter {
    std::size_t first = 0;
    std::vector<double> weights;
  };
  const std::vector<Filter>& filters() const { return filters_; }

 private:
  FbankOptions options_;
  std::size_t frame_length_ = 0;
  std::size_t frame_shift_ = 0;
  std::size_t fft_size_ = 0;
  std::vector<double> window_;
  std::vector<Filter> filters_;
  std::shared_ptr<const RealFft> fft_;
};

}  // namespace morvelin
