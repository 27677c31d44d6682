// A small Standard MIDI File writer: one named instrument track per part,
// each with its General MIDI program, and one tempo for the whole file.
// Thread-safety: pure functions over their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/output_file.h"
#include "core/transcription/notes.h"

namespace morvelin {

// General MIDI program (0-based) of a lower-case stem name: bass 33, guitar
// 27, piano 0, vocals 53, other 48; 0 for any other name, drums included.
int gm_program(const std::string& stem);

// Ordered entries: stem name and its notes (times in seconds).
using MidiTracks = std::vector<std::pair<std::string, Notes>>;

constexpr int MIDI_TICKS_PER_QUARTER = 960;

// Length in seconds of the lead-in of a file whose beats fall on
// first_beat + k x 60 / tempo: the first beat's time folded into 0.5 to 1.5
// beats, so the lead-in tempo stays within 2/3 and 2 times the song's.
double midi_lead_in(double tempo, double first_beat);

// Writes (or replaces) `path`: a format-1 file with a tempo track and one
// track per entry, named after the stem in upper case. Velocities are clipped
// to 1..127 and pitches to 0..127; a note ends at least 1 ms (and one tick)
// after its start. Every note keeps its time in seconds from the file's start.
// Without first_beat the whole file runs at `tempo` in 4/4. With it, the
// file's beat grid lies on the song's: one quarter of lead-in (a 1/4 bar
// lasting midi_lead_in seconds), then `tempo` in 4/4 from the first beat on;
// when the lead-in is a plain beat at `tempo` there is no extra bar.
// The file appears under its name only when complete (written beside it
// under a temporary name first), so a failed write leaves any earlier file
// as it was. Throws std::invalid_argument for a tempo that is not a positive
// number (nothing is written), and std::runtime_error with the file system's
// message when the file cannot be written.
// A symbolic link at `path` is written through and a replaced file keeps
// its permissions (output_file.h).
void write_midi(const MidiTracks& tracks, const std::string& path, double tempo = 120.0,
                std::optional<double> first_beat = std::nullopt);

// The same file into the temporary of `file`, which keeps its temporary name
// (for files that take their names together, commit_together).
void write_midi(const MidiTracks& tracks, const OutputFile& file, double tempo = 120.0,
                std::optional<double> first_beat = std::nullopt);

}  // namespace morvelin
