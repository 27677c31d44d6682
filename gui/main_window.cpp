#include "gui/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QSlider>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "core/audio_io.h"
#include "gui/device_info.h"
#include "gui/stem_strip.h"
#include "gui/theme.h"
#include "gui/waveform.h"

namespace morvelin::gui {

namespace {

constexpr int OUTER_MARGIN = 16;
constexpr int HEADER_HEIGHT = 44;
constexpr int BADGE_WIDTH = 60;
constexpr int BADGE_HEIGHT = 40;
constexpr int TEXT_LINE_HEIGHT = 28;
// The status text is cut this much narrower than its label.
constexpr int STATUS_SLACK_PX = 4;
constexpr int PROGRESS_STEPS = 1000;
constexpr int ACTION_WIDTH = 120;
constexpr int TRANSPORT_BUTTON_WIDTH = 60;
constexpr int TIMELINE_STEPS = 1000;

QWidget* fixed_spacer(int width, QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setFixedWidth(width);
  return spacer;
}

}  // namespace

QPixmap render_logo_icon(int height) {
  // The highest ratio among the screens, or 1 without an application.
  const auto* gui_app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  const qreal ratio = gui_app != nullptr ? gui_app->devicePixelRatio() : 1.0;
  const int width = static_cast<int>(height * static_cast<double>(BADGE_WIDTH) / BADGE_HEIGHT);
  QImage image(static_cast<int>(width * ratio), static_cast<int>(height * ratio),
               QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const QString path = icon_svg_path();
  if (QFileInfo(path).isFile()) {
    QSvgRenderer renderer(path);
    if (renderer.isValid()) {
      QPainter painter(&image);
      renderer.render(&painter);
    }
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

MainWindow::MainWindow() : status_full_(QStringLiteral("ここにファイルをドロップしてください")) {
  setWindowTitle(QStringLiteral("MORVELIN"));
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  resize(INITIAL_WIDTH, INITIAL_HEIGHT);
  setAcceptDrops(true);
  // The song fields start absent (their defaults). The player is created
  // here, before the widgets, once playback joins the window.
  build_ui();
  // The classifier warm-up starts here once separation joins the window.
}

QString MainWindow::describe_device(const std::optional<QString>& device) {
  return gui::describe_device(device);
}

void MainWindow::build_ui() {
  // Asked once, so the header readout and the option row agree.
  cuda_usable_ = cuda_available();
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN);

  layout->addWidget(build_header());

  info_bar = new QLabel(QString(), central);
  info_bar->setFont(get_ui_font(10));
  info_bar->setFixedHeight(TEXT_LINE_HEIGHT);
  // A long hint is clipped rather than widening the window.
  info_bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  layout->addWidget(info_bar);

  status_label = new QLabel(status_full_, central);
  status_label->setFont(get_ui_font(10));
  status_label->setFixedHeight(TEXT_LINE_HEIGHT);
  // The label takes the width it is given and the text is cut to fit it; a
  // text-sized label would keep the window from getting narrower.
  status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  status_label->installEventFilter(this);
  layout->addWidget(status_label);

  layout->addWidget(build_input_panel());
  layout->addWidget(build_stems_panel(), 1);
  build_transport_row(layout);
  build_option_row(layout);

  setCentralWidget(central);
}

QWidget* MainWindow::build_header() {
  auto* header = new QWidget(this);
  header->setFixedHeight(HEADER_HEIGHT);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);

  auto* badge = new QLabel(header);
  badge->setFixedSize(BADGE_WIDTH, BADGE_HEIGHT);
  badge->setPixmap(render_logo_icon(BADGE_HEIGHT));
  badge->setObjectName(QStringLiteral("badge"));
  row->addWidget(badge);

  auto* word_mark = new QVBoxLayout();
  word_mark->setContentsMargins(0, 0, 0, 0);
  word_mark->setSpacing(0);
  auto* brand = new QLabel(QStringLiteral("BRAMBLEWICK"), header);
  brand->setFont(get_mono_font(10));
  brand->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ACCENT_BLUE)));
  auto* name = new QLabel(QStringLiteral("MORVELIN"), header);
  name->setFont(get_ui_font(16, true));
  word_mark->addWidget(brand);
  word_mark->addWidget(name);
  row->addLayout(word_mark);
  row->addStretch();

  device_label = new QLabel(
      describe_device(cuda_usable_ ? QStringLiteral("cuda") : QStringLiteral("cpu")), header);
  device_label->setFont(get_ui_font(10));
  device_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  device_label->setVisible(cuda_usable_);
  row->addWidget(device_label);
  return header;
}

QWidget* MainWindow::build_input_panel() {
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(panel);

  auto* top = new QHBoxLayout();
  file_info_label = new QLabel(QStringLiteral("ファイル未選択"), panel);
  file_info_label->setFont(get_mono_font(10));
  progress_bar = new QProgressBar(panel);
  progress_bar->setRange(0, PROGRESS_STEPS);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_bar->hide();
  top->addWidget(file_info_label);
  top->addWidget(progress_bar);
  top->addStretch();
  rows->addLayout(top);

  // The spacers copy a stem row's name, M, S and volume widths, so the input
  // waveform starts at the same x as the stem waveforms below it.
  auto* bottom = new QHBoxLayout();
  spacer_label = fixed_spacer(StemRow::NAME_WIDTH, panel);
  spacer_m = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_s = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_vol = fixed_spacer(StemRow::VOLUME_WIDTH, panel);
  input_waveform = new WaveformWidget(panel);
  input_waveform->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  btn_action = new QPushButton(QStringLiteral("SEPARATE"), panel);
  btn_action->setFont(get_ui_font(10, true));
  btn_action->setFixedWidth(ACTION_WIDTH);
  btn_action->setEnabled(false);
  install_hint(btn_action, QStringLiteral("読み込んだ曲を 6 つのステムに分けます"));
  for (QWidget* w : {spacer_label, spacer_m, spacer_s, spacer_vol,
                     static_cast<QWidget*>(input_waveform), static_cast<QWidget*>(btn_action)}) {
    bottom->addWidget(w);
  }
  rows->addLayout(bottom);
  return panel;
}

QFrame* MainWindow::build_stems_panel() {
  stems_frame = new QFrame(this);
  stems_frame->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(stems_frame);
  for (const StemColor& stem : STEM_COLORS) {
    auto* row = new StemRow(QLatin1String(stem.name), QLatin1String(stem.color), stems_frame);
    stem_rows.push_back(row);
    rows->addWidget(row);
  }
  stems_frame->setEnabled(false);
  return stems_frame;
}

void MainWindow::build_transport_row(QBoxLayout* parent) {
  auto* row = new QHBoxLayout();
  btn_play = new QPushButton(QStringLiteral("▶"), this);
  btn_play->setFont(get_ui_font(14));
  btn_play->setFixedWidth(TRANSPORT_BUTTON_WIDTH);
  btn_stop = new QPushButton(QStringLiteral("■"), this);
  btn_stop->setFont(get_ui_font(14));
  btn_stop->setFixedWidth(TRANSPORT_BUTTON_WIDTH);
  timeline_slider = new QSlider(Qt::Horizontal, this);
  timeline_slider->setRange(0, TIMELINE_STEPS);
  time_label = new QLabel(QStringLiteral("0:00 / 0:00"), this);
  time_label->setFont(get_mono_font(10));
  row->addWidget(btn_play);
  row->addWidget(btn_stop);
  row->addWidget(timeline_slider);
  row->addWidget(time_label);
  parent->addLayout(row);
  set_transport_enabled(false);
}

void MainWindow::build_option_row(QBoxLayout* parent) {
  // Labels and combo boxes keep Qt's default application font.
  auto* row = new QHBoxLayout();
  const auto add_combo = [&](const QString& label, QComboBox* combo) {
    row->addWidget(new QLabel(label, this));
    row->addWidget(combo);
  };

  combo_shifts = new QComboBox(this);
  combo_shifts->addItems({QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("5")});
  combo_shifts->setCurrentIndex(0);
  add_combo(QStringLiteral("QUALITY shifts"), combo_shifts);

  combo_overlap = new QComboBox(this);
  combo_overlap->addItems({QStringLiteral("0.10"), QStringLiteral("0.25"), QStringLiteral("0.50")});
  combo_overlap->setCurrentIndex(1);
  add_combo(QStringLiteral("overlap"), combo_overlap);

  // Without a usable CUDA device there is nothing to choose: no label, no
  // combo, no hint.
  if (cuda_usable_) {
    combo_device = new QComboBox(this);
    combo_device->addItems({QStringLiteral("Auto"), QStringLiteral("CUDA"), QStringLiteral("CPU")});
    combo_device->setCurrentIndex(0);
    add_combo(QStringLiteral("device"), combo_device);
  }

  combo_format = new QComboBox(this);
  combo_format->addItem(QStringLiteral("WAV 24bit"), static_cast<int>(ExportFormat::WAV_24));
  combo_format->addItem(QStringLiteral("WAV 32bit float"), static_cast<int>(ExportFormat::WAV_32F));
  combo_format->addItem(QStringLiteral("FLAC 24bit"), static_cast<int>(ExportFormat::FLAC_24));
  combo_format->addItem(QStringLiteral("MP3"), static_cast<int>(ExportFormat::MP3));
  combo_format->setCurrentIndex(0);
  add_combo(QStringLiteral("OUTPUT"), combo_format);

  combo_sr = new QComboBox(this);
  combo_sr->addItem(QStringLiteral("SOURCE"), true);    // keep the source rate
  combo_sr->addItem(QStringLiteral("44.1kHz"), false);
  combo_sr->setCurrentIndex(0);
  add_combo(QStringLiteral("SR"), combo_sr);

  row->addStretch();
  auto* btn_export_midi = new QPushButton(QStringLiteral("EXPORT MIDI"), this);
  btn_export_midi->setObjectName(QStringLiteral("btn_export_midi"));
  auto* btn_export_all = new QPushButton(QStringLiteral("EXPORT ALL"), this);
  btn_export_all->setObjectName(QStringLiteral("btn_export_all"));
  row->addWidget(btn_export_midi);
  row->addWidget(btn_export_all);
  parent->addLayout(row);

  install_hint(combo_shifts,
               QStringLiteral("時間をずらして分離し、平均します。1 つ増えるごとに処理時間が 1 パス分"
                              "増えます。0 は同じ入力なら必ず同じ結果です"));
  install_hint(combo_overlap,
               QStringLiteral("曲を区切って処理するときの重なり。大きいほど継ぎ目がなめらかになり、"
                              "処理時間が増えます"));
  if (combo_device != nullptr) {
    install_hint(combo_device, QStringLiteral("分離の処理に使う装置です"));
  }
  install_hint(combo_format, QStringLiteral("書き出す音声ファイルの形式です"));
  install_hint(combo_sr,
               QStringLiteral("SOURCE は入力と同じサンプリングレートで書き出します（サンプル数まで"
                              "一致します）"));
  install_hint(btn_export_midi,
               QStringLiteral("各パートを MIDI に起こし、パートごとに1ファイルで書き出します（ドラム"
                              "を除く）"));
  install_hint(btn_export_all, QStringLiteral("6 つのステムをすべて音声ファイルに書き出します"));
}

void MainWindow::install_hint(QWidget* widget, const QString& text) {
  widget->installEventFilter(this);
  hints_.insert(widget, text);
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
  // The label gets its final width from the layout only after the window's
  // own first resize, so it is fitted again whenever its width changes.
  if (obj == status_label && event->type() == QEvent::Resize) fit_status();
  const auto hint = hints_.constFind(obj);
  if (hint != hints_.cend()) {
    if (event->type() == QEvent::Enter) {
      info_bar->setText(*hint);
    } else if (event->type() == QEvent::Leave) {
      info_bar->clear();
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

void MainWindow::set_status(const QString& text) {
  status_full_ = text;
  fit_status();
}

void MainWindow::fit_status() {
  // Before the label exists the text is only kept; the first fit shows it.
  if (status_label == nullptr) return;
  // The middle is cut: the end of the longest messages (a folder path) is the
  // part worth reading.
  const QFontMetrics metrics(status_label->font());
  status_label->setText(
      metrics.elidedText(status_full_, Qt::ElideMiddle, status_label->width() - STATUS_SLACK_PX));
  status_label->setToolTip(status_full_);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  fit_status();
}

void MainWindow::set_transport_enabled(bool enabled) {
  btn_play->setEnabled(enabled);
  btn_stop->setEnabled(enabled);
  timeline_slider->setEnabled(enabled);
}

}  // namespace morvelin::gui
