// OptionsPanel: the bottom row of the window with the separation's options
// (shifts, overlap, and the device when CUDA is usable), the export's
// (format, sample rate) and the two export buttons. It reports the clicks
// and answers what is chosen; the window decides what to do with them.
// Thread-safety: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "core/audio/audio_io.h"

class QComboBox;
class QPushButton;

namespace morvelin::gui {

class OptionsPanel : public QWidget {
  Q_OBJECT

 public:
  // `cuda_usable`: whether there is a device to choose; without one the
  // panel has no device menu and separations run on the CPU.
  explicit OptionsPanel(bool cuda_usable, QWidget* parent = nullptr);

  int shifts() const;
  double overlap() const;
  // The device menu's text ("Auto", "CUDA", "CPU"); "CPU" without the menu.
  QString device_choice() const;
  ExportFormat export_format() const;
  // Whether exports keep the song's own rate (and length), or are 44.1 kHz.
  bool keep_source_rate() const;

 Q_SIGNALS:
  // "EXPORT MIDI": every part. Always enabled.
  void export_midi_clicked();
  // "EXPORT ALL": all six stems as audio files.
  void export_all_clicked();

 private:
  QComboBox* combo_shifts_;
  QComboBox* combo_overlap_;
  QComboBox* combo_device_ = nullptr;  // null when CUDA is not usable
  QComboBox* combo_format_;
  QComboBox* combo_sr_;
};

}  // namespace morvelin::gui
