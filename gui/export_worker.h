// Writes a chosen set of stems as audio files into one folder, on its own
// thread: optionally converted back to the source's rate and exact length,
// each file under the name <song>_<stem>.<ext>, with a progress text per
// stem and exactly one final signal (finished_successfully or
// error_occurred).
//
// Threads: construct and start() on the GUI thread; run() executes on the
// worker's own thread and only reads the shared stem arrays. Signals reach
// receivers in other threads queued. One worker serves one export.
#pragma once

#include <cstddef>
#include <vector>

#include <QString>
#include <QStringList>
#include <QThread>

#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"

namespace morvelin::gui {

class ExportWorker : public QThread {
  Q_OBJECT

 public:
  // stems: channel-major at 44100 Hz, in the order to write them; stem_names
  // their lower-case names, paired by position (the shorter list wins).
  ExportWorker(std::vector<SharedChannels> stems, QString output_dir, QString song_name,
               QStringList stem_names, ExportFormat format_option, bool keep_original_sr,
               int original_sr, std::size_t original_samples, QObject* parent = nullptr);
  // Waits for a run still in progress, so the thread never outlives its data.
  ~ExportWorker() override;

  const std::vector<SharedChannels>& stems() const { return stems_; }
  const QString& output_dir() const { return output_dir_; }
  const QString& song_name() const { return song_name_; }
  const QStringList& stem_names() const { return stem_names_; }
  ExportFormat format_option() const { return format_option_; }
  bool keep_original_sr() const { return keep_original_sr_; }
  int original_sr() const { return original_sr_; }
  std::size_t original_samples() const { return original_samples_; }

 Q_SIGNALS:
  // "書き出し中... (i/total)" before stem i (counting from 1) is written.
  void progress_changed(const QString& text);
  // The output folder as an absolute path (links not resolved).
  void finished_successfully(const QString& output_dir);
  // The failure's message; files written before it stay on disk.
  void error_occurred(const QString& message);

 protected:
  void run() override;

 private:
  void export_all();

  const std::vector<SharedChannels> stems_;
  const QString output_dir_;
  const QString song_name_;
  const QStringList stem_names_;
  const ExportFormat format_option_;
  const bool keep_original_sr_;
  const int original_sr_;
  const std::size_t original_samples_;
};

}  // namespace morvelin::gui
