// The note record passed around the transcription engine, the canonical note
// order, the per-stem pitch ranges and the first filters of the clean-up
// chain (range gate, quiet and short drops, octave-ghost removal, repeat
// merging by velocity).
// Thread-safety: immutable values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvelin {

// One note: onset and release in seconds from the start of the stem, MIDI
// pitch (69 = 440 Hz) and MIDI velocity. Immutable: a step that alters a note
// builds a copy through the with_* helpers. Nothing about the fields is
// checked.
class Note {
 public:
  Note() = default;
  Note(double start, double end, int pitch, int velocity)
      : start_(start), end_(end), pitch_(pitch), velocity_(velocity) {}

  double start() const { return start_; }
  double end() const { return end_; }
  int pitch() const { return pitch_; }
  int velocity() const { return velocity_; }
  double duration() const { return end_ - start_; }

  Note with_start(double start) const { return Note(start, end_, pitch_, velocity_); }
  Note with_end(double end) const { return Note(start_, end, pitch_, velocity_); }
  Note with_times(double start, double end) const { return Note(start, end, pitch_, velocity_); }
  Note with_velocity(int velocity) const { return Note(start_, end_, pitch_, velocity); }

  friend bool operator==(const Note& a, const Note& b) {
    return a.start_ == b.start_ && a.end_ == b.end_ && a.pitch_ == b.pitch_ && a.velocity_ == b.velocity_;
  }
  friend bool operator!=(const Note& a, const Note& b) { return !(a == b); }

 private:
  double start_ = 0.0;
  double end_ = 0.0;
  int pitch_ = 0;
  int velocity_ = 0;
};

using Notes = std::vector<Note>;

// Sees the notes after each named step of a pipeline ("range", "quiet",
// "short", "ghosts", "repeats", ...), for measuring what each rule does.
using NoteTrace = std::function<void(const std::string& step, const Notes& notes)>;

// Readable form for test failures and logs: "Note(0.5-1.25 p60 v100)".
std::string to_string(const Note& note);

// Canonical order: ascending start, then ascending pitch; ties keep their
// input order (stable).
Notes sorted_notes(const Notes& notes);

// Inclusive pitch range an instrument can physically produce.
struct PitchRange {
  int lowest;
  int highest;
};

// "bass" 24..60, "guitar" 40..88, "piano" 21..108, "vocals" 36..84,
// "other" 21..108.
const std::map<std::string, PitchRange>& stem_ranges();
// The range of a stem; 0..127 for a stem that is not listed (e.g. "drums").
PitchRange stem_range(const std::string& stem);

// Stems that can be turned into MIDI, in the order the export considers them.
const std::vector<std::string>& transcribable_stems();  // bass, guitar, piano, vocals, other
bool is_transcribable(const std::string& stem);

constexpr int DEFAULT_MIN_VELOCITY = 18;
constexpr double DEFAULT_MIN_DURATION = 0.045;
constexpr double DEFAULT_GHOST_VELOCITY_RATIO = 0.75;
constexpr double DEFAULT_GHOST_MIN_OVERLAP = 0.5;
constexpr double DEFAULT_MERGE_MAX_GAP = 0.06;
constexpr double DEFAULT_RESTRIKE_RATIO = 0.8;

// Keeps notes whose pitch lies in the stem's range. Input order.
Notes apply_range_gate(const Notes& notes, const std::string& stem);

// Keeps notes with velocity >= min_velocity. Input order.
Notes drop_quiet(const Notes& notes, int min_velocity = DEFAULT_MIN_VELOCITY);

// Keeps notes with duration >= min_duration, compared exactly. Input order.
Notes drop_short(const Notes& notes, double min_duration = DEFAULT_MIN_DURATION);

// Drops notes that sound together with a stronger note one or more octaves
// away and are clearly weaker (velocity < velocity_ratio x the strong one,
// overlap > 0 and >= min_overlap x the shorter duration). Strong notes are
// visited loudest first; a dropped note removes nothing. Canonical order.
Notes remove_octave_ghosts(const Notes& notes, double velocity_ratio = DEFAULT_GHOST_VELOCITY_RATIO,
                           double min_overlap = DEFAULT_GHOST_MIN_OVERLAP);

namespace detail {
// The octave ghosts of notes already in canonical order: pairs of (ghost,
// the strong note that removes it), positions in that order, in the order
// remove_octave_ghosts finds them.
std::vector<std::pair<std::size_t, std::size_t>> octave_ghosts(const Notes& ordered, double velocity_ratio,
                                                               double min_overlap);
}  // namespace detail

// Joins a held note the recogniser split in two: a later note of the same
// pitch that starts within max_gap of the kept note's end and is not a
// restrike (velocity < restrike_ratio x the kept note's, and `restruck`, when
// given, false for the kept note and the later one) lengthens the kept note.
// Canonical order.
using RestrikeTest = std::function<bool(const Note& kept, const Note& later)>;
Notes merge_repeats(const Notes& notes, double max_gap = DEFAULT_MERGE_MAX_GAP,
                    double restrike_ratio = DEFAULT_RESTRIKE_RATIO, const RestrikeTest& restruck = {});

}  // namespace morvelin

template <>
struct std::hash<morvelin::Note> {
  std::size_t operator()(const morvelin::Note& n) const noexcept {
    std::size_t h = std::hash<double>()(n.start());
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<double>()(n.end()));
    mix(std::hash<int>()(n.pitch()));
    mix(std::hash<int>()(n.velocity()));
    return h;
  }
};
