#include "core/dsp/fbank.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/dsp/fft.h"

namespace morvelin {

namespace {

// The mel scale in float32, as the reference tables are computed: the
// narrow low triangles catch FFT bins with weights of a few thousandths,
// whose value hangs on float rounding of (mel - left) / (center - left).
float mel_f(float freq) { return 1127.0f * std::log(1.0f + freq / 700.0f); }

double mel(double freq) { return 1127.0 * std::log(1.0 + freq / 700.0); }

}  // namespace

KaldiFbank::KaldiFbank(const FbankOptions& options) : options_(options) {
  const double sr = options.sample_frequency;
  if (!(sr > 0.0)) throw std::invalid_argument("fbank: sample frequency must be positive");
  // Kaldi truncates the millisecond products to whole samples.
  frame_length_ = static_cast<std::size_t>(sr * options.frame_length_ms * 0.001);
  frame_shift_ = static_cast<std::size_t>(sr * options.frame_shift_ms * 0.001);
  if (frame_length_ < 2) throw std::invalid_argument("fbank: frame shorter than two samples");
  if (frame_shift_ == 0) throw std::invalid_argument("fbank: frame shift must be positive");
  if (options.num_mel_bins <= 3) throw std::invalid_argument("fbank: needs more than 3 mel bins");
  if (options.preemphasis < 0.0 || options.preemphasis > 1.0)
    throw std::invalid_argument("fbank: pre-emphasis must lie in [0, 1]");
  fft_size_ = next_power_of_two(frame_length_);
  window_ = hann_symmetric(frame_length_);
  fft_ = shared_real_fft(fft_size_);

  const double nyquist = 0.5 * sr;
  const double low = options.low_freq;
  const double high = options.high_freq <= 0.0 ? options.high_freq + nyquist : options.high_freq;
  if (!(low >= 0.0 && low < nyquist && high > 0.0 && high <= nyquist && low < high))
    throw std::invalid_argument("fbank: mel range must lie inside (0, Nyquist]");

  // Triangles evenly spaced in mel between low and high, each spanning two
  // spacings. The FFT bin at the Nyquist frequency gets no weight (Kaldi's
  // filters cover fft_size/2 bins).
  const int bins = options.num_mel_bins;
  const float mel_low = static_cast<float>(mel(low));
  const float delta = static_cast<float>((mel(high) - mel(low)) / (bins + 1));
  const float bin_width = static_cast<float>(sr / static_cast<double>(fft_size_));
  const std::size_t fft_bins = fft_size_ / 2;
  std::vector<float> fft_mel(fft_bins);
  for (std::size_t k = 0; k < fft_bins; ++k) fft_mel[k] = mel_f(bin_width * static_cast<float>(k));

  filters_.resize(static_cast<std::size_t>(bins));
  for (int b = 0; b < bins; ++b) {
    const float left = mel_low + static_cast<float>(b) * delta;
    const float center = mel_low + static_cast<float>(b + 1) * delta;
    const float right = mel_low + static_cast<float>(b + 2) * delta;
    Filter& filter = filters_[static_cast<std::size_t>(b)];
    bool started = false;
    for (std::size_t k = 0; k < fft_bins; ++k) {
      const float up = (fft_mel[k] - left) / (center - left);
      const float down = (right - fft_mel[k]) / (right - center);
      const float weight = std::max(0.0f, std::min(up, down));
      if (weight > 0.0f) {
        if (!started) filter.first = k;
        // Zero weights inside a triangle cannot occur (the slopes are
        // monotonic), so the span stays contiguous.
        filter.weights.resize(k - filter.first + 1, 0.0);
        filter.weights[k - filter.first] = weight;
        started = true;
      }
    }
  }
}

KaldiFbank::~KaldiFbank() = default;

std::size_t KaldiFbank::num_frames(std::size_t samples) const {
  if (samples < frame_length_) return 0;
  return 1 + (samples - frame_length_) / frame_shift_;
}

std::vector<float> KaldiFbank::compute(const float* samples, std::size_t count) const {
  std::vector<float> out(num_frames(count) * num_bins());
  compute(samples, count, out.data());
  return out;
}

void KaldiFbank::compute(const float* samples, std::size_t count, float* out) const {
  const std::size_t frames = num_frames(count);
  const std::size_t n = frame_length_;
  const double pre = options_.preemphasis;
  std::vector<double> frame(fft_size_, 0.0);  // zero tail stays zero
  std::vector<Complex> spectrum(fft_->bins());
  std::vector<double> power(fft_->bins());

  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = samples + f * frame_shift_;
    for (std::size_t i = 0; i < n; ++i) frame[i] = x[i];
    if (options_.remove_dc_offset) {
      double mean = 0.0;
      for (std::size_t i = 0; i < n; ++i) mean += frame[i];
      mean /= static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) frame[i] -= mean;
    }
    // Pre-emphasis from the back so every sample sees its unmodified left
    // neighbour; the first sample uses itself as its neighbour.
    for (std::size_t i = n - 1; i > 0; --i) frame[i] -= pre * frame[i - 1];
    frame[0] -= pre * frame[0];
    for (std::size_t i = 0; i < n; ++i) frame[i] *= window_[i];

    fft_->forward(frame.data(), spectrum.data());
    for (std::size_t k = 0; k < spectrum.size(); ++k) power[k] = std::norm(spectrum[k]);

    float* row = out + f * filters_.size();
    for (std::size_t b = 0; b < filters_.size(); ++b) {
      const Filter& filter = filters_[b];
      double energy = 0.0;
      for (std::size_t j = 0; j < filter.weights.size(); ++j) energy += filter.weights[j] * power[filter.first + j];
      // Floor, then the log of the float energy, as Kaldi and torchaudio take it.
      row[b] = std::log(static_cast<float>(std::max(energy, FBANK_ENERGY_FLOOR)));
    }
  }
}

}  // namespace morvelin
