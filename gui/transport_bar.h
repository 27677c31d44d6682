// TransportBar: the row under the stems with play/pause, stop, the timeline
// and the time readout. It only shows what it is told and reports what the
// user does: the window decides what a click means.
// Thread-safety: GUI thread only.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

namespace morvelin::gui {

class TransportBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int TIMELINE_STEPS = 1000;
  static constexpr int BUTTON_WIDTH = 60;

  explicit TransportBar(QWidget* parent = nullptr);

  // Play, stop and the timeline are usable together or not at all.
  void set_controls_enabled(bool enabled);
  bool controls_enabled() const;
  // The play button shows pause while playing.
  void show_playing(bool playing);
  // Moves the timeline's handle to `fraction` (0..1), except while the user
  // holds it; never reported back as a seek.
  void show_position(double fraction);
  // "0:12 / 3:05".
  void show_time(double position_s, double total_s);
  // Not playing, the handle at the start, no length.
  void rewind();

 Q_SIGNALS:
  void play_clicked();
  void stop_clicked();
  // The user dragged the timeline's handle to `fraction` of the song.
  void seek_requested(double fraction);

 private:
  QPushButton* btn_play_;
  QPushButton* btn_stop_;
  QSlider* timeline_slider_;
  QLabel* time_label_;
};

}  // namespace morvelin::gui
