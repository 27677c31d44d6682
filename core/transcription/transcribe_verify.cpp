#include "core/transcription/transcribe_verify.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/dsp/fft.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

constexpr double NORMALISE_FLOOR = 1e-12;  // W columns are divided by sum + 1e-12
constexpr double DIVISION_FLOOR = 1e-10;   // the KL update's guards
constexpr double H_START = 0.1;

// Template values below this are treated as zero. A dropped value w adds at
// most w x V / 1e-10 to a numerator; over a whole frame of a full-scale
// signal (sum of V below 4097 x 4096) that is under 2e-13 per iteration,
// against numerators near the column sum (about 1) wherever an activation
// matters, and WH moves far less than its 1e-10 guard: over 60 iterations
// the activations agree with the dense update to about 1e-11 relative. The
// Gaussians (sigma 1.5 bins) fall below it about 17 bins from each harmonic.
constexpr double NEGLIGIBLE_WEIGHT = 1e-30;

// A template restricted to runs of bins where it is not negligible.
struct SparseColumn {
  struct Run {
    std::size_t first_bin;
    std::vector<double> weights;
  };
  std::vector<Run> runs;
  double column_sum = 0.0;  // sum over all bins, as W^T 1 of the dense update
};

SparseColumn sparse_column(int pitch, std::size_t n_bins, double sample_rate) {
  std::vector<double> column = detail::harmonic_template(pitch, n_bins, sample_rate);
  double sum = 0.0;
  for (double v : column) sum += v;
  SparseColumn sparse;
  for (double& v : column) {
    v /= sum + NORMALISE_FLOOR;
    sparse.column_sum += v;
  }
  for (std::size_t k = 0; k < n_bins;) {
    if (!(column[k] >= NEGLIGIBLE_WEIGHT)) {
      ++k;
      continue;
    }
    SparseColumn::Run run{k, {}};
    while (k < n_bins && column[k] >= NEGLIGIBLE_WEIGHT) run.weights.push_back(column[k++]);
    sparse.runs.push_back(std::move(run));
  }
  return sparse;
}

// Magnitudes of one non-centred Hann-windowed frame starting at `first`,
// zero beyond the end of the signal.
class FrameAnalyser {
 public:
  FrameAnalyser(const MonoReader& mono, std::size_t n_fft)
      : window_samples_(mono, n_fft), n_fft_(n_fft), fft_(shared_real_fft(n_fft)), window_(hann_symmetric(n_fft)),
        frame_(n_fft), spectrum_(fft_->bins()) {}

  // Bins 0 .. bins-1 only: the NMF never looks above its highest template bin.
  void magnitudes(std::size_t first, double* out, std::size_t bins) {
    const double* samples = window_samples_.at(static_cast<std::ptrdiff_t>(first));
    for (std::size_t i = 0; i < n_fft_; ++i) frame_[i] = samples[i] * window_[i];
    fft_->forward(frame_.data(), spectrum_.data());
    for (std::size_t k = 0; k < bins; ++k) out[k] = std::sqrt(std::norm(spectrum_[k]));
  }

 private:
  SlidingWindow window_samples_;
  std::size_t n_fft_;
  std::shared_ptr<const RealFft> fft_;
  std::vector<double> window_;
  std::vector<double> frame_;
  std::vector<Complex> spectrum_;
};

}  // namespace

namespace detail {

std::size_t stft_frame_count(std::size_t length, std::size_t n_fft, std::size_t hop) {
  const std::size_t padded = std::max(length, n_fft);
  return 1 + (padded - n_fft) / hop;
}

Spectrogram stft_mag(const MonoReader& mono, std::size_t n_fft, std::size_t hop) {
  Spectrogram s;
  s.bins = n_fft / 2 + 1;
  s.frames = stft_frame_count(mono.size(), n_fft, hop);
  s.values.assign(s.bins * s.frames, 0.0);
  FrameAnalyser analyser(mono, n_fft);
  std::vector<double> column(s.bins);
  for (std::size_t f = 0; f < s.frames; ++f) {
    analyser.magnitudes(f * hop, column.data(), s.bins);
    for (std::size_t k = 0; k < s.bins; ++k) s.values[k * s.frames + f] = column[k];
  }
  return s;
}

std::vector<double> harmonic_template(int pitch, std::size_t n_bins, double sample_rate, int n_harmonics,
                                      double width) {
  std::vector<double> t(n_bins, 0.0);
  const double f0 = pitch_frequency(pitch);
  const double spacing = sample_rate / static_cast<double>(VERIFY_N_FFT);
  const double sigma = width * spacing;
  for (int h = 1; h <= n_harmonics; ++h) {
    const double fh = h * f0;
    if (fh >= sample_rate / 2.0) break;
    const double weight = 1.0 / h;
    for (std::size_t k = 0; k < n_bins; ++k) {
      const double z = (static_cast<double>(k) * spacing - fh) / sigma;
      t[k] += weight * std::exp(-0.5 * z * z);
    }
  }
  double sum = 0.0;
  for (double v : t) sum += v;
  if (sum > 0.0) {
    for (double& v : t) v /= sum;
  }
  return t;
}

Span note_span(const Note& note, double sample_rate, std::size_t frames) {
  const double frames_per_second = sample_rate / static_cast<double>(VERIFY_HOP);
  const double last = static_cast<double>(frames);
  // Written so that a NaN time lands on the low bound instead of in a cast.
  const auto clamp = [](double x, double lo, double hi) { return x >= lo ? std::min(x, hi) : lo; };
  const double a = clamp(std::floor(note.start() * frames_per_second), 0.0, last - 1.0);
  const double b = clamp(std::ceil(note.end() * frames_per_second), 1.0, last);
  return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

Activations solve_activations(const Notes& notes, const MonoReader& mono, double sample_rate,
                              int n_iter) {
  const std::size_t frames = stft_frame_count(mono.size());
  const std::size_t bins = VERIFY_N_FFT / 2 + 1;

  std::map<int, std::size_t> row_of_pitch;
  for (const Note& n : notes) row_of_pitch.emplace(n.pitch(), 0);
  std::vector<SparseColumn> columns;
  for (auto& [pitch, row] : row_of_pitch) {
    row = columns.size();
    columns.push_back(sparse_column(pitch, bins, sample_rate));
  }
  const std::size_t rows = columns.size();
  std::size_t bins_used = 0;
  for (const SparseColumn& c : columns) {
    if (!c.runs.empty()) bins_used = std::max(bins_used, c.runs.back().first_bin + c.runs.back().weights.size());
  }

  Activations result;
  result.spans.reserve(notes.size());
  std::vector<std::vector<char>> mask(rows, std::vector<char>(frames, 0));
  for (const Note& n : notes) {
    const Span span = note_span(n, sample_rate, frames);
    result.spans.push_back(span);
    for (std::size_t f = span.a; f < span.b; ++f) mask[row_of_pitch[n.pitch()]][f] = 1;
  }

  // Columns of H are independent: W is fixed and every frame's update reads
  // only its own V and H columns. So each frame runs all its iterations on
  // the rows its mask allows, over the bins those rows' templates reach, and
  // frames without any note are never analysed.
  std::vector<std::vector<double>> h(rows, std::vector<double>(frames, 0.0));
  FrameAnalyser analyser(mono, VERIFY_N_FFT);
  std::vector<double> v(bins), wh(bins, 0.0), ratio(bins, 0.0);
  std::vector<std::size_t> active;
  std::vector<double> numerators;
  struct BinRange {
    std::size_t first, last;
    bool operator<(const BinRange& o) const { return first < o.first || (first == o.first && last < o.last); }
  };
  std::vector<BinRange> reach;
  for (std::size_t f = 0; f < frames; ++f) {
    active.clear();
    for (std::size_t j = 0; j < rows; ++j) {
      if (mask[j][f]) active.push_back(j);
    }
    if (active.empty()) continue;
    analyser.magnitudes(f * VERIFY_HOP, v.data(), bins_used);
    numerators.assign(active.size(), 0.0);
    for (std::size_t j : active) h[j][f] = H_START;
    // The bins the active templates reach, as merged ranges.
    reach.clear();
    for (std::size_t j : active)
      for (const auto& run : columns[j].runs) reach.push_back({run.first_bin, run.first_bin + run.weights.size()});
    std::sort(reach.begin(), reach.end());
    std::size_t merged = 0;
    for (const BinRange& r : reach) {
      if (merged > 0 && r.first <= reach[merged - 1].last) {
        reach[merged - 1].last = std::max(reach[merged - 1].last, r.last);
      } else {
        reach[merged++] = r;
      }
    }
    reach.resize(merged);

    for (int iter = 0; iter < n_iter; ++iter) {
      for (std::size_t j : active) {
        const double hj = h[j][f];
        for (const auto& run : columns[j].runs) {
          double* out = wh.data() + run.first_bin;
          for (std::size_t i = 0; i < run.weights.size(); ++i) out[i] += run.weights[i] * hj;
        }
      }
      // V / (WH + eps) once per bin; WH is cleared for the next pass.
      for (const BinRange& r : reach) {
        for (std::size_t k = r.first; k < r.last; ++k) {
          ratio[k] = v[k] / (wh[k] + DIVISION_FLOOR);
          wh[k] = 0.0;
        }
      }
      for (std::size_t a = 0; a < active.size(); ++a) {
        // Four partial sums break the dependency chain of one long sum.
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        for (const auto& run : columns[active[a]].runs) {
          const double* r = ratio.data() + run.first_bin;
          const double* w = run.weights.data();
          const std::size_t n = run.weights.size();
          std::size_t i = 0;
          for (; i + 4 <= n; i += 4) {
            sum[0] += w[i] * r[i];
            sum[1] += w[i + 1] * r[i + 1];
            sum[2] += w[i + 2] * r[i + 2];
            sum[3] += w[i + 3] * r[i + 3];
          }
          for (; i < n; ++i) sum[0] += w[i] * r[i];
        }
        numerators[a] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
      }
      for (std::size_t a = 0; a < active.size(); ++a) {
        const std::size_t j = active[a];
        h[j][f] = h[j][f] * numerators[a] / (columns[j].column_sum + DIVISION_FLOOR);
      }
    }
  }

  result.strengths.reserve(notes.size());
  result.rows.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Span span = result.spans[i];
    const std::vector<double>& row = h[row_of_pitch[notes[i].pitch()]];
    std::vector<double> values;
    if (span.b > span.a) values.assign(row.begin() + static_cast<std::ptrdiff_t>(span.a), row.begin() + static_cast<std::ptrdiff_t>(span.b));
    double sum = 0.0;
    for (double x : values) sum += x;
    result.strengths.push_back(values.empty() ? 0.0 : sum / static_cast<double>(values.size()));
    result.rows.push_back(std::move(values));
  }
  return result;
}

Notes finish_verification(const Notes& notes, const Activations& activations, double sample_rate,
                          const VerifySettings& settings) {
  double peak = 0.0;
  for (double s : activations.strengths) peak = std::max(peak, s);
  if (!(peak > 0.0)) return notes;

  const double seconds_per_frame = static_cast<double>(VERIFY_HOP) / sample_rate;
  // With centred frames, frame f stands for f hops plus half a window.
  const double frame_time_offset = settings.centred ? 0.5 * static_cast<double>(VERIFY_N_FFT) / sample_rate : 0.0;
  Notes kept;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const double strength = activations.strengths[i];
    const bool stays = i < settings.never_drop.size() && settings.never_drop[i] != 0;
    if (strength < settings.keep_ratio * peak && !stays) continue;
    Note note = notes[i];
    const std::vector<double>& row = activations.rows[i];
    if (settings.refine_onset && row.size() > 2) {
      const double top = *std::max_element(row.begin(), row.end());
      if (top > 0.0) {
        std::size_t first = 0;
        while (row[first] < 0.5 * top) ++first;
        const std::size_t frame = activations.spans[i].a + first;
        const double t = static_cast<double>(frame) * seconds_per_frame + frame_time_offset;
        // A note already sounding in the first frame may have begun anywhere
        // before its centre.
        const bool before_first_centre = settings.centred && frame == 0 && note.start() < t;
        // A frame read from its first sample on holds the note's sound from
        // the onset on: a later rise is what follows (the next note read
        // ahead, a dip in this one), not where it began.
        const bool later_than_read = !settings.centred && t > note.start();
        if (!before_first_centre && !later_than_read && std::fabs(t - note.start()) < settings.max_onset_shift) {
          note = note.with_times(t, std::max(t + 0.03, note.end()));
        }
      }
    }
    const double velocity = std::clamp(30.0 + 97.0 * std::pow(strength / peak, 0.4), 1.0, 127.0);
    kept.push_back(note.with_velocity(static_cast<int>(velocity)));
  }
  return sorted_notes(kept);
}

}  // namespace detail

Notes verify_with_audio(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                        const VerifySettings& settings) {
  if (notes.empty()) return {};
  // The channel mean is read frame by frame rather than built whole.
  if (detail::stft_frame_count(audio.frames) < 2) return notes;
  if (!settings.centred) {
    const detail::Activations activations = detail::solve_activations(notes, audio, sample_rate, settings.n_iter);
    return detail::finish_verification(notes, activations, sample_rate, settings);
  }
  // The spans of notes half a window earlier are the frames centred inside
  // the notes themselves.
  const double half_window = 0.5 * static_cast<double>(detail::VERIFY_N_FFT) / sample_rate;
  Notes earlier;
  earlier.reserve(notes.size());
  for (const Note& n : notes) earlier.push_back(n.with_times(n.start() - half_window, n.end() - half_window));
  const detail::Activations activations = detail::solve_activations(earlier, audio, sample_rate, settings.n_iter);
  return detail::finish_verification(notes, activations, sample_rate, settings);
}

}  // namespace morvelin
