// MainWindow: the program's only window. It owns the working song's state,
// builds every widget, and hosts the hint bar (what the control under the
// pointer does) and the status line (what the program is doing). Workers
// never touch it: they report through queued signals.
// Thread-safety: GUI thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <QHash>
#include <QMainWindow>
#include <QPixmap>
#include <QString>

#include "core/audio_types.h"

class QBoxLayout;
class QComboBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;

namespace morvelin::gui {

class StemRow;
class WaveformWidget;

// The header badge, rendered at the screen's highest pixel ratio so its thin
// strokes stay sharp: `height` logical pixels high, 60:40 wide. A missing or
// unreadable badge file gives a transparent picture.
QPixmap render_logo_icon(int height);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow();

  static constexpr int MIN_WIDTH = 900;
  static constexpr int MIN_HEIGHT = 588;
  static constexpr int INITIAL_WIDTH = 1100;
  static constexpr int INITIAL_HEIGHT = 748;

  // Makes `text` the full status text and fits it into the status line.
  void set_status(const QString& text);
  // The full status text, not the shortened one shown.
  QString status_text() const { return status_full_; }

  // "CPU", or "CUDA / <device name>" for a device text starting with "cuda";
  // an absent device means the automatic choice.
  static QString describe_device(const std::optional<QString>& device = std::nullopt);

  // --- The working song (written by loading and separation).
  SharedFrames audio_data;                              // frame-major, >= 2 channels
  std::optional<int> audio_sr;                          // Hz
  std::optional<QString> audio_path;                    // as dropped
  std::optional<std::size_t> audio_original_samples;    // samples per channel
  std::optional<std::vector<SharedChannels>> stems;     // six, stem order, 44100 Hz
  std::optional<QString> export_dir;                    // chosen once per song
  std::optional<QString> merged_other_into;             // stem that took "other"

  // --- Widgets the flows work on.
  QLabel* device_label = nullptr;
  QLabel* info_bar = nullptr;  // hint bar
  QLabel* status_label = nullptr;
  QLabel* file_info_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QWidget* spacer_label = nullptr;
  QWidget* spacer_m = nullptr;
  QWidget* spacer_s = nullptr;
  QWidget* spacer_vol = nullptr;
  WaveformWidget* input_waveform = nullptr;
  QPushButton* btn_action = nullptr;
  QFrame* stems_frame = nullptr;
  std::vector<StemRow*> stem_rows;  // six, stem order
  QPushButton* btn_play = nullptr;
  QPushButton* btn_stop = nullptr;
  QSlider* timeline_slider = nullptr;
  QLabel* time_label = nullptr;
  QComboBox* combo_shifts = nullptr;
  QComboBox* combo_overlap = nullptr;
  QComboBox* combo_device = nullptr;  // null when CUDA is not usable
  QComboBox* combo_format = nullptr;
  QComboBox* combo_sr = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Shows a registered widget's hint on Enter and clears it on Leave, and
  // refits the status text when its label is resized; never consumes an event.
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  // The handlers of loading, separation, transport and export join here as
  // private slots, each connected where its source widget is built.

  void build_ui();
  QWidget* build_header();
  QWidget* build_input_panel();
  QFrame* build_stems_panel();
  void build_transport_row(QBoxLayout* parent);
  void build_option_row(QBoxLayout* parent);

  void install_hint(QWidget* widget, const QString& text);
  void fit_status();
  // Play, stop and the timeline slider are usable together or not at all.
  void set_transport_enabled(bool enabled);

  bool cuda_usable_ = false;  // CUDA was usable when the window was built
  QHash<QObject*, QString> hints_;
  QString status_full_;
};

}  // namespace morvelin::gui
