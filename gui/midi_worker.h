// MidiWorker: the MIDI export of a separation on a thread of its own. It runs
// export_midi (tempo from the drums, silent stems left out, note recognition
// and the stem pipeline per part, one file per part written after all parts)
// and turns its outcome into signals and result lists.
//
// Threads: construct, start() and read the result lists on the GUI thread;
// run() executes on the worker's own thread and only reads the stems.
// cancel() may be called from any thread at any time. Signals reach
// receivers in other threads queued. A finished or failed run emits exactly
// one of finished_successfully / error_occurred as its last act, after the
// result lists are complete; a cancelled run emits neither (only QThread's
// own finished()). One worker serves one export and is never restarted.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QThread>

#include "core/base/audio_types.h"
#include "core/notes_model/transcriber.h"

namespace morvelin::gui {

// Stems by lower-case name, in the caller's order (the mix used by the
// silence test is summed in this order).
using NamedStems = std::vector<std::pair<QString, SharedChannels>>;

// One MIDI export, as the window asks for it (the Qt-typed counterpart of
// the engine's MidiExportJob).
struct MidiJob {
  // All six stems, drums included (each stem's silence is judged against
  // their sum).
  NamedStems stems;
  QString output_dir;  // created with missing parents
  QString song_name;   // files are <song_name>_<stem>.mid
  int sample_rate = 0;
  // The stem the tempo comes from, or none (120 BPM, no quantisation).
  SharedChannels drums;
  double quantize_strength = 1.0;
  // A recogniser to reuse on the worker's thread for the run, or none (the
  // run loads its own).
  std::shared_ptr<NoteRecognizer> transcriber;
  // Restricts the export to these stems.
  std::optional<QStringList> only;
  // Non-empty when separation moved "other" into piano or guitar; "other"
  // is then left out.
  std::optional<QString> merged_other_into;
};

class MidiWorker : public QThread {
  Q_OBJECT

 public:
  explicit MidiWorker(MidiJob job, QObject* parent = nullptr);
  // Asks a run still in progress to stop and waits for it, so the thread
  // never outlives the worker.
  ~MidiWorker() override;

  // Sets the cancel flag; the run stops before its next stem or after the
  // last one, before anything is written, and emits nothing.
  void cancel() { cancel_.store(true); }
  bool cancel_requested() const { return cancel_.load(); }

  // Result lists: empty until the run ends, complete when its final signal
  // arrives (a failure leaves what they held at that moment).
  const QStringList& skipped() const { return skipped_; }    // candidates judged silent
  const QStringList& no_notes() const { return no_notes_; }  // stems without any note
  const QStringList& written() const { return written_; }    // paths of the written files
  const QStringList& exported() const { return exported_; }  // stems written, in step with written()

  const MidiJob& job() const { return job_; }
  const NamedStems& stems() const { return job_.stems; }
  const QString& output_dir() const { return job_.output_dir; }
  const QString& song_name() const { return job_.song_name; }
  int sample_rate() const { return job_.sample_rate; }
  const SharedChannels& drums() const { return job_.drums; }
  double quantize_strength() const { return job_.quantize_strength; }
  const std::shared_ptr<NoteRecognizer>& transcriber() const { return job_.transcriber; }
  const std::optional<QStringList>& only() const { return job_.only; }
  const std::optional<QString>& merged_other_into() const { return job_.merged_other_into; }

 Q_SIGNALS:
  // A message for the status line: "テンポを調べています..." or
  // "MIDI に変換中... BASS (1/3)".
  void progress_changed(const QString& text);
  // The share of the recognition done, 0..1, moving within each part.
  void fraction_changed(double fraction);
  // Empty when nothing was written, the file's path when one was, the output
  // folder when several were.
  void finished_successfully(const QString& text);
  // The failure's message; files written before it stay.
  void error_occurred(const QString& message);

 protected:
  void run() override;

 private:
  const MidiJob job_;

  std::atomic<bool> cancel_{false};

  QStringList skipped_;
  QStringList no_notes_;
  QStringList written_;
  QStringList exported_;
};

}  // namespace morvelin::gui
