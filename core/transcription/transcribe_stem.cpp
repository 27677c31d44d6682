/*
 * Runs the stem's recipe, a sequence of step variants from stem_recipe, over the notes in order.
 * run_step dispatches each variant to its function, or returns nothing when something it needs is
 * missing (audio, sample rate, mix, contour, tempo or grid offset); run_steps then keeps the notes
 * as they were and skips the trace. transcribe_stem runs the whole recipe with the caller's
 * options, while postprocess runs only the head up to the first RepeatStep with empty options, so
 * the steps that need a contour, mix or tempo never apply there.
 */
#include "core/transcription/transcribe_stem.h"

#include <type_traits>

#include "core/transcription/stem_recipe.h"
#include "core/transcription/transcribe_bass.h"
#include "core/transcription/transcribe_cleanup.h"
#include "core/transcription/transcribe_contour.h"
#include "core/transcription/transcribe_grid.h"
#include "core/transcription/transcribe_silence.h"
#include "core/transcription/transcribe_verify.h"

namespace morvelin {
namespace {

// What the steps read besides the notes.
struct StepInput {
  const std::string& stem;
  const ChannelMajor* audio;  // may be null (postprocess without audio)
  double sample_rate;
  // Held by reference: postprocess's local default options must outlive run_steps, which they do.
  const StemPipelineOptions& options;

  // The steps that listen need the audio at a known rate.
  bool hears() const { return audio != nullptr && sample_rate != 0.0; }
  // An absent bpm reads as 0, which quantises() and split_spacing receive.
  double bpm() const { return options.bpm.value_or(0.0); }
  bool quantises() const { return bpm() != 0.0 && options.quantize_strength > 0.0; }
};

// One step over the notes; none when the step does not apply to this run
// (then it is not traced either).
std::optional<Notes> run_step(const PipelineStep& step, const Notes& in, const StepInput& x) {
  // The if constexpr chain ends in a static_assert, so a new step alternative fails to compile
  // until it gets a case here.
  return std::visit(
      [&](const auto& s) -> std::optional<Notes> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ContourStep>) {
          if (x.options.contour == nullptr) return std::nullopt;
          return name_by_contour(join_scoops(in, *x.options.contour), *x.options.contour);
        } else if constexpr (std::is_same_v<S, RangeStep>) {
          return apply_range_gate(in, x.stem);
        } else if constexpr (std::is_same_v<S, QuietStep>) {
          return drop_quiet(in, s.min_velocity);
        } else if constexpr (std::is_same_v<S, ShortStep>) {
          return drop_short(in, s.min_duration);
        } else if constexpr (std::is_same_v<S, ChordOnsetStep>) {
          if (!x.hears()) return std::nullopt;
          return refine_onsets_by_attack(in, *x.audio, x.sample_rate, true, s.search);
        } else if constexpr (std::is_same_v<S, GhostStep>) {
          // A heard check without audio at a known rate is not a power_chords check either, so it
          // falls through to the plain velocity-ratio rule.
          if (s.check == GhostCheck::heard && x.hears())
            return remove_octave_ghosts_heard(in, *x.audio, x.sample_rate, s, x.options.onsets);
          if (s.check == GhostCheck::power_chords) return remove_octave_ghosts_but_power_chords(in, s);
          return remove_octave_ghosts(in, s.velocity_ratio);
        } else if constexpr (std::is_same_v<S, RepeatStep>) {
          // The attack and restrike checks likewise fall back to merge_repeats when the audio
          // cannot be heard.
          if (s.check == RepeatCheck::attack && x.hears())
            return merge_repeats_by_attack(in, *x.audio, x.sample_rate, s, x.options.onsets);
          if (s.check == RepeatCheck::restrike && x.hears())
            return merge_repeats_heard(in, *x.audio, x.sample_rate, s);
          return merge_repeats(in, s.max_gap, s.restrike_ratio);
        } else if constexpr (std::is_same_v<S, SilenceStep>) {
          if (x.audio == nullptr || x.options.mix == nullptr) return std::nullopt;
          const Notes kept = drop_when_stem_is_quiet(in, *x.audio, *x.options.mix, x.sample_rate);
          // Leak removal runs only when leak_below_db is set, and only on the notes the
          // local-silence drop kept.
          if (!s.leak_below_db) return kept;
          return drop_leaked_notes(kept, *x.audio, *x.options.mix, x.sample_rate, *s.leak_below_db, s.leak_span);
        } else if constexpr (std::is_same_v<S, LateStep>) {
          // Moving late onsets needs the audio, an active quantisation and the song's grid offset;
          // without any of them the step is skipped.
          if (x.audio == nullptr || !x.quantises() || !x.options.grid_offset) return std::nullopt;
          return late_onsets_to_beats(in, *x.audio, x.sample_rate, x.bpm(), *x.options.grid_offset, s,
                                      x.options.onsets);
        } else if constexpr (std::is_same_v<S, QuantizeStep>) {
          if (!x.quantises()) return std::nullopt;
          QuantizeSettings settings;
          // The lines of the song's grid, which the file's single tempo keeps.
          settings.offset = x.options.grid_offset;
          // A division of 0 or none is detected from the notes as they reach this step, on a grid
          // through the same offset that quantize then uses (or through align_offset when the
          // offset is absent).
          settings.division = x.options.division.value_or(0) != 0
                                  ? *x.options.division
                                  : detect_division(in, x.bpm(), DIVISION_THRESHOLD, settings.offset);
          settings.strength = x.options.quantize_strength;
          return quantize(in, x.bpm(), settings);
        } else if constexpr (std::is_same_v<S, OverlapStep>) {
          // Same-pitch overlaps are clipped first; clipping at the next onset of another pitch
          // follows only when the step asks for it.
          const Notes out = clip_same_pitch_overlaps(in);
          return s.at_next_onset ? clip_at_next_onset(out) : out;
        } else {
          // The steps below read the stem's own audio.
          if (x.audio == nullptr) return std::nullopt;
          const ChannelMajor& audio = *x.audio;
          if constexpr (std::is_same_v<S, FundamentalStep>) {
            return move_to_fundamentals(in, audio, x.sample_rate, stem_range(x.stem).lowest);
          } else if constexpr (std::is_same_v<S, VerifyStep>) {
            VerifySettings settings;
            settings.centred = s.centred;
            // With several_voices set, the notes struck in chords are exempt from the audio
            // check's drops.
            if (s.several_voices) settings.never_drop = struck_in_chord(in, *s.several_voices);
            return verify_with_audio(in, audio, x.sample_rate, settings);
          } else if constexpr (std::is_same_v<S, AttackStep>) {
            return refine_onsets_by_attack(in, audio, x.sample_rate, false, s.search);
          } else if constexpr (std::is_same_v<S, RiseStep>) {
            return move_onsets_to_rise(in, audio, x.sample_rate, s, x.options.onsets);
          } else if constexpr (std::is_same_v<S, PrecursorStep>) {
            return drop_precursors(in, audio, x.sample_rate, s);
          } else if constexpr (std::is_same_v<S, SplitStep>) {
            return merge_split_notes(in, split_spacing(x.bpm()));
          } else if constexpr (std::is_same_v<S, RestrikeStep>) {
            return fill_restrikes(in, audio, x.sample_rate, stem_range(x.stem).lowest, split_spacing(x.bpm()));
          } else {
            static_assert(std::is_same_v<S, ReleaseStep>, "every step has a case");
            return trim_release_tails(in, audio, x.sample_rate, s);
          }
        }
      },
      step);
}

// Runs steps [first, last) of a recipe over the notes, tracing each step that applies.
Notes run_steps(std::vector<PipelineStep>::const_iterator first, std::vector<PipelineStep>::const_iterator last,
                Notes notes, const StepInput& input, const NoteTrace& trace) {
  for (auto it = first; it != last; ++it) {
    std::optional<Notes> out = run_step(*it, notes, input);
    // A step that does not apply leaves the notes as they were and is not reported.
    if (!out) continue;
    notes = std::move(*out);
    if (trace) trace(step_name(*it), notes);
  }
  return notes;
}

}  // namespace

Notes postprocess(const Notes& notes, const std::string& stem, const ChannelMajor* audio, double sample_rate,
                  const PostprocessSettings& settings) {
  const std::vector<PipelineStep>& steps = stem_recipe(stem).steps;
  auto last = steps.begin();
  while (last != steps.end() && !std::holds_alternative<RepeatStep>(*last)) ++last;
  if (last != steps.end()) ++last;
  // No contour, mix or tempo: only the clean-up's own steps apply.
  const StemPipelineOptions none;
  return run_steps(steps.begin(), last, notes, StepInput{stem, audio, sample_rate, none}, settings.trace);
}

Notes transcribe_stem(const ChannelMajor& audio, const std::string& stem, double sample_rate, const Notes& notes,
                      const StemPipelineOptions& options) {
  // The unprocessed notes are reported once, before any step, under the name "raw".
  if (options.trace) options.trace("raw", notes);
  // The steps each look at the pitch bands of this stem's audio: one pass
  // over it serves them all.
  const detail::BandEnergyScope bands(audio, sample_rate);
  const std::vector<PipelineStep>& steps = stem_recipe(stem).steps;
  return run_steps(steps.begin(), steps.end(), notes, StepInput{stem, &audio, sample_rate, options}, options.trace);
}

}  // namespace morvelin
