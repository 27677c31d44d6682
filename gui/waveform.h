// WaveformWidget: draws a peak pyramid with a play-position cursor and turns
// mouse clicks into seek requests. It never holds samples: the level drawn is
// chosen anew from the widget's width at every repaint.
// Thread-safety: GUI thread only.
#pragma once

#include <memory>

#include <QColor>
#include <QWidget>

#include "core/audio/peaks.h"

namespace morvelin::gui {

class WaveformWidget : public QWidget {
  Q_OBJECT

 public:
  explicit WaveformWidget(QWidget* parent = nullptr);

  // Keeps `peaks` (shared, not copied; null shows the empty view) and the
  // waveform colour given as colour text such as "#7a8794"; repaints.
  void set_data(std::shared_ptr<const PeakPyramid> peaks, const QString& color);

  // A text shown centred while there are no peaks (the input waveform's
  // drop prompt); empty: none.
  void set_placeholder(const QString& text);
  const QString& placeholder() const { return placeholder_; }

  // Draws the waveform faded (a stem that is not heard in the mix).
  void set_dimmed(bool dimmed);
  bool dimmed() const { return dimmed_; }

  // Moves the cursor to `pos` clamped to 0..1 and repaints. Emits nothing.
  void set_position(double pos);

  const std::shared_ptr<const PeakPyramid>& peaks() const { return peaks_; }
  QColor color() const { return color_; }
  double cursor_pos() const { return cursor_pos_; }
  QColor bg_color() const { return bg_color_; }

 Q_SIGNALS:
  // A click at this fraction (0..1) of the width.
  void seek_requested(double pos);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<const PeakPyramid> peaks_;
  QColor color_{QStringLiteral("#ffffff")};
  double cursor_pos_ = 0.0;
  QString placeholder_;
  bool dimmed_ = false;
  QColor bg_color_{QStringLiteral("#0d1218")};
};

}  // namespace morvelin::gui
