/*
 * Corrects a bass stem's recognised notes against its audio. sounding_lower_strings reads one
 * long-window spectrum through detail::window_levels_db to list the lower strings a note may be a
 * harmonic of. move_to_fundamentals moves each note down to one of them unless that string is
 * ringing on with no new attack, then joins the same-pitch notes the move produced.
 * merge_split_notes joins pieces closer than split_spacing allows, and fill_restrikes adds notes
 * at steep band-level rises, placed with sounding_lower_strings too. Band levels come from
 * detail::pitch_band_energy and are kept per pitch within each call.
 */
#include "core/transcription/transcribe_bass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "core/base/numeric.h"
#include "core/dsp/fft.h"
#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_signal.h"

namespace morvelin {
namespace {

// The harmonics a note can be of a lower string, with the interval down to it.
struct Harmonic {
  // Which harmonic of the lower string the note is (2 is the octave); the interval below is the
  // semitones down to that string.
  int number;
  int semitones;
};
// Ordered by rising interval, so candidate strings come highest first: the search can stop at the
// first one below `lowest`, and the last one that passes is the lowest.
constexpr Harmonic HARMONICS[] = {{2, 12}, {3, 19}, {4, 24}, {5, 28}, {6, 31}};

// Attacks are looked for as the onset steps look for them.
constexpr AttackSearch ATTACK_SEARCH{};

}  // namespace

namespace detail {

std::vector<double> window_levels_db(const ChannelMajor& audio, double sample_rate, double start,
                                     const std::vector<double>& frequencies) {
  const MonoReader mono(audio);
  // Built once and kept for every later call.
  static const std::vector<double> window = hann_symmetric(FUNDAMENTAL_N_FFT);
  const auto fft = shared_real_fft(FUNDAMENTAL_N_FFT);
  std::vector<double> frame(FUNDAMENTAL_N_FFT);
  // The frame begins at the sample nearest `start` (ties to even), not centred on it.
  mono.read(static_cast<std::ptrdiff_t>(round_half_even_int(start * sample_rate)), FUNDAMENTAL_N_FFT, frame.data());
  for (std::size_t i = 0; i < FUNDAMENTAL_N_FFT; ++i) frame[i] *= window[i];
  std::vector<Complex> spectrum(fft->bins());
  fft->forward(frame.data(), spectrum.data());
  const double spacing = sample_rate / static_cast<double>(FUNDAMENTAL_N_FFT);
  std::vector<double> levels;
  levels.reserve(frequencies.size());
  for (double f : frequencies) {
    double largest = 0.0;
    // At or above Nyquist the level is taken from a magnitude of 0.
    if (f < sample_rate / 2.0) {
      const Band band = band_around(f, spacing, spectrum.size());
      for (std::size_t k = band.lo; k < band.hi; ++k) largest = std::max(largest, std::abs(spectrum[k]));
    }
    levels.push_back(dbfs(largest));
  }
  return levels;
}

}  // namespace detail

namespace {

// The lower strings (highest first) of which the note is a harmonic and whose
// 2nd and 3rd harmonics that the note lacks all sound within
// FUNDAMENTAL_MAX_DROP_DB of the loudest of the note's first three.
std::vector<int> sounding_lower_strings(const Note& n, const ChannelMajor& audio, double sample_rate, int lowest) {
  // The note's first three harmonics, then per lower string its 2nd and
  // 3rd harmonics that the note does not have.
  const double fp = pitch_frequency(n.pitch());
  std::vector<double> frequencies = {fp, 2.0 * fp, 3.0 * fp};
  std::vector<std::size_t> first_of;  // per candidate: its first frequency's index
  for (const Harmonic& h : HARMONICS) {
    // Candidates descend in pitch, so the first below `lowest` ends the search.
    if (n.pitch() - h.semitones < lowest) break;
    first_of.push_back(frequencies.size());
    const double fq = pitch_frequency(n.pitch() - h.semitones);
    // A harmonic of q that is also one of the note's is skipped: for h = 2 only 3 fq is read, for
    // h = 3 only 2 fq, for h = 4..6 both, so each candidate's range in db holds at least one
    // level.
    for (int k = 2; k <= 3; ++k)
      if (k % h.number != 0) frequencies.push_back(k * fq);
  }
  std::vector<int> strings;
  // No candidate: no spectrum is taken.
  if (first_of.empty()) return strings;
  const std::vector<double> db = detail::window_levels_db(audio, sample_rate, n.start() + FUNDAMENTAL_DELAY, frequencies);
  const double own = std::max({db[0], db[1], db[2]});
  for (std::size_t c = 0; c < first_of.size(); ++c) {
    const std::size_t end = c + 1 < first_of.size() ? first_of[c + 1] : db.size();
    const double weakest = *std::min_element(db.begin() + static_cast<std::ptrdiff_t>(first_of[c]),
                                             db.begin() + static_cast<std::ptrdiff_t>(end));
    // Every one of q's levels must pass: with the note's loudest at -20 dB, a weakest at -31 dB
    // keeps q and one at -33 dB drops it.
    if (weakest >= own - FUNDAMENTAL_MAX_DROP_DB) strings.push_back(n.pitch() - HARMONICS[c].semitones);
  }
  return strings;
}

}  // namespace

Notes move_to_fundamentals(const Notes& notes, const ChannelMajor& audio, double sample_rate, int lowest) {
  const Notes ordered = sorted_notes(notes);
  // Nothing to judge, or no usable rate: the notes come back only sorted.
  if (ordered.empty() || !(sample_rate > 0.0)) return ordered;
  Notes moved;
  moved.reserve(ordered.size());
  // Per pitch, the notes so far (in order of onset) with the latest end up
  // to each of them.
  std::map<int, std::vector<std::pair<double, double>>> sounding;
  // Whether a note of `pitch` that began well before `start` still sounds
  // there: then its harmonics are that string ringing on.
  const auto rings = [&sounding](int pitch, double start) {
    const auto it = sounding.find(pitch);
    if (it == sounding.end()) return false;
    const auto& notes_of_pitch = it->second;
    // Finds the last entry that began more than FUNDAMENTAL_SAME_ONSET before `start`; its second
    // field is the latest end of every note of the pitch up to it. Example: q notes 1.0–2.0 and
    // 1.5–1.7 are kept as (1.0, 2.0) and (1.5, 2.0), so a note at 1.8 finds 2.0 > 1.8 and q rings.
    const auto after = std::lower_bound(notes_of_pitch.begin(), notes_of_pitch.end(), start - FUNDAMENTAL_SAME_ONSET,
                                        [](const std::pair<double, double>& m, double t) { return m.first < t; });
    return after != notes_of_pitch.begin() && std::prev(after)->second > start;
  };
  // A string struck again while its earlier note still rings: the steepest
  // rise of its band level around the onset, searched as
  // refine_onsets_by_attack does.
  std::map<int, std::vector<double>> envelopes;
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  const auto struck_again = [&](int pitch, double start) {
    auto it = envelopes.find(pitch);
    // Each pitch's band energy is computed on first ask and kept for the rest of the call; inside
    // an open BandEnergyScope on this audio it comes from that scope's store.
    if (it == envelopes.end()) it = envelopes.emplace(pitch, detail::pitch_band_energy(audio, sample_rate, {pitch}).at(pitch)).first;
    const std::vector<double>& level = it->second;
    const auto frames = static_cast<std::int64_t>(level.size());
    const std::int64_t k = round_half_even_int(start * frames_per_second);
    const auto back = static_cast<std::int64_t>(ATTACK_SEARCH.look_back * frames_per_second);
    const auto ahead = static_cast<std::int64_t>(ATTACK_SEARCH.look_ahead * frames_per_second);
    // Frames from look_back before the onset to look_ahead after it, clipped so f + rise_frames
    // stays inside; any rise of min_rise_db within rise_frames frames counts, not only the
    // steepest.
    for (std::int64_t f = std::max<std::int64_t>(0, k - back);
         f < std::min(frames - ATTACK_SEARCH.rise_frames, k + ahead); ++f)
      if (dbfs(level[static_cast<std::size_t>(f + ATTACK_SEARCH.rise_frames)]) -
              dbfs(level[static_cast<std::size_t>(f)]) >=
          ATTACK_SEARCH.min_rise_db)
        return true;
    return false;
  };
  for (const Note& n : ordered) {
    int pitch = n.pitch();
    for (int q : sounding_lower_strings(n, audio, sample_rate, lowest))
      if (!rings(q, n.start()) || struck_again(q, n.start())) pitch = q;
    moved.push_back(pitch == n.pitch() ? n : Note(n.start(), n.end(), pitch, n.velocity()));
    auto& notes_of_pitch = sounding[pitch];
    // Kept under the chosen pitch, so later notes see this string ringing; the second field
    // carries the running latest end that rings reads.
    notes_of_pitch.emplace_back(n.start(), std::max(n.end(), notes_of_pitch.empty() ? n.end() : notes_of_pitch.back().second));
  }
  // One struck string recognised as a note and its harmonics: one note.
  const Notes again = sorted_notes(moved);
  Notes out;
  out.reserve(again.size());
  std::map<int, std::size_t> last;  // pitch -> output position of its latest note
  for (const Note& n : again) {
    const auto it = last.find(n.pitch());
    if (it != last.end()) {
      const Note& p = out[it->second];
      // A note joins the pitch's latest kept note when it begins within FUNDAMENTAL_SAME_ONSET of
      // that note's start and before its end; the joined note keeps the kept one's start.
      if (n.start() - p.start() <= FUNDAMENTAL_SAME_ONSET && n.start() < p.end()) {
        out[it->second] = Note(p.start(), std::max(p.end(), n.end()), p.pitch(), std::max(p.velocity(), n.velocity()));
        continue;
      }
    }
    // Stored before the push, so it indexes the note about to be added.
    last[n.pitch()] = out.size();
    out.push_back(n);
  }
  return out;
}

double split_spacing(double bpm) {
  if (!(bpm > 0.0)) return SPLIT_MAX_SPACING;
  // At 120 BPM: 0.75 * 60 / 120 / 4 = 0.094 s; at 100 BPM it is 0.1125 s, capped to 0.1. A tempo
  // that is not positive, or NaN, gives the cap.
  return std::min(SPLIT_MAX_SPACING, SPLIT_SIXTEENTH_SHARE * 60.0 / bpm / 4.0);
}

Notes merge_split_notes(const Notes& notes, double spacing) {
  Notes out;
  out.reserve(notes.size());
  for (const Note& n : sorted_notes(notes)) {
    if (!out.empty()) {
      const Note& p = out.back();
      // Only the latest output note is compared, whatever its pitch, and its start is the first
      // piece's. With spacing 0.094, 1.00–1.05 and 1.06–1.20 join as 1.00–1.20, but a piece at
      // 1.21 does not. An overlap passes the gap test.
      if (p.pitch() == n.pitch() && n.start() - p.end() <= SPLIT_MAX_GAP && n.start() - p.start() < spacing) {
        out.back() = Note(p.start(), std::max(p.end(), n.end()), p.pitch(), std::max(p.velocity(), n.velocity()));
        continue;
      }
    }
    out.push_back(n);
  }
  return out;
}

Notes fill_restrikes(const Notes& notes, const ChannelMajor& audio, double sample_rate, int lowest, double spacing) {
  Notes out = sorted_notes(notes);
  if (out.empty() || !(sample_rate > 0.0)) return out;
  const double frames_per_second = sample_rate / static_cast<double>(detail::ATTACK_HOP);
  std::map<int, std::vector<double>> levels;  // per pitch, its band level in dB
  // Levels in dB, computed once per pitch for the call.
  const auto level_of = [&](int pitch) -> const std::vector<double>& {
    auto it = levels.find(pitch);
    if (it == levels.end()) {
      std::vector<double> db = detail::pitch_band_energy(audio, sample_rate, {pitch}).at(pitch);
      for (double& v : db) v = dbfs(v);
      it = levels.emplace(pitch, std::move(db)).first;
    }
    return it->second;
  };
  // The audio's length in seconds serves as the next onset after the last notes.
  const double length = static_cast<double>(audio.frames) / sample_rate;
  // out grows as strikes are inserted after i, so each added strike is searched in turn for a
  // further one.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Held by value: out[i] is rewritten and out grows below while n is still read.
    const Note n = out[i];
    std::size_t next = i + 1;
    while (next < out.size() && !(out[next].start() > n.start())) ++next;
    const double next_onset = next < out.size() ? out[next].start() : length;
    const std::vector<double>& db = level_of(n.pitch());
    const auto frames = static_cast<std::int64_t>(db.size());
    // The peak of the note's own attack.
    const std::int64_t k = round_half_even_int(n.start() * frames_per_second);
    double attack_peak = -std::numeric_limits<double>::infinity();
    // The attack's peak over frames from rise_frames before the onset to 2 * rise_frames + 2 after
    // it.
    for (std::int64_t f = std::max<std::int64_t>(0, k - ATTACK_SEARCH.rise_frames);
         f < std::min(frames, k + 2 * ATTACK_SEARCH.rise_frames + 2); ++f)
      attack_peak = std::max(attack_peak, db[static_cast<std::size_t>(f)]);
    // The search runs from `spacing` after the onset to RESTRIKE_FILL_BEFORE_NEXT before the next
    // onset, clipped so f + rise_frames stays inside; an empty range leaves best at -1.
    const std::int64_t a = std::max<std::int64_t>(0, round_half_even_int((n.start() + spacing) * frames_per_second));
    const std::int64_t b = std::min(frames - ATTACK_SEARCH.rise_frames,
                                    round_half_even_int((next_onset - RESTRIKE_FILL_BEFORE_NEXT) * frames_per_second));
    std::int64_t best = -1;
    double steepest = -std::numeric_limits<double>::infinity();
    for (std::int64_t f = a; f < b; ++f) {
      const double rise = db[static_cast<std::size_t>(f + ATTACK_SEARCH.rise_frames)] - db[static_cast<std::size_t>(f)];
      if (rise > steepest) {  // strict: the first frame wins ties
        steepest = rise;
        best = f;
      }
    }
    // A rise under RESTRIKE_FILL_RISE_DB, or one whose level tops out more than
    // RESTRIKE_FILL_BELOW_DB under the note's own attack, is no strike.
    if (best < 0 || steepest < RESTRIKE_FILL_RISE_DB) continue;
    double reached = -std::numeric_limits<double>::infinity();
    for (std::int64_t f = best; f < std::min(frames, best + 2 * ATTACK_SEARCH.rise_frames + 2); ++f)
      reached = std::max(reached, db[static_cast<std::size_t>(f)]);
    if (reached < attack_peak - RESTRIKE_FILL_BELOW_DB) continue;
    // The middle of the rise: the best frame plus half of rise_frames, in seconds.
    const double t = (static_cast<double>(best) + 0.5 * ATTACK_SEARCH.rise_frames) / frames_per_second;
    // A note still sounding hands its end to the strike; otherwise, with n at 1.0–1.2, a strike at
    // 1.5 and the next onset at 2.0, the strike ends at min(2.0, 1.7) = 1.7.
    const double end = n.end() > t ? n.end() : std::min(next_onset, t + n.duration());
    Note strike(t, end, n.pitch(), n.velocity());
    const std::vector<int> lower = sounding_lower_strings(strike, audio, sample_rate, lowest);
    // The list comes highest first, so back() is the lowest string; unlike move_to_fundamentals,
    // there is no check for a string ringing on.
    if (!lower.empty()) strike = Note(t, end, lower.back(), n.velocity());
    // Any note of the chosen pitch within FUNDAMENTAL_SAME_ONSET of t, including one added earlier
    // in this loop, blocks the strike.
    const bool known = std::any_of(out.begin(), out.end(), [&](const Note& m) {
      return m.pitch() == strike.pitch() && std::fabs(m.start() - t) <= FUNDAMENTAL_SAME_ONSET;
    });
    if (known) continue;
    // n ends where its string is struck again.
    if (n.end() > t) out[i] = n.with_end(t);
    // Inserted after n's chord partners; the final sort restores the canonical order wherever t
    // lands.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(next), strike);
  }
  return sorted_notes(out);
}

}  // namespace morvelin
