#include "core/midi/tempo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/dsp/fft.h"
#include "core/base/numeric.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

// Envelope frames per second the hop aims at; the hop is a whole number of
// samples, so the true rate is rate / hop (44100 / 220 = 200.45 at 44.1 kHz),
// and every conversion between frames and seconds or BPM uses the true rate.
constexpr double ENVELOPE_RATE = 200.0;
constexpr std::size_t MIN_ENVELOPE_FRAMES = static_cast<std::size_t>(ENVELOPE_RATE * 4);
constexpr double PREFERRED_BPM = 120.0;
constexpr double PREFERENCE_WIDTH_OCTAVES = 1.1;
// Half-width, in frames, of the search for an acf peak around the expected
// multiple of the period while the period is refined.
constexpr std::ptrdiff_t REFINE_SEARCH = 3;
// Sub-frame phase candidates per envelope frame.
constexpr int PHASE_STEPS_PER_FRAME = 4;

std::size_t envelope_hop(double sample_rate) {
  // int(rate / 200), at least 1 (also for a rate that is not positive).
  return static_cast<std::size_t>(std::max(1.0, std::trunc(sample_rate / ENVELOPE_RATE)));
}

// Mean of the acf peaks (max over +-2 lags) at the first four multiples of a lag.
double periodicity(const std::vector<double>& acf, std::size_t lag) {
  const std::size_t n = acf.size();
  double sum = 0.0;
  int count = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    const std::size_t centre = k * lag;
    if (centre + 2 >= n) break;
    double peak = acf[centre - 2];
    for (std::size_t i = centre - 1; i <= centre + 2; ++i) peak = std::max(peak, acf[i]);
    sum += peak;
    ++count;
  }
  return count == 0 ? -1.0 : sum / count;
}

// Position of the acf maximum near `centre`, between lags by a parabola
// through the maximum and its neighbours.
double peak_near(const std::vector<double>& acf, double centre) {
  const auto n = static_cast<std::ptrdiff_t>(acf.size());
  const auto c = static_cast<std::ptrdiff_t>(std::llround(centre));
  std::ptrdiff_t best = std::max<std::ptrdiff_t>(1, c - REFINE_SEARCH);
  for (std::ptrdiff_t i = best; i <= std::min(n - 2, c + REFINE_SEARCH); ++i)
    if (acf[static_cast<std::size_t>(i)] > acf[static_cast<std::size_t>(best)]) best = i;
  const double left = acf[static_cast<std::size_t>(best - 1)];
  const double mid = acf[static_cast<std::size_t>(best)];
  const double right = acf[static_cast<std::size_t>(best + 1)];
  const double curvature = left - 2.0 * mid + right;
  double shift = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
  shift = std::clamp(shift, -0.5, 0.5);
  return static_cast<double>(best) + shift;
}

// The period between whole lags: the acf peaks at 1, 2, 4, ... times the
// period are found in turn, each one predicted by the last estimate, and the
// farthest one (the acf keeps at least half the envelope) fixes the period
// to a small fraction of a frame.
double refine_period(const std::vector<double>& acf, std::size_t lag) {
  double period = static_cast<double>(lag);
  const double longest = 0.5 * static_cast<double>(acf.size());
  for (double k = 1.0; k * period + REFINE_SEARCH + 1 < longest; k *= 2.0) {
    period = peak_near(acf, k * period) / k;
  }
  return period;
}

// Phase in frames, in [0, period), of the beat: the sub-frame shift of a comb
// of teeth `period` apart that collects the most envelope (read between
// frames linearly); the first candidate wins ties.
double beat_phase(const std::vector<double>& e, double period) {
  const std::size_t n = e.size();
  const auto candidates = static_cast<std::size_t>(std::ceil(period * PHASE_STEPS_PER_FRAME));
  double best_phase = 0.0;
  double best_sum = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < candidates; ++j) {
    const double phase = static_cast<double>(j) / PHASE_STEPS_PER_FRAME;
    double sum = 0.0;
    for (double t = phase; t + 1.0 < static_cast<double>(n); t += period) {
      const auto i = static_cast<std::size_t>(t);
      const double frac = t - static_cast<double>(i);
      sum += (1.0 - frac) * e[i] + frac * e[i + 1];
    }
    if (sum > best_sum) {
      best_sum = sum;
      best_phase = phase;
    }
  }
  return best_phase;
}

}  // namespace

double Grid::snap(double t, int division) const {
  const double step = beat_duration() / static_cast<double>(division);
  return offset_ + round_half_even((t - offset_) / step) * step;
}

std::vector<double> onset_envelope(const ChannelMajor& audio, double sample_rate) {
  const MonoReader mono(audio);  // the channel mean, read hop by hop
  const std::size_t hop = envelope_hop(sample_rate);
  const std::size_t frames = mono.size() / hop;
  if (frames < 2) return {};
  std::vector<double> log_energy(frames);
  std::vector<double> block(hop);
  for (std::size_t i = 0; i < frames; ++i) {
    mono.read(static_cast<std::ptrdiff_t>(i * hop), hop, block.data());
    double sum = 0.0;
    for (double v : block) sum += v * v;
    log_energy[i] = std::log(std::sqrt(sum / static_cast<double>(hop) + 1e-12));
  }
  std::vector<double> envelope(frames, 0.0);
  for (std::size_t i = 1; i < frames; ++i) envelope[i] = std::max(0.0, log_energy[i] - log_energy[i - 1]);
  return envelope;
}

namespace detail {

std::vector<double> autocorrelation(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  const std::size_t size = next_power_of_two(2 * n);
  const auto fft = shared_real_fft(size);
  std::vector<double> padded(size, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  std::vector<Complex> spectrum = fft->forward(padded);
  for (Complex& c : spectrum) c = Complex(std::norm(c), 0.0);
  std::vector<double> acf = fft->inverse(spectrum);
  acf.resize(n);
  return acf;
}

Grid grid_from_envelope(const std::vector<double>& envelope, double frame_rate) {
  const std::size_t n = envelope.size();
  if (n < MIN_ENVELOPE_FRAMES) return Grid();
  double mean = 0.0;
  for (double v : envelope) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = envelope[i] - mean;

  std::vector<double> acf = autocorrelation(e);
  if (!(acf[0] > 0.0)) return Grid();
  const double acf0 = acf[0];
  for (double& v : acf) v /= acf0;

  const auto bpm_of_lag = [frame_rate](double lag) { return 60.0 * frame_rate / lag; };
  const auto lo = static_cast<std::size_t>(frame_rate * 60.0 / MAX_BPM);
  const std::size_t hi = std::min(static_cast<std::size_t>(frame_rate * 60.0 / MIN_BPM), n - 1);
  if (hi <= lo) return Grid();

  std::size_t best_lag = lo;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t lag = lo; lag < hi; ++lag) {
    const double octaves = std::log2(bpm_of_lag(static_cast<double>(lag)) / PREFERRED_BPM) / PREFERENCE_WIDTH_OCTAVES;
    const double score = periodicity(acf, lag) * std::exp(-0.5 * octaves * octaves);
    if (score > best_score) {  // strict: the smallest lag wins ties
      best_score = score;
      best_lag = lag;
    }
  }
  const double confidence = std::clamp(acf[best_lag], 0.0, 1.0);

  // The tempo from the period between whole lags; the first beat from the
  // phase of the comb that fits the envelope best. A frame's rise belongs to
  // an onset somewhere inside that frame: its middle on average.
  // The period stays within a lag of the chosen one and inside the search range.
  const double lag = static_cast<double>(best_lag);
  const double period = std::clamp(refine_period(acf, best_lag), std::max(lag - 1.0, frame_rate * 60.0 / MAX_BPM),
                                   std::min(lag + 1.0, frame_rate * 60.0 / MIN_BPM));
  const double offset = (beat_phase(e, period) + 0.5) / frame_rate;
  return Grid(bpm_of_lag(period), std::fmod(offset, period / frame_rate), confidence);
}

}  // namespace detail

Grid estimate_grid(const ChannelMajor& audio, double sample_rate) {
  return detail::grid_from_envelope(onset_envelope(audio, sample_rate),
                                    sample_rate / static_cast<double>(envelope_hop(sample_rate)));
}

}  // namespace morvelin
