// Silence tests: whether a whole stem holds no instrument (is_silent), and
// the drop of notes that start where the stem is locally silent relative to
// the mix (drop_when_stem_is_quiet). The MIDI export skips silent stems with
// is_silent.
// Thread-safety: pure functions; any thread.
#pragma once

#include "core/base/audio_types.h"
#include "core/notes_model/notes.h"

namespace morvelin {

constexpr double SILENT_RELATIVE_DB = -40.0;
constexpr double SILENT_PEAK_DBFS = -30.0;

// A stem is silent when its peak stays below peak_dbfs and its RMS lies more
// than -relative_db below the reference's (or there is no usable reference).
// A stem without samples is silent. `reference` may be null; it has the same
// layout as the stem.
bool is_silent(const ChannelMajor& stem, const ChannelMajor* reference = nullptr,
               double relative_db = SILENT_RELATIVE_DB, double peak_dbfs = SILENT_PEAK_DBFS);

// What is_silent needs of a stem, taken while the stem is at hand (the MIDI
// export takes them as it sums the stems, and then need not read a stem
// again to test it).
struct StemLevels {
  bool empty = true;
  double peak = 0.0;  // largest magnitude
  double rms = 0.0;   // over every sample of every channel
};
StemLevels stem_levels(const ChannelMajor& stem);
// is_silent on levels taken before: the same answer as on the stem itself.
bool is_silent(const StemLevels& stem, const ChannelMajor* reference = nullptr,
               double relative_db = SILENT_RELATIVE_DB, double peak_dbfs = SILENT_PEAK_DBFS);

// Keeps a note when the stem's RMS over `window` seconds from its onset lies
// more than threshold_db (strictly) relative to the mix's RMS there; a note
// where the mix is silent is dropped. Input order.
Notes drop_when_stem_is_quiet(const Notes& notes, const ChannelMajor& stem, const ChannelMajor& mix,
                              double sample_rate, double window = 0.5, double threshold_db = -40.0);

namespace detail {

// Samples [first, last) a note starting at `start` is judged on, for a mix
// of `mix_length` samples; first == last means there is nothing to judge.
struct SampleWindow {
  std::size_t first;
  std::size_t last;
};
SampleWindow local_window(double start, double sample_rate, std::size_t mix_length, double window = 0.5);

}  // namespace detail
}  // namespace morvelin
