#include "gui/stem_strip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QSlider>

#include "gui/theme.h"
#include "gui/waveform.h"

namespace morvelin::gui {

namespace {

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
  layout->addWidget(btn_midi);

  btn_save = new QPushButton(QStringLiteral("SAVE"), this);
  btn_save->setFont(get_ui_font(10));
  btn_save->setFixedWidth(SAVE_WIDTH);
  layout->addWidget(btn_save);
}

}  // namespace morvelin::gui
