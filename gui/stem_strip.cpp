#include "gui/stem_strip.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QSlider>

#include "gui/theme.h"
#include "gui/waveform.h"

namespace morvelin::gui {

namespace {

// The name of a stem that is not heard.
constexpr const char* DIMMED_TEXT_COLOR = "#5c6570";

QPushButton* make_toggle(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFixedSize(StemRow::TOGGLE_WIDTH, StemRow::TOGGLE_HEIGHT);
  button->setFont(get_ui_font(10));
  button->setCheckable(true);
  // The theme's 12 px side padding leaves no room for the letter.
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 0px; }"));
  return button;
}

}  // namespace

StemRow::StemRow(const QString& name, const QString& color_text, QWidget* parent)
    : QWidget(parent), color(color_text) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(SPACING);

  name_label = new QLabel(name, this);
  name_label->setFont(get_ui_font(10, true));
  name_label->setFixedWidth(NAME_WIDTH);
  // The name is the handle a stem is dragged out of the window by.
  name_label->setCursor(Qt::OpenHandCursor);
  name_label->installEventFilter(this);
  layout->addWidget(name_label);

  btn_mute = make_toggle(QStringLiteral("M"), this);
  btn_solo = make_toggle(QStringLiteral("S"), this);
  layout->addWidget(btn_mute);
  layout->addWidget(btn_solo);

  slider_volume = new QSlider(Qt::Horizontal, this);
  slider_volume->setRange(0, 100);
  slider_volume->setValue(VOLUME_INITIAL);
  slider_volume->setFixedWidth(VOLUME_WIDTH);
  layout->addWidget(slider_volume);
  volume_value = new QLabel(QString::number(VOLUME_INITIAL), this);
  volume_value->setFont(get_mono_font(10));
  volume_value->setFixedWidth(VOLUME_VALUE_WIDTH);
  volume_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  connect(slider_volume, &QSlider::valueChanged, volume_value,
          [this](int value) { volume_value->setText(QString::number(value)); });
  layout->addWidget(volume_value);

  waveform = new WaveformWidget(this);
  waveform->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout->addWidget(waveform);

  btn_midi = new QPushButton(QStringLiteral("MIDI"), this);
  btn_midi->setFixedWidth(MIDI_WIDTH);
  if (name.toUpper() == QLatin1String("DRUMS")) {
    // Disabled on its own, so it stays so when the stems panel is enabled.
    btn_midi->setEnabled(false);
    btn_midi->setToolTip(QStringLiteral("ドラムは音の高さが無いため MIDI にできません"));
  }
  btn_midi->installEventFilter(this);  // dragged, it carries the part's MIDI file
  layout->addWidget(btn_midi);

  btn_save = new QPushButton(QStringLiteral("SAVE"), this);
  btn_save->setFont(get_ui_font(10));
  btn_save->setFixedWidth(SAVE_WIDTH);
  layout->addWidget(btn_save);
}

bool StemRow::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == name_label || watched == btn_midi) && isEnabled()) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(event);
      pressed_on_ = press->button() == Qt::LeftButton ? watched : nullptr;
      press_pos_ = press->position().toPoint();
    } else if (event->type() == QEvent::MouseButtonRelease) {
      pressed_on_ = nullptr;
    } else if (event->type() == QEvent::MouseMove && pressed_on_ == watched) {
      const auto* move = static_cast<QMouseEvent*>(event);
      if ((move->position().toPoint() - press_pos_).manhattanLength() >= QApplication::startDragDistance()) {
        pressed_on_ = nullptr;
        if (watched == btn_midi) {
          // A drag, not a click: the button lets go without exporting.
          btn_midi->setDown(false);
          Q_EMIT midi_drag_started();
          return true;
        } else {
          Q_EMIT drag_started();
        }
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void StemRow::set_audible(bool audible) {
  audible_ = audible;
  waveform->set_dimmed(!audible);
  // The name greys out with its waveform; the buttons keep their own look,
  // so a checked M still reads as checked.
  name_label->setStyleSheet(audible ? QString() : QStringLiteral("color: %1;").arg(QLatin1String(DIMMED_TEXT_COLOR)));
}

}  // namespace morvelin::gui
