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
using morvelin::SeparationJob;
using morvelin::SOURCES;

// The stems a run delivers, channel-major at 44100 Hz, in the network's order.
using StemList = std::vector<SharedChannels>;
// The separator a run built; shared between the window, which keeps it, and
// the one worker that uses it at a time.
using SeparatorHandle = std::shared_ptr<Separator>;

// The loader's device for a choice of the device menu: "Auto" and no choice
// at all let the loader choose (absent); any other text is passed on
// lower-cased ("CUDA" -> "cuda", "CPU" -> "cpu").
std::optional<std::string> device_from_choice(const std::optional<QString>& choice);

class SeparationWorker : public QThread {
  Q_OBJECT

 public:
  // job: the song (`song` as loaded, or `mix` at 44.1 kHz), the separator
  // kept from an earlier run with the same device choice or none (the run
  // then builds one), and the run's settings; its `sink` stays unset (the
  // worker delivers whole stems).
  explicit SeparationWorker(SeparationJob job, QObject* parent = nullptr);
  // Asks a run still in progress to stop (within one segment) and waits for
  // it, so the thread never outlives the worker.
  ~SeparationWorker() override;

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

  // The job as handed in.
  const SeparationJob& job() const { return job_; }
  // The separator handed in, or the one the run built.
  SeparatorHandle separator() const;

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

  const SeparationJob job_;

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
