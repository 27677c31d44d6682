// StemRow: one stem's row of controls in the stems panel (name, mute, solo,
// volume, waveform, MIDI and SAVE). The window connects the controls; the
// row only builds them. Thread-safety: GUI thread only.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

namespace morvelin::gui {

class WaveformWidget;

class StemRow : public QWidget {
  Q_OBJECT

 public:
  // `name` is a display name of STEM_COLORS, `color` its colour text.
  StemRow(const QString& name, const QString& color, QWidget* parent = nullptr);

  // Widths the input panel's spacers copy so that its waveform starts at the
  // same x as the rows' waveforms.
  static constexpr int NAME_WIDTH = 80;
  static constexpr int TOGGLE_WIDTH = 30;
  static constexpr int TOGGLE_HEIGHT = 24;
  static constexpr int VOLUME_WIDTH = 100;
  static constexpr int VOLUME_INITIAL = 80;
  // The volume's value beside its slider.
  static constexpr int VOLUME_VALUE_WIDTH = 28;
  // The buttons right of the waveform: the input panel keeps a spacer as
  // wide as MIDI and an action button as wide as SAVE, so both waveforms end
  // at the same x too and one time maps to one x in every row.
  static constexpr int MIDI_WIDTH = 70;
  static constexpr int SAVE_WIDTH = 120;
  // Space between the row's controls; the input panel's row uses it too.
  static constexpr int SPACING = 6;

  // Whether the stem is heard in the mix (not muted, and soloed when any row
  // is): a row that is not is drawn dimmed.
  void set_audible(bool audible);
  bool audible() const { return audible_; }

  QLabel* name_label = nullptr;
  QPushButton* btn_mute = nullptr;
  QPushButton* btn_solo = nullptr;
  QSlider* slider_volume = nullptr;
  QLabel* volume_value = nullptr;  // the slider's value, 0..100
  QString color;  // the row's waveform colour
  WaveformWidget* waveform = nullptr;
  QPushButton* btn_midi = nullptr;
  QPushButton* btn_save = nullptr;

 Q_SIGNALS:
  // The user pressed on the row's name and moved the pointer past the drag
  // distance: the stem is to be dragged out of the window.
  void drag_started();
  // The same on the MIDI button: its MIDI file is to be dragged out.
  void midi_drag_started();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool audible_ = true;
  QPoint press_pos_;
  QObject* pressed_on_ = nullptr;  // the handle a left press went to
};

}  // namespace morvelin::gui
