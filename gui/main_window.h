// MainWindow: the program's only window, a shell over its SongDocument. It
// builds the widgets (the header, the hint bar, the status line, the input
// panel, the stem rows, the transport bar and the options panel), forwards
// what the user does to the document (load, separate, play, export) and
// renders what the document reports: progress, results and failures as
// status texts, stems as waveforms. The hint bar shows what the control
// under the pointer does. Controls are found by their object names.
// Thread-safety: GUI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "core/base/audio_types.h"
#include "core/playback/mixer.h"
#include "gui/song_document.h"
#include "gui/status_line.h"
#include "gui/texts.h"
#include "gui/worker.h"

class QBoxLayout;
class QComboBox;
class QFrame;
class QLabel;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSlider;

namespace morvelin::gui {

class OptionsPanel;
class StemRow;
class TransportBar;
class WaveformWidget;

// The header badge, rendered at the screen's highest pixel ratio so its thin
// strokes stay sharp: `height` logical pixels high, 60:40 wide. A missing or
// unreadable badge file gives a transparent picture.
QPixmap render_logo_icon(int height);

// The remaining time of a long job from its progress reports: the rate since
// the first report (which leaves out what came before the work proper, such
// as loading the network), once it has run long enough to say something.
class RemainingTime {
 public:
  static constexpr double MIN_SECONDS = 1.0;     // of work measured
  static constexpr double MIN_FRACTION = 0.005;  // of progress measured
  void restart() { anchored_ = false; }
  // Seconds left at `fraction` (0..1) reported at `now_s`; absent until
  // enough was measured.
  std::optional<double> update(double fraction, double now_s);

 private:
  bool anchored_ = false;
  double t0_ = 0.0;
  double f0_ = 0.0;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow();
  // Cancels what can be cancelled and waits for every worker thread.
  ~MainWindow() override;

  static constexpr int MIN_WIDTH = 900;
  static constexpr int MIN_HEIGHT = 588;
  static constexpr int INITIAL_WIDTH = 1100;
  static constexpr int INITIAL_HEIGHT = 748;

  using StatusKind = gui::StatusKind;

  // Makes `text` the full status text and fits it into the status line.
  void set_status(const QString& text, StatusKind kind = StatusKind::Normal);
  // The full status text, not the shortened one shown.
  QString status_text() const;
  StatusKind status_kind() const;

  // "CPU", or "CUDA / <device name>" for a device text starting with "cuda";
  // an absent device means the automatic choice.
  static QString describe_device(const std::optional<QString>& device = std::nullopt);

  // The status text refusing a song whose separation needs more memory than
  // the machine has free (saying how long a song fits); absent when it fits
  // or the system does not say.
  static std::optional<QString> separation_memory_refusal(const FrameMajor& song, int sample_rate);
  // The song named among the program's arguments (those Qt left over, the
  // program's own path first): the first one that is not an option, or the
  // first after "--", as an absolute path; empty when there is none.
  static QString song_argument(const QStringList& arguments);

  // --- Loading.
  // Loads one song; a failure leaves the previous song in place and only
  // disables SEPARATE.
  void load_file(const QString& file_path);
  // Ctrl+O: asks for a song file and loads it as a drop would; dismissing
  // the dialog changes nothing.
  void open_file_dialog();
  // Back to the idle controls after a separation run.
  void reset_ui_state();

  // --- Handlers (connected in the constructor), public so that they can be
  // driven directly.
  void on_action_clicked();
  void start_separation();
  void cancel_separation();
  void on_separator_ready(const morvelin::gui::SeparatorHandle& new_separator);
  void on_progress(double progress);
  void on_finished(const morvelin::gui::StemList& new_stems);
  void on_cancelled();
  void on_error(const QString& err_msg);

  void on_seek_requested(double pos);
  void on_play_clicked();
  void on_stop_clicked();
  void apply_mute(int index, bool checked);
  void apply_solo(int index, bool checked);
  void apply_gain(int index, int value);
  void on_player_position_changed(double fraction);
  void on_playback_stopped();
  void update_time_label(double fraction);

  void on_export_clicked(const std::vector<int>& indices);
  void on_export_progress(const QString& msg);
  void on_export_finished(const QString& out_dir);
  void on_export_error(const QString& err);

  // Drags row `index`'s stem out of the window as an audio file (see
  // SongDocument::drag_file).
  void on_stem_drag(int index);
  // Drags row `index`'s MIDI file out of the window, once one was exported
  // for the current stems; otherwise nothing.
  void on_midi_drag(int index);
  // Replaces QDrag::exec when set (tests): receives the drag's data.
  using DragStarter = std::function<void(std::unique_ptr<QMimeData> data)>;
  void set_drag_starter(DragStarter starter) { drag_starter_ = std::move(starter); }

  // `indices` absent: every part ("EXPORT MIDI").
  void on_export_midi_clicked(const std::optional<std::vector<int>>& indices = std::nullopt);
  // The MIDI worker's progress text with the share of parts done and the
  // time left.
  void on_midi_progress(const QString& msg);
  // The share of the recognition done, moving within each part.
  void on_midi_fraction(double fraction);
  void on_midi_finished(const QString& path, const QStringList& skipped, const QStringList& no_notes,
                        const QStringList& exported);
  void on_midi_error(const QString& err);

  // The song, its stems, the mixer and the runs.
  SongDocument& document() { return *document_; }
  const SongDocument& document() const { return *document_; }

  // Given the folder to start in, the chosen folder or file, or an empty
  // text.
  using Chooser = std::function<QString(const QString& start_dir)>;
  // Replaces the folder dialog when set (tests, scripted runs).
  void set_folder_chooser(Chooser chooser) { folder_chooser_ = std::move(chooser); }
  // Replaces the open dialog when set.
  void set_file_chooser(Chooser chooser) { file_chooser_ = std::move(chooser); }
  // Replaces the overwrite question when set: given how many of the files
  // an export would write already exist and the folder they are in, returns
  // whether to write over them.
  using OverwriteConfirmer = std::function<bool(int existing, const QString& folder)>;
  void set_overwrite_confirmer(OverwriteConfirmer confirmer) { overwrite_confirmer_ = std::move(confirmer); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Lets the running work end before the window goes (see ~MainWindow).
  void closeEvent(QCloseEvent* event) override;
  // Shows a registered widget's hint on Enter and clears it on Leave, and
  // refits the file line when its label is resized; never consumes an event.
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  // The widgets the flows work on, named as their objects are.
  QLabel* device_label_ = nullptr;
  QLabel* info_bar_ = nullptr;  // hint bar
  StatusLine* status_line_ = nullptr;
  QLabel* file_info_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QWidget* spacer_label_ = nullptr;
  QWidget* spacer_m_ = nullptr;
  QWidget* spacer_s_ = nullptr;
  QWidget* spacer_vol_ = nullptr;
  QWidget* spacer_vol_value_ = nullptr;  // as wide as a row's volume readout
  WaveformWidget* input_waveform_ = nullptr;
  QWidget* spacer_midi_ = nullptr;  // as wide as a row's MIDI button
  QPushButton* btn_action_ = nullptr;
  QFrame* stems_frame_ = nullptr;
  std::vector<StemRow*> stem_rows_;  // six, stem order
  TransportBar* transport_ = nullptr;
  OptionsPanel* options_ = nullptr;


  void build_ui();
  QWidget* build_header();
  QWidget* build_input_panel();
  QFrame* build_stems_panel();

  void install_hint(QWidget* widget, const QString& text);
  // A registered widget's hint changes with its role.
  void change_hint(QWidget* widget, const QString& text);
  // SEPARATE, or CANCEL while a run is in progress, with the hint that fits.
  void show_action(bool running);
  // Shows the file line with a long name shortened in its middle.
  void fit_file_info();
  // Drags `data` out of stem row `index` (or hands it to the drag starter).
  void start_drag(int index, std::unique_ptr<StemDragData> data);
  // Play, stop and the timeline slider are usable together or not at all.
  void set_transport_enabled(bool enabled);

  void connect_handlers();
  void connect_document();
  // Dims the rows that are not heard (muted, or not soloed while one is).
  void refresh_audible_rows();
  // A passing notice ("書き出しを中止しました"): the status it replaced comes
  // back at the next thing the user does with the song (play).
  void show_notice(const QString& text);
  void end_notice();
  // The stems' rows and the transport without stems.
  void clear_stems_view();
  // After an audio or MIDI export ends: the controls it had disabled.
  void enable_after_export();
  std::optional<QString> resolve_output_dir();
  // True when none of `file_names` exists in `folder`, or the user agreed to
  // write over the ones that do (asked once for all of them).
  bool confirm_overwrite(const QString& folder, const QStringList& file_names);

  SongDocument* document_ = nullptr;  // a child, never replaced
  DragStarter drag_starter_;
  Chooser folder_chooser_;
  Chooser file_chooser_;
  OverwriteConfirmer overwrite_confirmer_;
  QElapsedTimer job_clock_;                  // runs from the start of the window
  RemainingTime separation_left_;
  RemainingTime midi_left_;
  QString midi_stage_;         // the MIDI worker's last progress text
  double midi_fraction_ = 0.0; // its share done
  bool cancelling_ = false;  // "キャンセル中..." stays until the run ends
  bool repair_skip_told_ = false;

  bool cuda_usable_ = false;  // CUDA was usable when the window was built
  QHash<QObject*, QString> hints_;
  std::pair<QString, QString> file_info_;  // the file's name and the rest of its line
};

}  // namespace morvelin::gui
