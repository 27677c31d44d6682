/*
 * Builds the transport row and keeps it as a display. Clicks on play and stop go out as signals,
 * and a drag of the timeline goes out as a seek fraction. show_position and rewind move the handle
 * without producing a seek. The row starts disabled until the window calls
 * set_controls_enabled(true).
 */
#include "gui/transport_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include "gui/texts.h"
#include "gui/theme.h"

namespace morvelin::gui {

namespace {
// show_playing switches the play button between these two texts.
const QString PLAY_TEXT = QStringLiteral("▶");
const QString PAUSE_TEXT = QStringLiteral("‖");
// Shown at construction and after rewind, while no length is known.
const QString NO_TIME_TEXT = QStringLiteral("0:00 / 0:00");
}  // namespace

TransportBar::TransportBar(QWidget* parent)
    : QWidget(parent),
      btn_play_(new QPushButton(PLAY_TEXT, this)),
      btn_stop_(new QPushButton(QStringLiteral("■"), this)),
      timeline_slider_(new QSlider(Qt::Horizontal, this)),
      time_label_(new QLabel(NO_TIME_TEXT, this)) {
  btn_play_->setObjectName(QStringLiteral("btn_play"));
  btn_play_->setFont(get_ui_font(14));
  btn_play_->setFixedWidth(BUTTON_WIDTH);
  btn_play_->setProperty(HINT_PROPERTY, QStringLiteral("再生と一時停止を切り替えます（スペースキー）"));
  btn_stop_->setObjectName(QStringLiteral("btn_stop"));
  btn_stop_->setFont(get_ui_font(14));
  btn_stop_->setFixedWidth(BUTTON_WIDTH);
  btn_stop_->setProperty(HINT_PROPERTY, QStringLiteral("再生を止めて曲の先頭に戻ります"));
  timeline_slider_->setObjectName(QStringLiteral("timeline_slider"));
  // The slider runs 0..1000, so a fraction of 0.375 sits at 375.
  timeline_slider_->setRange(0, TIMELINE_STEPS);
  timeline_slider_->setProperty(HINT_PROPERTY, QStringLiteral("つまみをドラッグすると再生位置が移ります"));
  time_label_->setObjectName(QStringLiteral("time_label"));
  time_label_->setFont(get_mono_font(10));

  // Laid out as a row of the window's own layout would be.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(btn_play_);
  row->addWidget(btn_stop_);
  row->addWidget(timeline_slider_);
  row->addWidget(time_label_);
  set_controls_enabled(false);

  connect(btn_play_, &QPushButton::clicked, this, &TransportBar::play_clicked);
  connect(btn_stop_, &QPushButton::clicked, this, &TransportBar::stop_clicked);
  // Only sliderMoved, which fires while the user drags the handle, is turned into a seek; value
  // 250 gives 0.25. Values set from code do not seek.
  connect(timeline_slider_, &QSlider::sliderMoved, this,
          [this](int value) { Q_EMIT seek_requested(value / static_cast<double>(TIMELINE_STEPS)); });
}

void TransportBar::set_controls_enabled(bool enabled) {
  btn_play_->setEnabled(enabled);
  btn_stop_->setEnabled(enabled);
  timeline_slider_->setEnabled(enabled);
}

// The play button stands for all three controls, since set_controls_enabled always changes them
// together.
bool TransportBar::controls_enabled() const { return btn_play_->isEnabled(); }

void TransportBar::show_playing(bool playing) { btn_play_->setText(playing ? PAUSE_TEXT : PLAY_TEXT); }

void TransportBar::show_position(double fraction) {
  // The handle stays with the user while it is held.
  if (timeline_slider_->isSliderDown()) return;
  // Blocks the slider's signals for this call, so a position written by the window reaches no
  // valueChanged receiver.
  const QSignalBlocker block(timeline_slider_);
  // The fraction is truncated: 0.9999 gives 999 and 1.0 gives 1000.
  timeline_slider_->setValue(static_cast<int>(fraction * TIMELINE_STEPS));
}

void TransportBar::show_time(double position_s, double total_s) {
  // For example, 12.7 s of 185 s reads "0:12 / 3:05".
  time_label_->setText(format_minutes_seconds(position_s) + QStringLiteral(" / ") + format_minutes_seconds(total_s));
}

void TransportBar::rewind() {
  // Not blocked, but setValue never emits sliderMoved, so this causes no seek request.
  timeline_slider_->setValue(0);
  show_playing(false);
  time_label_->setText(NO_TIME_TEXT);
}

}  // namespace morvelin::gui
