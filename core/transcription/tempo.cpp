/*
 * Estimates a beat grid (a tempo, the first beat's offset in seconds and a confidence) from audio.
 * onset_envelope turns the channel mean into a curve of per-hop rises in log energy, and
 * autocorrelation measures how that curve repeats. grid_from_envelope picks the lag whose first
 * multiples repeat most strongly, weighted toward 120 BPM, then folds the curve over that lag to
 * place the beat. estimate_grid chains the stages, and no call keeps state.
 */
#include "core/transcription/tempo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/dsp/fft.h"
#include "core/base/numeric.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

// Envelope frames per second used for every conversion between frames and
// seconds or BPM (the true rate, rate / hop, is slightly higher).
constexpr double ENVELOPE_RATE = 200.0;
// Four seconds of envelope; a shorter one yields the default Grid.
constexpr std::size_t MIN_ENVELOPE_FRAMES = static_cast<std::size_t>(ENVELOPE_RATE * 4);
constexpr double PREFERRED_BPM = 120.0;
// A tempo one octave from 120 BPM (60 or 240) keeps exp(-0.5 * (1 / 1.1)^2), about 0.66, of its
// periodicity.
constexpr double PREFERENCE_WIDTH_OCTAVES = 1.1;

// A lag of 100 frames is 60 * 200 / 100 = 120 BPM.
double bpm_of_lag(std::size_t lag) { return 60.0 * ENVELOPE_RATE / static_cast<double>(lag); }

// Mean of the acf peaks (max over +-2 lags) at the first four multiples of a lag.
double periodicity(const std::vector<double>& acf, std::size_t lag) {
  const std::size_t n = acf.size();
  double sum = 0.0;
  int count = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    const std::size_t centre = k * lag;
    // Stops at the first multiple whose +2 neighbour falls outside the acf: with lag 100 and 350
    // values, only the peaks near 100, 200 and 300 count.
    if (centre + 2 >= n) break;
    double peak = acf[centre - 2];
    for (std::size_t i = centre - 1; i <= centre + 2; ++i) peak = std::max(peak, acf[i]);
    sum += peak;
    ++count;
  }
  // -1 when not even the first multiple fits, so such a lag scores below any lag of positive
  // periodicity.
  return count == 0 ? -1.0 : sum / count;
}

}  // namespace

// Rounds to the nearest 1/division of a beat counted from the offset, ties to even: with a 0.5 s
// beat and division 4 the step is 0.125 s, so with offset 0.1, t = 0.33 gives 0.23 / 0.125 = 1.84,
// rounded to 2, so 0.35.
double Grid::snap(double t, int division) const {
  const double step = beat_duration() / static_cast<double>(division);
  return offset_ + round_half_even((t - offset_) / step) * step;
}

std::vector<double> onset_envelope(const ChannelMajor& audio, double sample_rate) {
  const MonoReader mono(audio);  // the channel mean, read hop by hop
  // int(rate / 200), at least 1 (also for a rate that is not positive).
  const auto hop = static_cast<std::size_t>(std::max(1.0, std::trunc(sample_rate / ENVELOPE_RATE)));
  // Trailing samples short of a whole hop are dropped; under two frames there is no difference to
  // take.
  const std::size_t frames = mono.size() / hop;
  if (frames < 2) return {};
  std::vector<double> log_energy(frames);
  std::vector<double> block(hop);
  for (std::size_t i = 0; i < frames; ++i) {
    mono.read(static_cast<std::ptrdiff_t>(i * hop), hop, block.data());
    double sum = 0.0;
    for (double v : block) sum += v * v;
    // Log of the block's RMS; the 1e-12 keeps silence finite.
    log_energy[i] = std::log(std::sqrt(sum / static_cast<double>(hop) + 1e-12));
  }
  std::vector<double> envelope(frames, 0.0);
  // Only rises count: frame i holds its increase over frame i-1 or 0, and frame 0 stays 0.
  for (std::size_t i = 1; i < frames; ++i) envelope[i] = std::max(0.0, log_energy[i] - log_energy[i - 1]);
  return envelope;
}

namespace detail {

std::vector<double> autocorrelation(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  // Padding to at least twice the length keeps the FFT's circular correlation from wrapping, so
  // lags 0..n-1 are linear ones.
  const std::size_t size = next_power_of_two(2 * n);
  const auto fft = shared_real_fft(size);
  std::vector<double> padded(size, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  std::vector<Complex> spectrum = fft->forward(padded);
  // The power spectrum transforms back to the autocorrelation; its scale does not matter here,
  // since grid_from_envelope divides by lag 0.
  for (Complex& c : spectrum) c = Complex(std::norm(c), 0.0);
  std::vector<double> acf = fft->inverse(spectrum);
  acf.resize(n);
  return acf;
}

Grid grid_from_envelope(const std::vector<double>& envelope) {
  const std::size_t n = envelope.size();
  if (n < MIN_ENVELOPE_FRAMES) return Grid();
  double mean = 0.0;
  for (double v : envelope) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> e(n);
  // Without the mean, a constant level would lift every lag's correlation alike.
  for (std::size_t i = 0; i < n; ++i) e[i] = envelope[i] - mean;

  std::vector<double> acf = autocorrelation(e);
  // An envelope whose values are all equal leaves nothing at lag 0, and a NaN fails the test too:
  // both give the default Grid.
  if (!(acf[0] > 0.0)) return Grid();
  const double acf0 = acf[0];
  for (double& v : acf) v /= acf0;

  const auto lo = static_cast<std::size_t>(ENVELOPE_RATE * 60.0 / MAX_BPM);
  // Lags cover MIN_BPM..MAX_BPM, capped at n - 1; lo..hi-1 are searched, and an empty range gives
  // the default Grid.
  const std::size_t hi = std::min(static_cast<std::size_t>(ENVELOPE_RATE * 60.0 / MIN_BPM), n - 1);
  if (hi <= lo) return Grid();

  std::size_t best_lag = lo;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t lag = lo; lag < hi; ++lag) {
    const double octaves = std::log2(bpm_of_lag(lag) / PREFERRED_BPM) / PREFERENCE_WIDTH_OCTAVES;
    const double score = periodicity(acf, lag) * std::exp(-0.5 * octaves * octaves);
    if (score > best_score) {  // strict: the smallest lag wins ties
      best_score = score;
      best_lag = lag;
    }
  }
  // The normalised correlation at the chosen lag, held to [0, 1], is the confidence.
  const double confidence = std::clamp(acf[best_lag], 0.0, 1.0);

  // Fold the envelope over whole periods; the phase is the strongest slot.
  std::vector<double> folded(best_lag, 0.0);
  for (std::size_t i = 0; i + best_lag < n; i += best_lag) {
    for (std::size_t j = 0; j < best_lag; ++j) folded[j] += e[i + j];
  }
  // The first slot wins ties; with best_lag 100, a peak in slot 37 puts the first beat at 37 / 200
  // = 0.185 s.
  const auto phase = static_cast<std::size_t>(std::max_element(folded.begin(), folded.end()) - folded.begin());
  return Grid(bpm_of_lag(best_lag), static_cast<double>(phase) / ENVELOPE_RATE, confidence);
}

}  // namespace detail

Grid estimate_grid(const ChannelMajor& audio, double sample_rate) {
  return detail::grid_from_envelope(onset_envelope(audio, sample_rate));
}

}  // namespace morvelin
