#include "core/transcription/transcribe_stem.h"

#include "core/transcription/transcribe_bass.h"
#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_contour.h"
#include "core/transcription/transcribe_grid.h"
#include "core/transcription/transcribe_silence.h"
#include "core/transcription/transcribe_verify.h"

namespace morvelin {

const std::set<std::string>& reliable_stems() {
  static const std::set<std::string> stems = {"bass", "vocals"};
  return stems;
}

Notes transcribe_stem(const ChannelMajor& audio, const std::string& stem, double sample_rate, const Notes& notes,
                      const StemPipelineOptions& options) {
  // Clean first: with the obvious false notes gone, the check against the
  // audio has fewer notes to share the signal among.
  const auto trace = [&options](const char* step, const Notes& out) {
    if (options.trace) options.trace(step, out);
  };
  trace("raw", notes);
  // The steps below each look at the pitch bands of this stem's audio: one
  // pass over it serves them all.
  const detail::BandEnergyScope bands(audio, sample_rate);
  PostprocessSettings cleanup;
  cleanup.trace = options.trace;
  Notes out = notes;
  if (options.contour != nullptr && contour_pitch_stems().count(stem) != 0) {
    // First, so that the pieces of one sung note the posteriorgram named on
    // both sides of a semitone merge as one pitch.
    out = name_by_contour(out, *options.contour);
    trace("contour", out);
  }
  out = postprocess(out, stem, &audio, sample_rate, cleanup);
  if (fundamental_stems().count(stem) != 0) {
    // Before the check against the audio, which judges each note by its
    // pitch's harmonic series.
    out = move_to_fundamentals(out, audio, sample_rate, stem_range(stem).lowest);
    trace("fundamental", out);
  }
  if (reliable_stems().count(stem) != 0) {
    out = verify_with_audio(out, audio, sample_rate, verify_settings(stem));
    trace("verify", out);
  }
  if (monophonic_stems().count(stem) != 0) {
    out = refine_onsets_by_attack(out, audio, sample_rate);
    trace("attack", out);
  }
  if (rise_onset_stems().count(stem) != 0) {
    out = move_onsets_to_rise(out, audio, sample_rate);
    trace("rise", out);
  }
  if (precursor_stems().count(stem) != 0) {
    out = drop_precursors(out, audio, sample_rate);
    trace("precursor", out);
  }
  if (split_merge_stems().count(stem) != 0) {
    out = merge_split_notes(out, split_spacing(options.bpm.value_or(0.0)));
    trace("split", out);
  }
  if (restrike_fill_stems().count(stem) != 0) {
    out = fill_restrikes(out, audio, sample_rate, stem_range(stem).lowest, split_spacing(options.bpm.value_or(0.0)));
    trace("restrike", out);
  }
  if (options.mix != nullptr) {
    out = drop_when_stem_is_quiet(out, audio, *options.mix, sample_rate);
    trace("silence", out);
  }
  // Ends where the pitch's sound is let go, not where its release tail fades.
  out = trim_release_tails(out, audio, sample_rate, RELEASE_DROP_DB, release_span(stem));
  trace("release", out);
  const double bpm = options.bpm.value_or(0.0);
  if (bpm != 0.0 && options.quantize_strength > 0.0) {
    QuantizeSettings settings;
    // The lines of the song's grid, which the file's single tempo keeps.
    settings.offset = options.grid_offset;
    if (options.grid_offset && rise_onset_stems().count(stem) != 0) {
      out = late_onsets_to_beats(out, audio, sample_rate, bpm, *settings.offset);
      trace("late", out);
    }
    settings.division =
        options.division.value_or(0) != 0 ? *options.division : detect_division(out, bpm, DIVISION_THRESHOLD, settings.offset);
    settings.strength = options.quantize_strength;
    out = quantize(out, bpm, settings);
    trace("quantize", out);
  }
  // Last, because merging and quantising are what create same-pitch overlaps.
  out = clip_same_pitch_overlaps(out);
  if (monophonic_stems().count(stem) != 0) out = clip_at_next_onset(out);
  trace("overlaps", out);
  return out;
}

}  // namespace morvelin
