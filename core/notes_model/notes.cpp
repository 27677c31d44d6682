/*
 * Implements the note helpers: canonical sorting, stem pitch ranges, and the first filters of the
 * clean-up chain. The order-preserving filters share one copy_if helper. Ghost removal and repeat
 * merging both sort into canonical order first and return that order. remove_octave_ghosts asks
 * detail::octave_ghosts for (ghost, strong) position pairs and then leaves the ghosts out.
 * merge_repeats walks the sorted notes once, tracking per pitch the last kept note it may
 * lengthen.
 */
#include "core/notes_model/notes.h"

#include <algorithm>
#include <numeric>
#include <sstream>
#include <unordered_map>

namespace morvelin {

std::string to_string(const Note& note) {
  std::ostringstream out;
  // 17 significant digits print any double in a form that reads back as the same value, so failing
  // comparisons show exact times.
  out.precision(17);
  out << "Note(" << note.start() << "-" << note.end() << " p" << note.pitch() << " v" << note.velocity() << ")";
  return out.str();
}

Notes sorted_notes(const Notes& notes) {
  Notes out = notes;
  // stable_sort keeps notes with equal start and pitch in input order, so duplicates come out in a
  // fixed, repeatable order.
  std::stable_sort(out.begin(), out.end(), [](const Note& a, const Note& b) {
    if (a.start() != b.start()) return a.start() < b.start();
    return a.pitch() < b.pitch();
  });
  return out;
}

const std::map<std::string, PitchRange>& stem_ranges() {
  static const std::map<std::string, PitchRange> ranges = {
      {"bass", {24, 60}}, {"guitar", {40, 88}}, {"piano", {21, 108}}, {"vocals", {36, 84}}, {"other", {21, 108}},
  };
  return ranges;
}

PitchRange stem_range(const std::string& stem) {
  const auto& ranges = stem_ranges();
  const auto it = ranges.find(stem);
  // Unlisted stems get the full MIDI range 0..127, so the gate keeps every note of such a stem
  // whose pitch lies in that range.
  return it == ranges.end() ? PitchRange{0, 127} : it->second;
}

const std::vector<std::string>& transcribable_stems() {
  static const std::vector<std::string> stems = {"bass", "guitar", "piano", "vocals", "other"};
  return stems;
}

bool is_transcribable(const std::string& stem) {
  const auto& stems = transcribable_stems();
  return std::find(stems.begin(), stems.end(), stem) != stems.end();
}

namespace {

template <typename Keep>
Notes filter_notes(const Notes& notes, Keep keep) {
  Notes out;
  out.reserve(notes.size());
  std::copy_if(notes.begin(), notes.end(), std::back_inserter(out), keep);
  return out;
}

}  // namespace

Notes apply_range_gate(const Notes& notes, const std::string& stem) {
  const PitchRange range = stem_range(stem);
  // Both bounds are inclusive: for "bass", pitches 24 and 60 pass while 23 and 61 do not.
  return filter_notes(notes, [&](const Note& n) { return range.lowest <= n.pitch() && n.pitch() <= range.highest; });
}

Notes drop_quiet(const Notes& notes, int min_velocity) {
  return filter_notes(notes, [&](const Note& n) { return n.velocity() >= min_velocity; });
}

Notes drop_short(const Notes& notes, double min_duration) {
  return filter_notes(notes, [&](const Note& n) { return n.duration() >= min_duration; });
}

namespace detail {

std::vector<std::pair<std::size_t, std::size_t>> octave_ghosts(const Notes& ordered, double velocity_ratio,
                                                               double min_overlap) {
  const std::size_t n = ordered.size();
  std::vector<std::size_t> visit(n);
  std::iota(visit.begin(), visit.end(), std::size_t{0});
  // Loudest first; the sort is stable, so equal velocities are visited in canonical order.
  std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) {
    return ordered[a].velocity() > ordered[b].velocity();
  });

  // Only notes of the same pitch class can be ghosts of one another, so each
  // strong note scans just its pitch class; within it positions stay in
  // canonical order, which keeps the result identical to the full scan.
  std::unordered_map<int, std::vector<std::size_t>> by_class;
  // The pitch class is normalised to 0..11 even for negative pitches: -1 % 12 is -1 in C++, and
  // adding 12 then taking the modulo again gives 11.
  for (std::size_t j = 0; j < n; ++j) by_class[((ordered[j].pitch() % 12) + 12) % 12].push_back(j);

  std::vector<char> dropped(n, 0);
  std::vector<std::pair<std::size_t, std::size_t>> ghosts;
  for (std::size_t i : visit) {
    // A note already dropped as a ghost is not used as a strong note, so it removes nothing.
    if (dropped[i]) continue;
    const Note& strong = ordered[i];
    const double limit = velocity_ratio * static_cast<double>(strong.velocity());
    for (std::size_t j : by_class[((strong.pitch() % 12) + 12) % 12]) {
      if (j == i || dropped[j]) continue;
      const Note& other = ordered[j];
      const int interval = other.pitch() - strong.pitch();
      // Within one pitch class, this leaves out only notes of the same pitch, which are never
      // ghosts of each other.
      if (interval == 0 || interval % 12 != 0) continue;
      // The velocity must be strictly below the limit: with strong velocity 100 and ratio 0.75 the
      // limit is 75, so 74 is a ghost and 75 is not. The negated form, like the overlap test
      // below, also skips the pair when NaN is involved.
      if (!(static_cast<double>(other.velocity()) < limit)) continue;
      const double overlap = std::min(strong.end(), other.end()) - std::max(strong.start(), other.start());
      if (!(overlap > 0.0)) continue;
      // Overlap is measured against the shorter note: strong 0-2 s and other 1.5-2.5 s overlap by
      // 0.5 s, the shorter lasts 1 s, so min_overlap 0.5 just drops the other.
      if (overlap >= min_overlap * std::min(strong.duration(), other.duration())) {
        dropped[j] = 1;
        ghosts.emplace_back(j, i);
      }
    }
  }
  return ghosts;
}

}  // namespace detail

Notes remove_octave_ghosts(const Notes& notes, double velocity_ratio, double min_overlap) {
  // Ghost positions index this sorted copy, so both the marking and the output walk it.
  const Notes ordered = sorted_notes(notes);
  std::vector<char> dropped(ordered.size(), 0);
  for (const auto& ghost : detail::octave_ghosts(ordered, velocity_ratio, min_overlap)) dropped[ghost.first] = 1;
  Notes out;
  out.reserve(ordered.size());
  for (std::size_t j = 0; j < ordered.size(); ++j) {
    if (!dropped[j]) out.push_back(ordered[j]);
  }
  return out;
}

Notes merge_repeats(const Notes& notes, double max_gap, double restrike_ratio, const RestrikeTest& restruck) {
  Notes out;
  out.reserve(notes.size());
  std::unordered_map<int, std::size_t> kept;  // pitch -> output position of its kept note
  // In canonical order, each note is compared only with the last note of its pitch kept so far.
  for (const Note& n : sorted_notes(notes)) {
    const auto it = kept.find(n.pitch());
    if (it != kept.end()) {
      const Note& p = out[it->second];
      // A later note that starts before the kept note ends gives a negative gap, so it also counts
      // as continuing.
      const bool continues = n.start() - p.end() <= max_gap;
      // E.g. kept 0-1 s v100 and later 1.05-2 s v70, with max_gap 0.06 and ratio 0.8: the gap of
      // 0.05 continues and 70 < 80 is no restrike, so without a restruck test, or with one
      // returning false, the kept note becomes 0-2 s v100.
      const bool restrike = static_cast<double>(n.velocity()) >= restrike_ratio * static_cast<double>(p.velocity());
      if (continues && !restrike && !(restruck && restruck(p, n))) {
        // max keeps the kept note's end when the later note ends inside it; the kept velocity
        // stays, so further notes are compared with it.
        out[it->second] = p.with_end(std::max(p.end(), n.end()));
        continue;
      }
    }
    // Otherwise the later note becomes the kept note for its pitch, and further notes of that
    // pitch are compared with it instead.
    kept[n.pitch()] = out.size();
    out.push_back(n);
  }
  return sorted_notes(out);
}

}  // namespace morvelin
