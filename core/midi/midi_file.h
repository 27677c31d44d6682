// A small Standard MIDI File writer: one named instrument track per part,
// each with its General MIDI program, and one tempo for the whole file.
// Thread-safety: pure functions over their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/output_file.h"
#include "core/notes_model/notes.h"

namespace morvelin {

// General MIDI program (0-based) of a lower-case stem name: bass 33, guitar
// 27, piano 0, vocals 53, other 48; 0 for any other name, drums included.
int gm_program(const std::string& stem);

// Ordered entries: stem name and its notes (times in seconds).
using MidiTracks = std::vector<std::pair<std::string, Notes>>;

constexpr int MIDI_TICKS_PER_QUARTER = 960;

// Text of the marker at the song's first beat, in the tempo track.
extern const char* const FIRST_BEAT_MARKER;  // "First beat"

// Writes (or replaces) `path`: a format-1 file with a tempo track and one
// track per entry, named after the stem in upper case. Velocities are clipped
// to 1..127 and pitches to 0..127; a note ends at least 1 ms (and one tick)
// after its start. The whole file runs at `tempo` in 4/4 from tick 0, so
// every note keeps its time in seconds from the file's start, also in a DAW
// that places the clip at its project tempo. With first_beat (seconds; a
// negative time is moved forward by whole beats), the tempo track holds a
// marker there, so the grid can be lined up with the song's beats.
// The file appears under its name only when complete (written beside it
// under a temporary name first), so a failed write leaves any earlier file
// as it was. Throws std::invalid_argument for a tempo that is not a positive
// number or a first beat that is not finite (nothing is written), and
// std::runtime_error with the file system's message when the file cannot be
// written. A symbolic link at `path` is written through and a replaced file
// keeps its permissions (output_file.h).
void write_midi(const MidiTracks& tracks, const std::string& path, double tempo = 120.0,
                std::optional<double> first_beat = std::nullopt);

// The same file into the temporary of `file`, which keeps its temporary name
// (for files that take their names together, commit_together).
void write_midi(const MidiTracks& tracks, const OutputFile& file, double tempo = 120.0,
                std::optional<double> first_beat = std::nullopt);

}  // namespace morvelin
