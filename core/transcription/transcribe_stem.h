// The per-stem pipeline that finishes raw recognised notes into DAW-ready
// notes: the steps of the stem's recipe (stem_recipe.h), in order, from the
// clean-up chain through the checks against the audio, the local-silence
// drop and the release to quantisation and overlap clipping.
// Thread-safety: pure functions; any thread (the MIDI export worker's).
#pragma once

#include <optional>
#include <string>

#include "core/base/audio_types.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/notes.h"

namespace morvelin {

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
  // The recogniser's onset output for this stem (frames x NOTE_BINS); null:
  // the steps judge onsets by the audio alone.
  const basic_pitch::Activations* onsets = nullptr;
  NoteTrace trace;  // sees the notes after every step; none: nothing is reported
};

// `audio` is the stem, channel-major at sample_rate; `stem` its lower-case name.
Notes transcribe_stem(const ChannelMajor& audio, const std::string& stem, double sample_rate, const Notes& notes,
                      const StemPipelineOptions& options = {});

// Settings of postprocess.
struct PostprocessSettings {
  NoteTrace trace;  // none: nothing is reported
};

// The clean-up head of the stem's recipe: its steps up to and including the
// repeat merging (range gate, quiet and short drops, onsets of chords, octave
// ghosts, repeats). Without audio at a known rate the steps that listen fall
// back to the velocity rules. `audio` (channel-major, a one-channel array for
// mono) may be null. Canonical order.
Notes postprocess(const Notes& notes, const std::string& stem, const ChannelMajor* audio = nullptr,
                  double sample_rate = 0.0, const PostprocessSettings& settings = {});

}  // namespace morvelin
