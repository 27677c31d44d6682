// SeparationWorker: one separation on a thread of its own. It loads the
// network when the window has no separator yet (and hands the new separator
// back), separates the mix with progress, repairs a leaked "other" stem, and
// ends with exactly one of finished_successfully, cancelled or
// error_occurred, emitted as the run's last act.
//
// Threads: construct, start() and read the results on the GUI thread; run()
// executes on the worker's own thread and only reads the mix. cancel() may be
// called from any thread at any moment of the worker's life, before start()
// included. Signals reach receivers in other threads queued. One worker
// serves one run and is never restarted.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "core/base/audio_types.h"
#include "core/classify/instrument_id.h"
#include "core/separation/separator.h"
#include "core/separation/separation_job.h"

namespace morvelin::gui {

// The stem order, the delivered stems and their repair are the separation
// job's (core/separation_job.h); the worker runs that job on its thread.
using morvelin::RepairedStems;
using morvelin::repair_separated_stems;
using morvelin::SOURCES;

// The stems a run delivers, channel-major at 44100 Hz, in the network's order.
using StemList = std::vector<SharedChannels>;
// The separator a run built; shared between the window, which keeps it, and
// the one worker that uses it at a time.
using SeparatorHandle = std::shared_ptr<Separator>;

class SeparationWorker : public QThread {
  Q_OBJECT

 public:
  // mix_audio: channel-major at 44100 Hz. separator: kept from an earlier
  // run with the same device choice, or none (the run then builds one).
  // device: "Auto" or absent choose by themselves; any other text is passed
  // on lower-cased ("CUDA" -> "cuda", "CPU" -> "cpu"). classifier: for the
  // repair; none means the shared classifier.
  explicit SeparationWorker(SharedChannels mix_audio, SeparatorHandle separator = nullptr,
                            const std::optional<QString>& device = std::nullopt, int shifts = 1,
                            double overlap = 0.25, std::shared_ptr<const InstrumentClassifier> classifier = nullptr,
                            bool repair_other = true, QObject* parent = nullptr);
  // Asks a run still in progress to stop (within one segment) and waits for
  // it, so the thread never outlives the worker.
  ~SeparationWorker() override;

  // The song as loaded (frame-major at its own rate) instead of a mix at
  // 44.1 kHz: the run converts it on the worker's thread. Set before start().
  void set_source_song(SharedFrames song, int sample_rate) {
    source_song_ = std::move(song);
    source_rate_ = sample_rate;
  }

  // Weights file for a separator this worker has to build (default: the
  // installation's weights). Set before start().
  void set_model_path(const std::string& path) { model_path_ = path; }
  const std::optional<std::string>& model_path() const { return model_path_; }

  // The network's threads during the run; 0 (the default) leaves the
  // engine's default, which adapts to the machine's load. Set before start().
  void set_threads(int threads) { threads_ = threads; }

  // Marks the run for cancellation and stops a separation in progress at its
  // next segment. A request made before the separation has returned always
  // ends the run with `cancelled`; one made later (during the repair) has no
  // effect. Returns at once.
  void cancel();
  bool cancel_requested() const { return cancel_requested_.load(); }

  // The stem that received the other stem's audio ("piano" or "guitar");
  // absent when nothing was moved. Final when finished_successfully arrives.
  const std::optional<QString>& merged_other_into() const { return merged_other_into_; }

  // Whether the "other" check ran, and why not when it did not (the
  // classifier's files missing, the song too short, the repair off). Final
  // when finished_successfully arrives.
  bool repair_ran() const { return repair_ran_; }
  const QString& repair_skipped() const { return repair_skipped_; }

  const SharedChannels& mix_audio() const { return mix_audio_; }
  const SharedFrames& source_song() const { return source_song_; }
  int source_rate() const { return source_rate_; }
  // The separator handed in, or the one the run built.
  SeparatorHandle separator() const;
  const std::optional<std::string>& device() const { return device_; }
  int shifts() const { return shifts_; }
  double overlap() const { return overlap_; }
  const std::shared_ptr<const InstrumentClassifier>& classifier() const { return classifier_; }
  bool repair_other() const { return repair_other_; }

 Q_SIGNALS:
  // Forwarded from the separator, as often as it reports; ends with 1.0.
  void progress_changed(double fraction);
  // The stems in SOURCES order (for a six-source network).
  void finished_successfully(const morvelin::gui::StemList& stems);
  void cancelled();
  // The failure's message text.
  void error_occurred(const QString& message);
  // Right after the run had to build a separator; the window keeps it.
  void separator_ready(const morvelin::gui::SeparatorHandle& separator);

 protected:
  void run() override;
  // Called on the worker thread after the run's last own cancel check and
  // just before the separator starts. Does nothing here; a subclass may use
  // it to watch that moment (the tests cancel there, the worst moment for a
  // cancel to arrive).
  virtual void about_to_separate() {}

 private:
  void set_separator(SeparatorHandle separator);

  const SharedChannels mix_audio_;
  const std::optional<std::string> device_;
  const int shifts_;
  const double overlap_;
  const std::shared_ptr<const InstrumentClassifier> classifier_;
  const bool repair_other_;
  std::optional<std::string> model_path_;
  SharedFrames source_song_;
  int source_rate_ = 0;
  int threads_ = 0;

  // cancel() on the GUI thread reads the separator while run() may be
  // storing a new one: the mutex makes it see none or a complete one.
  mutable std::mutex separator_mutex_;
  SeparatorHandle separator_;
  std::atomic<bool> cancel_requested_{false};

  std::optional<QString> merged_other_into_;
  bool repair_ran_ = false;
  QString repair_skipped_;
};

}  // namespace morvelin::gui

Q_DECLARE_METATYPE(morvelin::gui::StemList)
Q_DECLARE_METATYPE(morvelin::gui::SeparatorHandle)
