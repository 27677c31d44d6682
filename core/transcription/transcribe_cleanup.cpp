#include "core/transcription/transcribe_cleanup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/dsp/fft.h"
#include "core/base/numeric.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

// Band edges 60 cents either side of a harmonic: 2^(-1/20) and 2^(1/20).
constexpr double BAND_LOWER_FACTOR = 0.9659363289248456;
constexpr double BAND_UPPER_FACTOR = 1.0352649238413776;
constexpr double ENERGY_FLOOR = 1e-12;

// How far `upper` lies above `lower`, in dB, both held above the floor.
double level_ratio_db(double upper, double lower) {
  return 20.0 * std::log10(std::max(upper, ENERGY_FLOOR) / std::max(lower, ENERGY_FLOOR));
}

}  // namespace

namespace detail {

Band band_around(double frequency, double spacing, std::size_t n_bins) {
  const double lo = std::max(0.0, std::floor(frequency * BAND_LOWER_FACTOR / spacing));
  const double hi = std::min(static_cast<double>(n_bins), std::ceil(frequency * BAND_UPPER_FACTOR / spacing) + 1.0);
  return Band{static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi))};
}

std::vector<Band> pitch_bands(int pitch, double sample_rate) {
  const std::size_t n_bins = ATTACK_N_FFT / 2 + 1;
  const double spacing = sample_rate / static_cast<double>(ATTACK_N_FFT);
  const double f0 = pitch_frequency(pitch);
  std::vector<Band> bands;
  for (int h = 1; h <= 2; ++h) {
    const double fh = h * f0;
    if (fh >= sample_rate / 2.0) break;
    const Band band = band_around(fh, spacing, n_bins);
    if (band.hi > band.lo) bands.push_back(band);
  }
  return bands;
}

namespace {

// The envelopes of `pitches` in one pass over the signal. Each bin's
// magnitude is taken once per frame and shared by every band that holds it.
// Every frame, or, with `spans`, only the frames inside them ([first, last)
// each; the others stay 0).
std::map<int, std::vector<double>> compute_band_energy(const MonoReader& mono, double sample_rate,
                                                       const std::vector<int>& pitches,
                                                       const std::vector<FrameSpan>* spans = nullptr) {
  std::map<int, std::vector<double>> envelopes;
  if (pitches.empty()) return envelopes;
  constexpr std::size_t half = ATTACK_N_FFT / 2;
  // Half a window of zeros on both sides centres frame f on sample 256 f:
  // frame f reads samples 256 f - 1024 .. 256 f + 1023, zero outside.
  const std::size_t padded_length = mono.size() + 2 * half;
  const std::size_t frames = 1 + (padded_length - ATTACK_N_FFT) / ATTACK_HOP;

  struct PitchBands {
    std::vector<double>* envelope;
    std::vector<Band> bands;
  };
  std::vector<PitchBands> work;
  std::size_t top_bin = 0;
  for (int p : pitches) {
    auto& envelope = envelopes[p];
    envelope.assign(frames, 0.0);
    work.push_back({&envelope, pitch_bands(p, sample_rate)});
    for (const Band& band : work.back().bands) top_bin = std::max(top_bin, band.hi);
  }

  // Frame by frame: only the per-pitch band sums are kept, never a whole
  // spectrogram.
  const auto fft = shared_real_fft(ATTACK_N_FFT);
  const std::vector<double> window = hann_symmetric(ATTACK_N_FFT);
  SlidingWindow sliding(mono, ATTACK_N_FFT);
  std::vector<double> frame(ATTACK_N_FFT);
  std::vector<Complex> spectrum(fft->bins());
  std::vector<double> magnitude(top_bin);
  std::vector<char> wanted;
  if (spans) {
    wanted.assign(frames, 0);
    for (const FrameSpan& span : *spans)
      for (std::int64_t f = std::max<std::int64_t>(0, span.first);
           f < std::min(static_cast<std::int64_t>(frames), span.second); ++f)
        wanted[static_cast<std::size_t>(f)] = 1;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    if (spans && !wanted[f]) continue;
    const double* samples = sliding.at(static_cast<std::ptrdiff_t>(f * ATTACK_HOP) - static_cast<std::ptrdiff_t>(half));
    for (std::size_t i = 0; i < ATTACK_N_FFT; ++i) frame[i] = samples[i] * window[i];
    fft->forward(frame.data(), spectrum.data());
    for (std::size_t k = 0; k < top_bin; ++k) magnitude[k] = std::sqrt(std::norm(spectrum[k]));
    for (const PitchBands& pb : work) {
      double sum = 0.0;
      for (const Band& band : pb.bands) {
        double largest = 0.0;
        for (std::size_t k = band.lo; k < band.hi; ++k) largest = std::max(largest, magnitude[k]);
        sum += largest;
      }
      (*pb.envelope)[f] = sum;
    }
  }
  return envelopes;
}

constexpr int LOWEST_PIANO_PITCH = 21;
constexpr int HIGHEST_PIANO_PITCH = 108;

}  // namespace

struct BandEnergyScope::Store {
  const ChannelMajor* audio;
  double sample_rate;
  std::map<int, std::vector<double>> envelopes;
};

namespace {
thread_local BandEnergyScope* current_scope = nullptr;
thread_local BandEnergyScope::Store* current_store = nullptr;
}  // namespace

BandEnergyScope::BandEnergyScope(const ChannelMajor& audio, double sample_rate)
    : store_(std::make_unique<Store>(Store{&audio, sample_rate, {}})), outer_(current_scope) {
  current_scope = this;
  current_store = store_.get();
}

BandEnergyScope::~BandEnergyScope() {
  current_scope = outer_;
  current_store = outer_ ? outer_->store_.get() : nullptr;
}

std::map<int, std::vector<double>> pitch_band_energy(const MonoReader& mono, double sample_rate,
                                                     const std::vector<int>& pitches) {
  BandEnergyScope::Store* store = current_store;
  if (!store || mono.source() != store->audio || sample_rate != store->sample_rate)
    return compute_band_energy(mono, sample_rate, pitches);
  // Missing pitches: on the first ask every piano pitch comes along.
  std::vector<int> missing;
  if (store->envelopes.empty())
    for (int p = LOWEST_PIANO_PITCH; p <= HIGHEST_PIANO_PITCH; ++p) missing.push_back(p);
  for (int p : pitches)
    if (!store->envelopes.count(p) && std::find(missing.begin(), missing.end(), p) == missing.end())
      missing.push_back(p);
  if (!missing.empty()) store->envelopes.merge(compute_band_energy(mono, sample_rate, missing));
  std::map<int, std::vector<double>> envelopes;
  for (int p : pitches) envelopes[p] = store->envelopes.at(p);
  return envelopes;
}

std::map<int, std::vector<double>> pitch_band_energy_in(const MonoReader& mono, double sample_rate,
                                                        const std::vector<int>& pitches,
                                                        const std::vector<FrameSpan>& spans) {
  return compute_band_energy(mono, sample_rate, pitches, &spans);
}

std::vector<double> harmonic_peaks_db(const MonoReader& mono, double sample_rate, double f0,
                                      const std::vector<int>& harmonics, double start, double span) {
  const std::size_t n_bins = ATTACK_N_FFT / 2 + 1;
  const double spacing = sample_rate / static_cast<double>(ATTACK_N_FFT);
  const auto band_of = [&](double f) { return band_around(f, spacing, n_bins); };
  // Per harmonic asked for: its band and those of its two neighbours.
  std::vector<double> out(harmonics.size(), -std::numeric_limits<double>::infinity());
  std::vector<std::size_t> judged;
  std::vector<Band> bands;
  for (std::size_t i = 0; i < harmonics.size(); ++i) {
    const int h = harmonics[i];
    if (!(static_cast<double>(h + 1) * f0 < sample_rate / 2.0) || h < 2) continue;
    judged.push_back(i);
    for (int d = -1; d <= 1; ++d) bands.push_back(band_of((h + d) * f0));
  }
  if (judged.empty()) return out;
  std::vector<double> peak(bands.size(), 0.0);

  const double frames_per_second = sample_rate / static_cast<double>(ATTACK_HOP);
  const std::int64_t first = round_half_even_int(start * frames_per_second);
  const std::int64_t count = std::max<std::int64_t>(1, round_half_even_int(span * frames_per_second));
  const auto fft = shared_real_fft(ATTACK_N_FFT);
  static const std::vector<double> window = hann_symmetric(ATTACK_N_FFT);
  std::vector<double> frame(ATTACK_N_FFT);
  std::vector<Complex> spectrum(fft->bins());
  for (std::int64_t f = first; f < first + count; ++f) {
    // Frame f is centred on sample 256 f.
    mono.read(static_cast<std::ptrdiff_t>(f * static_cast<std::int64_t>(ATTACK_HOP)) -
                  static_cast<std::ptrdiff_t>(ATTACK_N_FFT / 2),
              ATTACK_N_FFT, frame.data());
    for (std::size_t i = 0; i < ATTACK_N_FFT; ++i) frame[i] *= window[i];
    fft->forward(frame.data(), spectrum.data());
    for (std::size_t b = 0; b < bands.size(); ++b)
      for (std::size_t k = bands[b].lo; k < bands[b].hi; ++k) peak[b] = std::max(peak[b], std::abs(spectrum[k]));
  }
  const auto db = [](double v) { return 20.0 * std::log10(std::max(v, ENERGY_FLOOR)); };
  for (std::size_t j = 0; j < judged.size(); ++j)
    out[judged[j]] = db(peak[3 * j + 1]) - 0.5 * (db(peak[3 * j]) + db(peak[3 * j + 2]));
  return out;
}

double harmonic_peak_db(const MonoReader& mono, double sample_rate, double f0, int h, double start, double span) {
  return harmonic_peaks_db(mono, sample_rate, f0, {h}, start, span).front();
}

double onset_rise_db(const std::vector<double>& envelope, double sample_rate, double start, double look_back,
                     double look_ahead) {
  const auto frames = static_cast<std::int64_t>(envelope.size());
  const double frames_per_second = sample_rate / static_cast<double>(ATTACK_HOP);
  const std::int64_t k = round_half_even_int(start * frames_per_second);
  const std::int64_t a = std::max<std::int64_t>(0, k - round_half_even_int(look_back * frames_per_second));
  const std::int64_t b = std::min(frames, k + round_half_even_int(look_ahead * frames_per_second) + 1);
  if (b - a < 2) return std::numeric_limits<double>::infinity();

  double before = envelope[static_cast<std::size_t>(a)];
  for (std::int64_t i = a; i <= std::min(k, frames - 1); ++i) before = std::min(before, envelope[static_cast<std::size_t>(i)]);
  double after = envelope[static_cast<std::size_t>(a)];
  for (std::int64_t i = a; i < b; ++i) after = std::max(after, envelope[static_cast<std::size_t>(i)]);
  return level_ratio_db(after, before);
}

double fall_since_strike_db(const std::vector<double>& envelope, double sample_rate, double strike, double later,
                            double look_back, double peak_span) {
  const auto frames = static_cast<std::int64_t>(envelope.size());
  if (frames == 0) return 0.0;
  const double frames_per_second = sample_rate / static_cast<double>(ATTACK_HOP);
  const auto frame = [&](double t) { return std::clamp<std::int64_t>(round_half_even_int(t * frames_per_second), 0, frames - 1); };
  const std::int64_t s = frame(strike);
  const std::int64_t p = frame(strike + peak_span);
  const std::int64_t k = frame(later);
  const std::int64_t a = std::max<std::int64_t>(0, k - round_half_even_int(look_back * frames_per_second));
  if (a <= p) return 0.0;
  double peak = envelope[static_cast<std::size_t>(s)];
  for (std::int64_t i = s; i <= p; ++i) peak = std::max(peak, envelope[static_cast<std::size_t>(i)]);
  double before = envelope[static_cast<std::size_t>(a)];
  for (std::int64_t i = a; i <= k; ++i) before = std::min(before, envelope[static_cast<std::size_t>(i)]);
  return level_ratio_db(peak, before);
}

double steepest_rise_db(const std::vector<double>& envelope, double sample_rate, double start, double look_back,
                        double look_ahead, int rise_frames) {
  const auto frames = static_cast<std::int64_t>(envelope.size());
  const double frames_per_second = sample_rate / static_cast<double>(ATTACK_HOP);
  const std::int64_t k = round_half_even_int(start * frames_per_second);
  const std::int64_t a = std::max<std::int64_t>(0, k - round_half_even_int(look_back * frames_per_second));
  const std::int64_t b = std::min(frames - 1 - rise_frames, k + round_half_even_int(look_ahead * frames_per_second));
  double steepest = -std::numeric_limits<double>::infinity();
  for (std::int64_t f = a; f <= b; ++f)
    steepest = std::max(steepest, level_ratio_db(envelope[static_cast<std::size_t>(f + rise_frames)],
                                                 envelope[static_cast<std::size_t>(f)]));
  return steepest;
}

std::vector<double> onset_strengths(const Notes& notes, const basic_pitch::Activations& onsets) {
  std::vector<double> strength;
  strength.reserve(notes.size());
  for (const Note& n : notes) strength.push_back(basic_pitch::onset_strength(onsets, n.pitch(), n.start()));
  return strength;
}

std::vector<char> in_struck_passage(const Notes& ordered, const std::vector<double>& strength,
                                    const StruckPassage& passage) {
  // Two edges walk along the onsets: [lo, hi) holds the notes within span of note i.
  std::vector<char> struck(ordered.size(), 0);
  std::size_t lo = 0;
  std::size_t hi = 0;
  std::size_t sure = 0;  // notes in [lo, hi) with a sure onset
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const double t = ordered[i].start();
    for (; hi < ordered.size() && ordered[hi].start() <= t + passage.span; ++hi)
      if (strength[hi] >= passage.sure_onset) ++sure;
    for (; ordered[lo].start() < t - passage.span; ++lo)
      if (strength[lo] >= passage.sure_onset) --sure;
    if (static_cast<double>(sure) < passage.share * static_cast<double>(hi - lo)) continue;
    // The sure onsets' moments: each one more than `together` after the sure onset before it.
    int moments = 0;
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t j = lo; j < hi; ++j) {
      if (strength[j] < passage.sure_onset) continue;
      if (ordered[j].start() - last > passage.together) ++moments;
      last = ordered[j].start();
    }
    struck[i] = moments >= passage.moments ? 1 : 0;
  }
  return struck;
}

}  // namespace detail

namespace {

// Per note of `ordered`, whether it lies in a struck passage; none of them
// without the step's passage or the recogniser's onset output.
std::vector<char> struck_notes(const Notes& ordered, const std::optional<StruckPassage>& passage,
                               const basic_pitch::Activations* onsets) {
  if (!passage || onsets == nullptr) return std::vector<char>(ordered.size(), 0);
  return detail::in_struck_passage(ordered, detail::onset_strengths(ordered, *onsets), *passage);
}

}  // namespace

std::vector<char> struck_in_chord(const Notes& notes, const SeveralVoices& voices) {
  std::vector<char> struck(notes.size(), 0);
  if (notes.empty()) return struck;
  std::vector<int> velocities;
  velocities.reserve(notes.size());
  for (const Note& n : notes) velocities.push_back(n.velocity());
  std::sort(velocities.begin(), velocities.end());
  const auto rank = static_cast<std::size_t>(voices.percentile * static_cast<double>(velocities.size() - 1));
  const double loud = voices.loudness * velocities[std::min(rank, velocities.size() - 1)];
  // The loud notes by onset; two edges walk along them.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (notes[i].velocity() >= loud) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return notes[a].start() < notes[b].start(); });
  std::size_t lo = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Note& n = notes[order[k]];
    while (notes[order[lo]].start() < n.start() - voices.together) ++lo;
    int partners = 0;
    for (std::size_t j = lo; j < order.size() && notes[order[j]].start() <= n.start() + voices.together; ++j)
      if (notes[order[j]].pitch() != n.pitch()) ++partners;
    struck[order[k]] = partners >= voices.partners ? 1 : 0;
  }
  return struck;
}

Notes merge_repeats_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                              const RepeatStep& step, const basic_pitch::Activations* onsets) {
  const double ring = step.ring;
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty()) return ordered;

  // Only pitches that sound again within `ring` of an earlier note are judged.
  std::map<int, double> latest_end;
  std::set<int> candidates;
  for (const Note& n : ordered) {
    const auto it = latest_end.find(n.pitch());
    if (it == latest_end.end()) {
      latest_end[n.pitch()] = std::max(0.0, n.end());
    } else {
      if (n.start() - it->second <= ring) candidates.insert(n.pitch());
      it->second = std::max(it->second, n.end());
    }
  }
  if (candidates.empty()) return ordered;

  const std::vector<int> pitches(candidates.begin(), candidates.end());
  const auto envelopes = detail::pitch_band_energy(audio, sample_rate, pitches);
  const bool passages = step.struck_passage && onsets != nullptr;
  const std::vector<double> strength = passages ? detail::onset_strengths(ordered, *onsets) : std::vector<double>{};
  const std::vector<char> struck =
      passages ? detail::in_struck_passage(ordered, strength, *step.struck_passage) : std::vector<char>{};
  const std::vector<char> in_chord =
      step.several_voices ? struck_in_chord(ordered, *step.several_voices) : std::vector<char>(ordered.size(), 0);
  // A chord struck again: in a struck passage, the note's onset and one of
  // another pitch beginning with it are both fairly sure.
  const auto chord_struck_again = [&](std::size_t i) {
    if (!passages || !struck[i] || strength[i] < step.struck_onset) return false;
    for (std::size_t j = i; j-- > 0 && ordered[i].start() - ordered[j].start() <= step.chord_together;)
      if (ordered[j].pitch() != ordered[i].pitch() && strength[j] >= step.chord_onset) return true;
    for (std::size_t j = i + 1; j < ordered.size() && ordered[j].start() - ordered[i].start() <= step.chord_together;
         ++j)
      if (ordered[j].pitch() != ordered[i].pitch() && strength[j] >= step.chord_onset) return true;
    return false;
  };

  Notes out;
  out.reserve(ordered.size());
  std::unordered_map<int, std::size_t> kept;  // pitch -> output position of its last kept note
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Note& n = ordered[i];
    const auto k = kept.find(n.pitch());
    const auto envelope = envelopes.find(n.pitch());
    if (k != kept.end() && envelope != envelopes.end() && n.start() - out[k->second].end() <= ring) {
      const Note p = out[k->second];
      const bool fading = step.fading_rise_db &&
                          detail::fall_since_strike_db(envelope->second, sample_rate, p.start(), n.start(), 0.035,
                                                       step.struck_peak_span) >= step.struck_decay_db &&
                          detail::steepest_rise_db(envelope->second, sample_rate, n.start()) >= step.struck_attack_db;
      // The recogniser heard a new onset at the pitch: a restrike, however little its band rose.
      const bool heard_onset = step.heard_onset && onsets != nullptr &&
                               basic_pitch::onset_strength(*onsets, n.pitch(), n.start()) >= *step.heard_onset;
      // A chord struck again: loud notes begin together where the pitch had
      // faded; the pieces of a held chord the recogniser split together do not fade.
      const bool chord_restruck =
          in_chord[i] && detail::fall_since_strike_db(envelope->second, sample_rate, p.start(), n.start(), 0.035,
                                                      step.struck_peak_span) >= step.struck_decay_db;
      if (!heard_onset && !chord_struck_again(i) && !chord_restruck &&
          detail::onset_rise_db(envelope->second, sample_rate, n.start()) <
              (fading ? *step.fading_rise_db : step.rise_db)) {
        out[k->second] = p.with_end(std::max(p.end(), n.end()));
        continue;
      }
      // A new strike cuts a still-sounding previous note, keeping 1 ms of it.
      if (p.end() > n.start()) out[k->second] = p.with_end(std::max(n.start(), p.start() + 0.001));
    }
    kept[n.pitch()] = out.size();
    out.push_back(n);
  }
  return sorted_notes(out);
}

Notes merge_repeats_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate, const RepeatStep& step) {
  const double max_gap = step.max_gap;
  const double restrike_ratio = step.restrike_ratio;
  const Notes ordered = sorted_notes(notes);
  // A merged note ends at the latest end of the notes it joins, so a pitch
  // whose notes never start within max_gap of the latest end so far is never
  // asked about.
  std::map<int, double> latest_end;
  std::set<int> candidates;
  for (const Note& n : ordered) {
    const auto it = latest_end.find(n.pitch());
    if (it == latest_end.end()) {
      latest_end[n.pitch()] = n.end();
    } else {
      if (n.start() - it->second <= max_gap) candidates.insert(n.pitch());
      it->second = std::max(it->second, n.end());
    }
  }
  if (candidates.empty() || sample_rate <= 0.0) return merge_repeats(ordered, max_gap, restrike_ratio);
  const auto envelopes =
      detail::pitch_band_energy(audio, sample_rate, std::vector<int>(candidates.begin(), candidates.end()));
  const auto restruck = [&](const Note&, const Note& later) {
    const auto envelope = envelopes.find(later.pitch());
    return envelope != envelopes.end() &&
           detail::onset_rise_db(envelope->second, sample_rate, later.start()) >= step.restrike_rise_db;
  };
  return merge_repeats(ordered, max_gap, restrike_ratio, restruck);
}

Notes remove_octave_ghosts_heard(const Notes& notes, const ChannelMajor& audio, double sample_rate,
                                 const GhostStep& step, const basic_pitch::Activations* onsets) {
  const Notes ordered = sorted_notes(notes);
  const MonoReader mono(audio);
  const std::vector<char> struck = struck_notes(ordered, step.struck_passage, onsets);
  std::vector<char> dropped(ordered.size(), 0);
  for (const auto& [ghost, strong] : detail::octave_ghosts(ordered, step.velocity_ratio, DEFAULT_GHOST_MIN_OVERLAP)) {
    const int octaves = (ordered[ghost].pitch() - ordered[strong].pitch()) / 12;
    if (octaves > 0 && octaves < 8 && sample_rate > 0.0) {
      const int h = 1 << octaves;
      const std::vector<double> peaks =
          detail::harmonic_peaks_db(mono, sample_rate, pitch_frequency(ordered[strong].pitch()), {h, 2 * h},
                                    ordered[ghost].start(), step.peak_span);
      const bool together = std::fabs(ordered[ghost].start() - ordered[strong].start()) <= step.together;
      // Without a second harmonic to judge, the first stands alone.
      const double series = std::isfinite(peaks[1]) ? 0.5 * (peaks[0] + peaks[1]) : peaks[0];
      if (together && (peaks[0] >= step.peak_db || series >= step.series_db)) continue;  // a struck octave
      // The recogniser heard the upper note begin: played, not a harmonic.
      if (step.heard_onset && onsets != nullptr &&
          basic_pitch::onset_strength(*onsets, ordered[ghost].pitch(), ordered[ghost].start()) >= *step.heard_onset)
        continue;
      // In a struck passage, heard to begin more surely than the lower note
      // (whose harmonic a ghost is) at that moment: struck.
      if (struck[ghost]) {
        const double upper = basic_pitch::onset_strength(*onsets, ordered[ghost].pitch(), ordered[ghost].start());
        const double lower = basic_pitch::onset_strength(*onsets, ordered[strong].pitch(), ordered[ghost].start());
        if (upper >= step.struck_onset && upper >= lower + step.struck_margin) continue;
      }
      if (!together && step.ringing_peaks && peaks[0] >= step.peak_db) continue;  // struck while the lower note rings
      // A held sound doubled at the octave the whole way (an organ's
      // registers, a pad's layers): which octave was played cannot be told,
      // so both stay.
      if (!step.ringing_peaks && together &&
          ordered[ghost].duration() >= step.held_share * ordered[strong].duration())
        continue;
    }
    dropped[ghost] = 1;
  }
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t j = 0; j < ordered.size(); ++j)
    if (!dropped[j]) out.push_back(ordered[j]);
  return out;
}

namespace {

// Whether ordered[upper] is the octave of ordered[lower] in a power chord:
// both struck together with the lower note's fifth, and no other note struck
// with the lower note lies between it and its octave.
bool power_chord_octave(const Notes& ordered, std::size_t lower, std::size_t upper, double together) {
  const Note& low = ordered[lower];
  if (ordered[upper].pitch() - low.pitch() != 12 ||
      std::fabs(ordered[upper].start() - low.start()) > together)
    return false;
  const auto first = std::lower_bound(ordered.begin(), ordered.end(), low.start() - together,
                                      [](const Note& n, double t) { return n.start() < t; });
  bool fifth = false;
  for (auto it = first; it != ordered.end() && it->start() <= low.start() + together; ++it) {
    const int interval = it->pitch() - low.pitch();
    if (interval <= 0 || interval >= 12) continue;
    if (interval != 7) return false;
    fifth = true;
  }
  return fifth;
}

}  // namespace

Notes remove_octave_ghosts_but_power_chords(const Notes& notes, const GhostStep& step) {
  const Notes ordered = sorted_notes(notes);
  std::vector<char> dropped(ordered.size(), 0);
  for (const auto& [ghost, strong] : detail::octave_ghosts(ordered, step.velocity_ratio, DEFAULT_GHOST_MIN_OVERLAP))
    if (!power_chord_octave(ordered, strong, ghost, step.power_chord_together)) dropped[ghost] = 1;
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t j = 0; j < ordered.size(); ++j)
    if (!dropped[j]) out.push_back(ordered[j]);
  return out;
}

namespace {

// The band energy of every pitch the notes use, frame by frame.
std::map<int, std::vector<double>> band_envelopes(const Notes& notes, const ChannelMajor& audio,
                                                  double sample_rate) {
  std::set<int> distinct;
  for (const Note& n : notes) distinct.insert(n.pitch());
  return detail::pitch_band_energy(audio, sample_rate, std::vector<int>(distinct.begin(), distinct.end()));
}

// The same in dB.
std::map<int, std::vector<double>> band_levels_db(const Notes& notes, const ChannelMajor& audio, double sample_rate) {
  std::map<int, std::vector<double>> levels;
  for (const auto& [pitch, envelope] : band_envelopes(notes, audio, sample_rate)) {
    std::vector<double>& db = levels[pitch];
    db.reserve(envelope.size());
    for (double v : envelope) db.push_back(20.0 * std::log10(std::max(v, ENERGY_FLOOR)));
  }
  return levels;
}

// Magnitudes of the centred analysis frames (ATTACK_N_FFT, ATTACK_HOP) of a
// signal, one frame at a time.
class CentredFrames {
 public:
  explicit CentredFrames(const ChannelMajor& audio)
      : mono_(audio), fft_(shared_real_fft(detail::ATTACK_N_FFT)), window_(hann_symmetric(detail::ATTACK_N_FFT)),
        frame_(detail::ATTACK_N_FFT), spectrum_(fft_->bins()) {}

  // Frame f is centred on sample ATTACK_HOP * f; zero outside the signal.
  std::vector<double> magnitudes(std::int64_t f) {
    mono_.read(static_cast<std::ptrdiff_t>(f * static_cast<std::int64_t>(detail::ATTACK_HOP)) -
                   static_cast<std::ptrdiff_t>(detail::ATTACK_N_FFT / 2),
               detail::ATTACK_N_FFT, frame_.data());
    for (std::size_t i = 0; i < detail::ATTACK_N_FFT; ++i) frame_[i] *= window_[i];
    fft_->forward(frame_.data(), spectrum_.data());
    std::vector<double> out(spectrum_.size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::abs(spectrum_[k]);
    return out;
  }

 private:
  MonoReader mono_;
  std::shared_ptr<const RealFft> fft_;
  std::vector<double> window_;
  std::vector<double> frame_;
  std::vector<Complex> spectrum_;
};

// Whether the growth of a rise in `pitch`'s bands from frame `from` to frame
// `to` lies within `cents` of the pitch of `previous` (AttackSearch::on_previous_cents).
bool rise_on_previous_pitch(CentredFrames& frames, double sample_rate, int pitch, int previous, std::int64_t from,
                            std::int64_t to, double cents) {
  const std::vector<double> before = frames.magnitudes(from);
  const std::vector<double> after = frames.magnitudes(to);
  const double spacing = sample_rate / static_cast<double>(detail::ATTACK_N_FFT);
  double largest = 0.0;
  double frequency = 0.0;
  int harmonic = 0;
  int h = 0;
  for (const detail::Band& band : detail::pitch_bands(pitch, sample_rate)) {
    ++h;  // the bands are the fundamental's, then the second harmonic's
    std::size_t k = band.lo;
    for (std::size_t b = band.lo; b < band.hi; ++b)
      if (after[b] - before[b] > after[k] - before[k]) k = b;  // strict: the first bin wins ties
    const double grow = after[k] - before[k];
    if (!(grow > largest) || k == 0 || k + 1 >= after.size()) continue;
    const double left = after[k - 1] - before[k - 1];
    const double right = after[k + 1] - before[k + 1];
    const double curve = left - 2.0 * grow + right;
    const double offset = curve < 0.0 ? std::clamp(0.5 * (left - right) / curve, -0.5, 0.5) : 0.0;
    largest = grow;
    frequency = (static_cast<double>(k) + offset) * spacing;
    harmonic = h;
  }
  if (harmonic == 0 || !(frequency > 0.0)) return false;
  const double own = harmonic * pitch_frequency(pitch);
  const double earlier = harmonic * pitch_frequency(previous);
  // Closer than a bin, the frames cannot tell the two pitches apart.
  if (std::fabs(own - earlier) < spacing) return false;
  return 1200.0 * std::fabs(std::log2(frequency / earlier)) < cents;
}

}  // namespace

Notes refine_onsets_by_attack(const Notes& notes, const ChannelMajor& audio, double sample_rate, bool chords,
                              const AttackSearch& search) {
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty() || sample_rate <= 0.0) return ordered;
  const std::map<int, std::vector<double>> levels = band_levels_db(ordered, audio, sample_rate);
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const auto back = static_cast<std::int64_t>(search.look_back * frames_per_second);
  const auto ahead = static_cast<std::int64_t>(search.look_ahead * frames_per_second);
  const auto is_harmonic = [](int interval) {
    return interval == 12 || interval == 19 || interval == 24 || interval == 28 || interval == 31;
  };
  std::optional<CentredFrames> spectra;  // made on first use: most notes never need a spectrum
  const auto on_previous_pitch = [&](int pitch, int previous, std::int64_t f) {
    if (!spectra) spectra.emplace(audio);
    return rise_on_previous_pitch(*spectra, sample_rate, pitch, previous, f, f + search.rise_frames,
                                  search.on_previous_cents);
  };
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Note& n = ordered[i];
    const std::vector<double>& db = levels.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(db.size());
    const std::int64_t k = round_half_even_int(n.start() * frames_per_second);
    std::int64_t a = std::max<std::int64_t>(1, k - back);
    int previous = n.pitch();  // the bounding note's pitch, when it is another
    for (std::size_t j = i; j-- > 0;) {  // the latest earlier onset that bounds the search
      // In a chord only a pitch's own earlier note bounds it: its neighbours
      // were struck with it.
      if (!(ordered[j].start() < n.start())) continue;
      if (chords ? ordered[j].pitch() != n.pitch() : is_harmonic(ordered[j].pitch() - n.pitch())) continue;
      const double bound = std::ceil((ordered[j].start() + search.after_previous) * frames_per_second);
      a = std::max(a, static_cast<std::int64_t>(bound));
      if (!chords) previous = ordered[j].pitch();
      break;
    }
    const std::int64_t b = std::min(frames - search.rise_frames, k + ahead);
    std::int64_t best = -1;
    double steepest = -std::numeric_limits<double>::infinity();
    for (std::int64_t f = a; f < b; ++f) {
      const double rise = db[static_cast<std::size_t>(f + search.rise_frames)] - db[static_cast<std::size_t>(f)];
      if (rise > steepest && rise >= search.min_rise_db && previous != n.pitch() &&
          on_previous_pitch(n.pitch(), previous, f))
        continue;  // the earlier note coming back up
      if (rise > steepest) {  // strict: the first frame wins ties
        steepest = rise;
        best = f;
      }
    }
    if (best < 0 || steepest < search.min_rise_db) {
      out.push_back(n);
      continue;
    }
    const double t = (static_cast<double>(best) + 0.5 * search.rise_frames) / frames_per_second;
    out.push_back(n.with_times(t, std::max(n.end(), t + 0.03)));
  }
  return sorted_notes(out);
}

Notes drop_precursors(const Notes& notes, const ChannelMajor& audio, double sample_rate, const PrecursorStep& step) {
  const AttackSearch& search = step.search;
  const double max_gap = step.max_gap;
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty() || sample_rate <= 0.0) return ordered;
  // Only a note whose very next onset is one of its own pitch, within
  // max_gap of its end, is judged.
  std::vector<std::size_t> next(ordered.size(), ordered.size());
  std::map<int, std::size_t> later;  // pitch -> the next note of that pitch
  std::set<int> judged;
  for (std::size_t i = ordered.size(); i-- > 0;) {
    const auto it = later.find(ordered[i].pitch());
    if (it != later.end() && it->second == i + 1 && ordered[i + 1].start() - ordered[i].end() <= max_gap) {
      next[i] = it->second;
      judged.insert(ordered[i].pitch());
    }
    later[ordered[i].pitch()] = i;
  }
  if (judged.empty()) return ordered;
  Notes judged_notes;
  for (const Note& n : ordered)
    if (judged.count(n.pitch()) != 0) judged_notes.push_back(n);
  const std::map<int, std::vector<double>> levels = band_levels_db(judged_notes, audio, sample_rate);
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const auto back = static_cast<std::int64_t>(search.look_back * frames_per_second);
  const auto ahead = static_cast<std::int64_t>(search.look_ahead * frames_per_second);
  // The steepest rise of the pitch's band level around an onset, as
  // refine_onsets_by_attack searches it (without its bound).
  const auto attack_rise = [&](const Note& n) {
    const std::vector<double>& db = levels.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(db.size());
    const std::int64_t k = round_half_even_int(n.start() * frames_per_second);
    double steepest = -std::numeric_limits<double>::infinity();
    for (std::int64_t f = std::max<std::int64_t>(0, k - back); f < std::min(frames - search.rise_frames, k + ahead);
         ++f)
      steepest =
          std::max(steepest, db[static_cast<std::size_t>(f + search.rise_frames)] - db[static_cast<std::size_t>(f)]);
    return steepest;
  };
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (next[i] < ordered.size() && attack_rise(ordered[i]) < search.min_rise_db &&
        attack_rise(ordered[next[i]]) >= search.min_rise_db)
      continue;
    out.push_back(ordered[i]);
  }
  return out;
}

Notes trim_release_tails(const Notes& notes, const ChannelMajor& audio, double sample_rate, const ReleaseStep& step) {
  const double drop_db = step.drop_db;
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty() || sample_rate <= 0.0) return ordered;
  const std::map<int, std::vector<double>> levels = band_levels_db(ordered, audio, sample_rate);
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const std::int64_t reach = std::max<std::int64_t>(1, round_half_even_int(step.span * frames_per_second));

  Notes out;
  out.reserve(ordered.size());
  std::vector<double> below;  // per frame of the note: the loudest level from there to the note's end
  for (const Note& n : ordered) {
    const std::vector<double>& db = levels.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(db.size());
    const std::int64_t first =
        std::max<std::int64_t>(0, round_half_even_int((n.start() + step.min_length) * frames_per_second));
    const std::int64_t last = std::min(frames, round_half_even_int(n.end() * frames_per_second) + 1);
    double end = n.end();
    if (last - first > reach) {
      below.assign(static_cast<std::size_t>(last - first), 0.0);
      double loudest = -std::numeric_limits<double>::infinity();
      for (std::int64_t i = last - 1; i >= first; --i) {
        loudest = std::max(loudest, db[static_cast<std::size_t>(i)]);
        below[static_cast<std::size_t>(i - first)] = loudest;
      }
      for (std::int64_t t = first; t + reach < last; ++t) {
        const double level = db[static_cast<std::size_t>(t)];
        if (level - below[static_cast<std::size_t>(t + reach - first)] < drop_db) continue;
        // The fall lies between t and t + reach; a centred frame reads half
        // of it when the release begins at its centre.
        std::int64_t u = t;
        while (u < t + reach && db[static_cast<std::size_t>(u)] > level - 0.5 * drop_db) ++u;
        end = std::min(end, static_cast<double>(u) / frames_per_second);
        break;
      }
    }
    out.push_back(end < n.end() ? n.with_end(end) : n);
  }
  return out;
}

Notes move_onsets_to_rise(const Notes& notes, const ChannelMajor& audio, double sample_rate, const RiseStep& step,
                          const basic_pitch::Activations* onsets) {
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty() || sample_rate <= 0.0) return ordered;
  const std::vector<char> struck = struck_notes(ordered, step.struck_passage, onsets);
  const auto envelopes = band_envelopes(ordered, audio, sample_rate);
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const auto back = static_cast<std::int64_t>(step.look_back * frames_per_second);
  const double walk_ratio = std::pow(10.0, step.walk_tolerance_db / 20.0);
  std::map<int, double> latest_end;  // pitch -> the latest end of its notes so far
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Note& n = ordered[i];
    const std::vector<double>& e = envelopes.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(e.size());
    const std::int64_t k = std::min(frames - 1, round_half_even_int(n.start() * frames_per_second));
    std::int64_t a = std::max<std::int64_t>(0, k - back);
    // Never into an earlier note of the pitch: its sound is not this one's rise.
    const auto previous = latest_end.find(n.pitch());
    if (previous != latest_end.end())
      a = std::max(a, static_cast<std::int64_t>(std::ceil(previous->second * frames_per_second)));
    double& latest = latest_end[n.pitch()];
    latest = std::max(latest, n.end());
    if (k <= a || struck[i]) {
      out.push_back(n);
      continue;
    }
    // Back from the onset while the level keeps falling (small bumps of
    // noise allowed): the trough this sound rose from.
    std::int64_t trough = k;
    while (trough > a && e[static_cast<std::size_t>(trough - 1)] <= e[static_cast<std::size_t>(trough)] * walk_ratio)
      --trough;
    const double low = e[static_cast<std::size_t>(trough)];
    double high = low;
    for (std::int64_t f = trough; f <= k; ++f) high = std::max(high, e[static_cast<std::size_t>(f)]);
    if (level_ratio_db(high, low) < step.min_db) {
      out.push_back(n);
      continue;
    }
    const double threshold = low + step.fraction * (high - low);
    std::int64_t f = trough;
    while (f < k && e[static_cast<std::size_t>(f)] < threshold) ++f;
    const double t = static_cast<double>(f) / frames_per_second;
    out.push_back(t < n.start() ? n.with_start(t) : n);
  }
  return sorted_notes(out);
}

Notes late_onsets_to_beats(const Notes& notes, const ChannelMajor& audio, double sample_rate, double bpm,
                           double first_beat, const LateStep& step, const basic_pitch::Activations* onsets) {
  const Notes ordered = sorted_notes(notes);
  if (ordered.empty() || sample_rate <= 0.0 || !(bpm > 0.0)) return ordered;
  const std::vector<char> struck = struck_notes(ordered, step.struck_passage, onsets);
  const auto envelopes = band_envelopes(ordered, audio, sample_rate);
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const std::int64_t span = round_half_even_int(step.span * frames_per_second);
  const double beat = 60.0 / bpm;
  std::map<int, double> latest_end;  // pitch -> the latest end of its notes so far
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Note& n = ordered[i];
    const std::vector<double>& e = envelopes.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(e.size());
    const std::int64_t k = std::min(frames - 1, round_half_even_int(n.start() * frames_per_second));
    const auto previous = latest_end.find(n.pitch());
    const double free_from = previous == latest_end.end() ? 0.0 : previous->second;
    double& latest = latest_end[n.pitch()];
    latest = std::max(latest, n.end());
    const double level = e[static_cast<std::size_t>(k)];
    const double earlier = e[static_cast<std::size_t>(std::max<std::int64_t>(0, k - span))];
    const bool attack =
        level_ratio_db(level, earlier) >= step.rise_db;
    // The beat line at or before the onset (a hair of float noise allowed).
    const double line = first_beat + std::floor((n.start() - first_beat) / beat + 1e-9) * beat;
    // Nor past a note that begins in between and stays: a line or an
    // arpeggio is played in its order.
    const bool passes = std::any_of(out.begin(), out.end(), [&](const Note& o) {
      return o.start() > line + step.together && o.start() < n.start() - step.together;
    });
    if (struck[i] || attack || passes || line < first_beat || line < free_from ||
        n.start() - line > step.reach * beat || !(line < n.start())) {
      out.push_back(n);
      continue;
    }
    out.push_back(n.with_start(line));
  }
  return sorted_notes(out);
}

Notes drop_leaked_notes(const Notes& notes, const ChannelMajor& stem, const ChannelMajor& mix, double sample_rate,
                        double below_db, double span) {
  if (notes.empty()) return notes;
  std::set<int> distinct;
  for (const Note& n : notes) distinct.insert(n.pitch());
  const std::vector<int> pitches(distinct.begin(), distinct.end());
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  // Each note's first moments, in frames.
  std::vector<detail::FrameSpan> spans;
  spans.reserve(notes.size());
  for (const Note& n : notes) {
    const double length = std::min(span, std::max(0.0, n.end() - n.start()));
    spans.emplace_back(std::max<std::int64_t>(0, round_half_even_int(n.start() * frames_per_second)),
                       round_half_even_int((n.start() + length) * frames_per_second) + 1);
  }
  // The stem's bands come from its pipeline's one pass; the mix is read
  // only where a note begins (a pass over a whole song per stem cost the
  // export several percent).
  const auto own = detail::pitch_band_energy(stem, sample_rate, pitches);
  const auto all = detail::pitch_band_energy_in(mix, sample_rate, pitches, spans);
  Notes out;
  out.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    const std::vector<double>& in_stem = own.at(n.pitch());
    const std::vector<double>& in_mix = all.at(n.pitch());
    const auto frames = static_cast<std::int64_t>(std::min(in_stem.size(), in_mix.size()));
    const std::int64_t first = spans[i].first;
    const std::int64_t last = std::min(frames, spans[i].second);
    double stem_peak = 0.0;
    double mix_peak = 0.0;
    for (std::int64_t f = first; f < last; ++f) {
      stem_peak = std::max(stem_peak, in_stem[static_cast<std::size_t>(f)]);
      mix_peak = std::max(mix_peak, in_mix[static_cast<std::size_t>(f)]);
    }
    // Nothing at the pitch in the mix: nothing to tell a leak by.
    if (!(mix_peak > ENERGY_FLOOR) || level_ratio_db(stem_peak, mix_peak) >= -below_db) out.push_back(n);
  }
  return out;
}

}  // namespace morvelin
