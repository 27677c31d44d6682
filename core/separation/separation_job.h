// The separation of one song, as the window, the command-line tool and the
// self-test all run it: the song brought to 44.1 kHz, the network loaded
// when no separator is handed in (and checked against the stem order), the
// separation with progress and cancel, and the repair of a leaked "other"
// stem by the instrument classifier. One function with a parameters struct,
// like export_midi, so every caller gets the same stems.
//
// Thread-safety: run_separation runs on the calling thread (never the GUI
// thread: it loads and computes for seconds to minutes) and calls the events
// there. The cancel flag may be set from any thread at any time. Two runs may
// not share a separator at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/audio_types.h"
#include "core/classify/instrument_id.h"
#include "core/separation/separator.h"

namespace morvelin {

// The stem names in stem order: output i of the network is SOURCES[i]. A
// six-source network must name exactly these, in this order.
inline const std::array<const char*, 6> SOURCES = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// The failure's message for a user: LibTorch's errors without the C++
// backtrace they carry ("Exception raised from ... frame #0 ...").
std::string error_message(const std::exception& failure);

// What becomes of a fresh separation held in memory before it is delivered.
struct RepairedStems {
  std::vector<SharedChannels> stems;
  std::optional<std::string> merged_other_into;  // "piano", "guitar" or absent
  bool ran = false;                              // the classifier scored "other"
  std::string skipped;                           // why it did not, when it did not
  std::optional<GroupScores> scores;
};

// Shares the separator's output as the stems to deliver and, when
// `repair_other` is set and there are exactly six of them, hands a leaked
// "other" stem to piano or guitar (target + other, other silent). A song too
// short to judge never reaches the classifier. Any failure of the classifier
// leaves the stems exactly as separated and nothing merged. `classifier`
// absent: the shared one.
RepairedStems repair_separated_stems(std::vector<ChannelMajor> separated, bool repair_other,
                                     const InstrumentClassifier* classifier);

struct SeparationJob {
  // The song, either as loaded (frame-major at its own rate; the job brings
  // it to 44.1 kHz and channel-major on its own thread) ...
  SharedFrames song;
  int song_rate = 0;
  // ... or already channel-major at 44.1 kHz (used when `song` is empty).
  SharedChannels mix;

  std::shared_ptr<Separator> separator;   // kept from an earlier run; none: the job builds one
  std::optional<std::string> model_path;  // weights for a separator the job builds (none: the default)
  std::optional<std::string> device;      // "cpu", "cuda"; none: CUDA when usable
  int shifts = 1;                         // >= 0; 0 = one unshifted, repeatable pass
  double overlap = 0.25;                  // 0 <= overlap < 1
  int threads = 0;                        // the kernels' threads; 0: the engine's default (models.h)
  bool repair_other = true;               // hand a leaked "other" stem to piano or guitar
  std::shared_ptr<const InstrumentClassifier> classifier;  // none: the shared classifier

  // When set, the stems are not held: every finished stretch (44.1 kHz,
  // channel-major, blocks in stem order) goes here as soon as it is final,
  // and the result's `stems` stay empty. The repair then only decides: the
  // blocks are as separated, and the caller hands "other" to
  // `merged_other_into` (target + other, other silent) over what it kept.
  Separator::StemSink sink;
};

struct SeparationEvents {
  std::function<void(double fraction)> progress;  // ends with 1.0
  // Right after the job built a separator (before separating with it).
  std::function<void(const std::shared_ptr<Separator>&)> separator_ready;
  // After the job's last own cancel check, just before the separation starts.
  std::function<void()> about_to_separate;
};

enum class SeparationEnd { finished, cancelled, failed };

struct SeparationResult {
  SeparationEnd end = SeparationEnd::failed;
  std::string error;                   // the failure's message (failed only)
  std::vector<std::string> sources;    // the network's source names, in its order
  std::vector<SharedChannels> stems;   // in `sources` order (empty when streamed)
  std::size_t frames = 0;              // length of every stem at 44.1 kHz
  std::string device;                  // "cpu", "cuda", ...
  int threads = 0;                     // the kernels' threads during the run
  std::shared_ptr<Separator> separator;  // the one used (handed in or built)
  bool separator_built = false;
  double load_seconds = 0.0, separate_seconds = 0.0;

  // The "other"-stem check: whether the classifier ran; why not when it did
  // not; its scores; where "other" went (absent: nowhere).
  bool repair_ran = false;
  std::string repair_skipped;
  std::optional<GroupScores> scores;
  std::optional<std::string> merged_other_into;
};

// Never throws: a failure ends the result as failed with error_message().
// A cancel set before the separation has returned ends it as cancelled (a
// separator built meanwhile has been handed out through separator_ready); a
// later one has no effect. A failing repair only leaves the stems as
// separated and says why in repair_skipped.
SeparationResult run_separation(SeparationJob job, const SeparationEvents& events, const std::atomic<bool>& cancel);

namespace separation_testing {
// What a streamed run keeps of the "other" stem for the classifier (the
// chosen 16 kHz windows one after another), fed in blocks of `block_frames`.
std::vector<float> streamed_other_windows(const ChannelMajor& other, std::size_t block_frames);
}  // namespace separation_testing

}  // namespace morvelin
