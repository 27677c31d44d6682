// SongDocument: the working song behind the window. It owns the song as
// loaded, the stems a separation gave it, the mixer and the player that
// plays them, the separator kept between runs, and the runs themselves (a
// separation, an audio export, a MIDI export), each behind its CurrentRun
// guard. It knows nothing of widgets: the window forwards the user's actions
// to it and renders what it reports through its signals.
//
// Thread-safety: GUI thread only. Workers never touch it: they report
// through queued signals, and the end of a run it has since let go of is
// ignored.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"
#include "core/playback/mixer.h"
#include "gui/current_run.h"
#include "gui/export_worker.h"
#include "gui/midi_worker.h"
#include "gui/stem_drag.h"
#include "gui/worker.h"

namespace morvelin::gui {

class Player;

class SongDocument : public QObject {
  Q_OBJECT

 public:
  explicit SongDocument(QObject* parent = nullptr);
  // Shuts down (see shut_down) and removes the temporary files of drags.
  ~SongDocument() override;

  // The number of stems a separation delivers, one per row of the window.
  static constexpr int STEM_COUNT = 6;
  // The lower-case name of stem `index` ("drums", ..., "piano").
  static QString stem_name(int index);
  static bool valid_stem(int index) { return index >= 0 && index < STEM_COUNT; }

  // Cancels what can be cancelled and waits for every worker thread, the
  // ones whose results were let go of included; stops the player.
  void shut_down();

  // --- The song.
  // Makes `loaded` (read from `path`) the song: its stems, mixer and export
  // folder go, and a separation of the previous song must have been let go
  // of first.
  void set_song(const QString& path, const LoadedAudio& loaded);
  const SharedFrames& audio() const { return audio_; }     // frame-major, >= 2 channels
  const std::optional<int>& sample_rate() const { return sample_rate_; }
  const std::optional<QString>& path() const { return path_; }  // as dropped
  const std::optional<std::size_t>& original_samples() const { return original_samples_; }  // per channel
  // The name files of this song are named after (see song_name_of).
  QString song_name() const;

  // --- The stems, their mixer and the player.
  const std::optional<std::vector<SharedChannels>>& stems() const { return stems_; }  // six, at 44100 Hz
  // Exists exactly when stems are ready.
  const std::shared_ptr<StemMixer>& mixer() const { return mixer_; }
  Player* player() const { return player_; }
  // The stem that took "other" in the separation that gave the stems.
  const std::optional<QString>& merged_other_into() const { return merged_other_into_; }
  void set_merged_other_into(std::optional<QString> stem) { merged_other_into_ = std::move(stem); }
  // Makes `stems` (one per row) the song's stems with a mixer of their own,
  // which the player plays from now on; what "other" went into is the
  // current separation's. Throws, changing nothing, for stems it cannot use.
  void take_stems(const StemList& stems);
  // Stops playback and lets go of the stems, their mixer and their files.
  void discard_stems();

  // The folder exports go to, chosen once per song.
  const std::optional<QString>& export_dir() const { return export_dir_; }
  void set_export_dir(std::optional<QString> folder) { export_dir_ = std::move(folder); }

  // --- Separation.
  // Kept while the device choice stays.
  const SeparatorHandle& separator() const { return separator_; }
  void set_separator(SeparatorHandle separator) { separator_ = std::move(separator); }
  // Weights file for a separator a run has to build; absent: the installed
  // model.
  const std::optional<std::string>& model_path() const { return model_path_; }
  void set_model_path(std::optional<std::string> path) { model_path_ = std::move(path); }
  // Separates the song on a worker thread with the options' `shifts`,
  // `overlap` and device menu choice ("Auto", "CUDA", "CPU"). A run whose
  // thread ended but whose end is still on its way is let go of first.
  void start_separation(int shifts, double overlap, const QString& device_choice);
  // Asks the run in progress to stop; it still reports its end.
  void cancel_separation();
  // The separation runs on; its end is ignored (a new song took its place).
  void let_go_of_separation();
  // The separation's end was handled: the run goes.
  void release_separation();
  SeparationWorker* separation_run() const { return separation_.get(); }
  bool separating() const { return separation_.running(); }

  // --- Audio export.
  // The file names an export of stems `indices` in `format` writes.
  QStringList export_file_names(const std::vector<int>& indices, ExportFormat format) const;
  // Writes stems `indices` into `folder` on a worker thread.
  void start_export(const std::vector<int>& indices, const QString& folder, ExportFormat format,
                    bool keep_source_rate);
  ExportWorker* export_run() const { return export_.get(); }
  bool exporting() const { return export_.running(); }

  // --- MIDI export.
  // The MIDI files an export restricted to `only` (absent: every part) may
  // write.
  QStringList midi_file_names(const std::optional<QStringList>& only) const;
  // Writes the parts (all, or `only`) as MIDI files into `folder` on a
  // worker thread.
  void start_midi_export(const QString& folder, const std::optional<QStringList>& only);
  MidiWorker* midi_run() const { return midi_.get(); }
  bool exporting_midi() const { return midi_.running(); }

  // --- Dragging stems out.
  // The file a drag of stem `index` carries: the last file exported for it,
  // else a temporary WAV 24-bit at the song's rate written on demand off the
  // GUI thread (started here if needed). Absent without stems.
  std::optional<DragFile> drag_file(int index);
  // The MIDI file exported for stem `index` of the current stems, if it
  // still exists; empty otherwise.
  QString midi_file(int index) const;

  // Hands the memory of dropped arrays and ended runs back to the system
  // (freed memory otherwise stays with the process), soon after, once.
  void give_memory_back();

 Q_SIGNALS:
  // The current separation built a separator (already kept).
  void separator_ready(const morvelin::gui::SeparatorHandle& separator);
  void separation_progress(double fraction);
  void separation_finished(const morvelin::gui::StemList& stems);
  void separation_cancelled();
  void separation_failed(const QString& message);

  void export_progress(const QString& text);
  // The folder written, after the files were noted for drags; the run has
  // gone.
  void export_finished(const QString& out_dir);
  void export_failed(const QString& message);

  void midi_progress(const QString& text);
  void midi_fraction(double fraction);
  // The worker's text (see MidiWorker::finished_successfully) and its
  // result lists; the run has gone.
  void midi_finished(const QString& path, const QStringList& skipped, const QStringList& no_notes,
                     const QStringList& exported);
  void midi_failed(const QString& message);

 private:
  // New stems (or none): no exported or dragged file belongs to them yet.
  void forget_stem_files();
  void note_exported_files(const QString& out_dir);
  void note_midi_files();
  void warm_instrument_classifier();

  SharedFrames audio_;
  std::optional<int> sample_rate_;
  std::optional<QString> path_;
  std::optional<std::size_t> original_samples_;
  std::optional<std::vector<SharedChannels>> stems_;
  std::optional<QString> export_dir_;
  std::optional<QString> merged_other_into_;

  SeparatorHandle separator_;
  std::optional<QString> separator_device_;  // the choice `separator_` was built for
  std::optional<std::string> model_path_;
  std::shared_ptr<StemMixer> mixer_;
  Player* player_ = nullptr;  // a child, never replaced

  CurrentRun<SeparationWorker> separation_;
  CurrentRun<ExportWorker> export_;
  CurrentRun<MidiWorker> midi_;

  // Per stem: the last audio and MIDI file exported for the current stems,
  // and the temporary file a drag wrote (or is writing) when there was none.
  std::vector<QString> exported_files_;
  std::vector<QString> midi_files_;
  std::vector<std::optional<DragFile>> drag_files_;
  QString drag_folder_;  // the temporary folder of those, removed with the document

  std::thread classifier_warmup_;  // joined at shut_down
  bool memory_release_queued_ = false;
};

}  // namespace morvelin::gui
