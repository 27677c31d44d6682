/*
 * Builds the window's bottom row: a label and combo box for each separation and export option,
 * then the two export buttons, whose clicks are forwarded as the panel's own signals. The getters
 * read the current choices back. Shifts and overlap are parsed from the visible item text, while
 * format and sample rate come from data stored on each item here. Every control gets an object
 * name and a hint under HINT_PROPERTY.
 */
#include "gui/options_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "gui/texts.h"

namespace morvelin::gui {

OptionsPanel::OptionsPanel(bool cuda_usable, QWidget* parent)
    : QWidget(parent),
      combo_shifts_(new QComboBox(this)),
      combo_overlap_(new QComboBox(this)),
      combo_format_(new QComboBox(this)),
      combo_sr_(new QComboBox(this)) {
  // Laid out as a row of the window's own layout would be. Labels and combo
  // boxes keep Qt's default application font.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Each call appends a label and then its combo, so the order of the calls below sets the
  // left-to-right order; the device menu, when present, sits between overlap and format.
  const auto add_combo = [&](const QString& label, QComboBox* combo, const char* name, const QString& hint) {
    combo->setObjectName(QString::fromLatin1(name));
    combo->setProperty(HINT_PROPERTY, hint);
    row->addWidget(new QLabel(label, this));
    row->addWidget(combo);
  };

  // shifts() parses these texts, so each item must stay a plain integer.
  combo_shifts_->addItems({QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("5")});
  combo_shifts_->setCurrentIndex(0);
  add_combo(QStringLiteral("QUALITY shifts"), combo_shifts_, "combo_shifts",
            QStringLiteral("時間をずらして分離し、平均します。1 つ増えるごとに処理時間が 1 パス分"
                           "増えます。0 は同じ入力なら必ず同じ結果です"));

  // overlap() parses these texts as doubles; index 1 makes "0.25" the default.
  combo_overlap_->addItems({QStringLiteral("0.10"), QStringLiteral("0.25"), QStringLiteral("0.50")});
  combo_overlap_->setCurrentIndex(1);
  add_combo(QStringLiteral("overlap"), combo_overlap_, "combo_overlap",
            QStringLiteral("曲を区切って処理するときの重なり。大きいほど継ぎ目がなめらかになり、"
                           "処理時間が増えます"));

  // Without a usable CUDA device there is nothing to choose: no label, no
  // combo, no hint.
  if (cuda_usable) {
    combo_device_ = new QComboBox(this);
    combo_device_->addItems({QStringLiteral("Auto"), QStringLiteral("CUDA"), QStringLiteral("CPU")});
    combo_device_->setCurrentIndex(0);
    add_combo(QStringLiteral("device"), combo_device_, "combo_device", QStringLiteral("分離の処理に使う装置です"));
  }

  // Each item carries its ExportFormat as an int, and export_format() casts it back, so
  // relabelling an item leaves the result unchanged.
  combo_format_->addItem(QStringLiteral("WAV 24bit"), static_cast<int>(ExportFormat::WAV_24));
  combo_format_->addItem(QStringLiteral("WAV 32bit float"), static_cast<int>(ExportFormat::WAV_32F));
  combo_format_->addItem(QStringLiteral("FLAC 24bit"), static_cast<int>(ExportFormat::FLAC_24));
  combo_format_->addItem(QStringLiteral("MP3"), static_cast<int>(ExportFormat::MP3));
  combo_format_->setCurrentIndex(0);
  add_combo(QStringLiteral("OUTPUT"), combo_format_, "combo_format", QStringLiteral("書き出す音声ファイルの形式です"));

  // The item data is what keep_source_rate() returns: true for SOURCE, false for 44.1 kHz.
  combo_sr_->addItem(QStringLiteral("SOURCE"), true);  // keep the source rate
  combo_sr_->addItem(QStringLiteral("44.1kHz"), false);
  combo_sr_->setCurrentIndex(0);
  add_combo(QStringLiteral("SR"), combo_sr_, "combo_sr",
            QStringLiteral("SOURCE は入力と同じサンプリングレートで書き出します（サンプル数まで"
                           "一致します）"));

  // The stretch pushes both buttons to the right edge of the row.
  row->addStretch();
  auto* btn_export_midi = new QPushButton(QStringLiteral("EXPORT MIDI"), this);
  btn_export_midi->setObjectName(QStringLiteral("btn_export_midi"));
  btn_export_midi->setProperty(HINT_PROPERTY,
                               QStringLiteral("各パートを MIDI に起こし、パートごとに1ファイルで書き出します（ドラム"
                                              "を除く）"));
  auto* btn_export_all = new QPushButton(QStringLiteral("EXPORT ALL"), this);
  btn_export_all->setObjectName(QStringLiteral("btn_export_all"));
  btn_export_all->setProperty(HINT_PROPERTY, QStringLiteral("6 つのステムをすべて音声ファイルに書き出します"));
  row->addWidget(btn_export_midi);
  row->addWidget(btn_export_all);

  // Signal-to-signal connections; clicked's checked argument is dropped because the panel's
  // signals take none.
  connect(btn_export_midi, &QPushButton::clicked, this, &OptionsPanel::export_midi_clicked);
  connect(btn_export_all, &QPushButton::clicked, this, &OptionsPanel::export_all_clicked);
}

// Parses the item text, so "5" gives 5.
int OptionsPanel::shifts() const { return combo_shifts_->currentText().toInt(); }

double OptionsPanel::overlap() const { return combo_overlap_->currentText().toDouble(); }

QString OptionsPanel::device_choice() const {
  // A null combo means CUDA was not usable at construction; the fallback matches the menu's own
  // "CPU" text.
  return combo_device_ == nullptr ? QStringLiteral("CPU") : combo_device_->currentText();
}

ExportFormat OptionsPanel::export_format() const {
  return static_cast<ExportFormat>(combo_format_->currentData().toInt());
}

bool OptionsPanel::keep_source_rate() const { return combo_sr_->currentData().toBool(); }

}  // namespace morvelin::gui
