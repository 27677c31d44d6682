// The per-stem pipeline that finishes raw recognised notes into DAW-ready
// notes: clean-up chain, for bass notes moved down to the string heard,
// verification against the audio and onsets moved to their attacks (bass
// and vocals; for bass then split pieces joined and missed restrikes filled
// in) or back to where a slow attack began
// ("other"), the local-silence drop, held "other" notes named late moved
// back to their beat on the song's grid, ends cut at the
// release, quantisation and overlap clipping (for bass and vocals also at
// the next note's onset).
// Thread-safety: pure function; any thread (the MIDI export worker's).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/base/audio_types.h"
#include "core/transcription/basic_pitch.h"
#include "core/transcription/notes.h"

namespace morvelin {

// Stems whose notes are verified against the audio.
const std::set<std::string>& reliable_stems();  // {"bass", "vocals"}

struct StemPipelineOptions {
  std::optional<double> bpm;        // no quantisation when absent or 0
  std::optional<int> division;      // detected when absent or 0
  // Time of a beat of the song's grid (from the drums), shared by every stem;
  // absent: the phase comes from the stem's own onsets.
  std::optional<double> grid_offset;
  double quantize_strength = 1.0;   // no quantisation when <= 0
  const ChannelMajor* mix = nullptr;  // sum of all stems; no local-silence drop when null
  // The recogniser's contour output for this stem (frames x CONTOUR_BINS);
  // null: notes keep the posteriorgram's pitch.
  const basic_pitch::Activations* contour = nullptr;
  NoteTrace trace;  // sees the notes after every step; none: nothing is reported
};

// `audio` is the stem, channel-major at sample_rate; `stem` its lower-case name.
Notes transcribe_stem(const ChannelMajor& audio, const std::string& stem, double sample_rate, const Notes& notes,
                      const StemPipelineOptions& options = {});

}  // namespace morvelin
