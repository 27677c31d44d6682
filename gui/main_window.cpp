#include "gui/main_window.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDrag>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QSlider>
#include <QSvgRenderer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/audio/audio_io.h"
#include "core/audio/peaks.h"
#include "core/audio/resample.h"
#include "core/classify/instrument_id.h"
#include "core/separation/models.h"
#include "core/separation/separation_memory.h"
#include "core/transcription/notes.h"
#include "gui/device_info.h"
#include "gui/export_worker.h"
#include "gui/midi_worker.h"
#include "gui/player.h"
#include "gui/stem_strip.h"
#include "gui/texts.h"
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
constexpr int TRANSPORT_BUTTON_WIDTH = 60;
constexpr int TIMELINE_STEPS = 1000;
constexpr int STEM_COUNT = static_cast<int>(STEM_COLORS.size());
// The input waveform's colour (the same grey as the OTHER row).
constexpr const char* INPUT_WAVEFORM_COLOR = "#7a8794";

const QString PLAY_TEXT = QStringLiteral("▶");
const QString PAUSE_TEXT = QStringLiteral("‖");
const QString SEPARATE_TEXT = QStringLiteral("SEPARATE");
const QString CANCEL_TEXT = QStringLiteral("CANCEL");
const QString WAVEFORM_HINT = QStringLiteral("クリックした位置に再生位置が移ります");
QWidget* fixed_spacer(int width, QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setFixedWidth(width);
  return spacer;
}

QString message_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The lower-case stem name of a row ("drums", ..., "piano").
QString stem_name(int index) { return QString::fromLatin1(STEM_COLORS[static_cast<std::size_t>(index)].name).toLower(); }

bool valid_row(int index) { return index >= 0 && index < STEM_COUNT; }



// The peaks of a channel-major stem, the same as generate_peaks of its
// frame-major copy, made a slice at a time so that no full-length copy is
// made on the GUI thread. Slices are whole blocks of the coarsest level,
// so each level's blocks simply follow one another.
PeakPyramid peaks_of_stem(const ChannelMajor& stem) {
  constexpr std::size_t SLICE_FRAMES = ZOOM_LEVELS.back() * 64;
  PeakPyramid peaks;
  for (std::size_t l = 0; l < ZOOM_LEVELS.size(); ++l) {
    peaks.levels[l].block_size = ZOOM_LEVELS[l];
    peaks.levels[l].channels = stem.channels;
  }
  FrameMajor slice;
  for (std::size_t start = 0; start < stem.frames; start += SLICE_FRAMES) {
    const std::size_t frames = std::min(SLICE_FRAMES, stem.frames - start);
    slice.frames = frames;
    slice.channels = stem.channels;
    slice.data.resize(frames * stem.channels);
    for (std::size_t c = 0; c < stem.channels; ++c) {
      const float* from = stem.channel(c) + start;
      for (std::size_t f = 0; f < frames; ++f) slice.data[f * stem.channels + c] = from[f];
    }
    const PeakPyramid part = generate_peaks(slice);
    for (std::size_t l = 0; l < ZOOM_LEVELS.size(); ++l) {
      PeakLevel& level = peaks.levels[l];
      level.blocks += part.levels[l].blocks;
      level.data.insert(level.data.end(), part.levels[l].data.begin(), part.levels[l].data.end());
    }
  }
  return peaks;
}

// Whether a file the instrument classifier is built from is missing, so
// that the "other" stem could not be checked. Only the files are looked at:
// the classifier itself may still be loading on its warm-up thread.
bool classifier_missing() {
  const auto [model, labels] = default_model_paths();
  std::error_code ec;
  return !std::filesystem::is_regular_file(std::filesystem::u8path(model), ec) ||
         !std::filesystem::is_regular_file(std::filesystem::u8path(labels), ec);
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

std::optional<double> RemainingTime::update(double fraction, double now_s) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (!anchored_) {
    anchored_ = true;
    t0_ = now_s;
    f0_ = fraction;
    return std::nullopt;
  }
  const double done = fraction - f0_;
  const double spent = now_s - t0_;
  if (done < MIN_FRACTION || spent < MIN_SECONDS) return std::nullopt;
  return (1.0 - fraction) * spent / done;
}

MainWindow::MainWindow() : status_full_(EMPTY_PROMPT) {
  job_clock_.start();
  setWindowTitle(QStringLiteral("MORVELIN"));
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  resize(INITIAL_WIDTH, INITIAL_HEIGHT);
  setAcceptDrops(true);
  // The song fields start absent (their defaults).
  player = new Player(this);
  connect(player, &Player::position_changed, this, &MainWindow::on_player_position_changed);
  connect(player, &Player::playback_stopped, this, &MainWindow::on_playback_stopped);
  connect(player, &Player::output_failed, this, [this](const QString& message) {
    // No sound, but the window stays usable.
    set_status(message, StatusKind::Warning);
    btn_play->setText(player->is_playing() ? PAUSE_TEXT : PLAY_TEXT);
  });
  forget_stem_files();
  build_ui();
  connect_handlers();
  warm_instrument_classifier();
}

MainWindow::~MainWindow() {
  shut_down_workers();
  // Temporary files of drags: their writes end first.
  for (const auto& file : drag_files_) {
    if (file && file->written.valid()) file->written.wait();
  }
  if (!drag_folder_.isEmpty()) QDir(drag_folder_).removeRecursively();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window goes from the screen at once; running work is cancelled and
  // awaited behind it (a separation stops within its current segment).
  hide();
  QGuiApplication::sync();
  shut_down_workers();
  QMainWindow::closeEvent(event);
}

void MainWindow::shut_down_workers() {
  // Cancel what can stop early, then wait for every thread, the ones whose
  // results were let go of included, so that none outlives the window. An
  // audio export cannot be cancelled; it finishes its current files.
  const auto threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
  for (QThread* thread : threads) {
    if (auto* separation = qobject_cast<SeparationWorker*>(thread)) separation->cancel();
    if (auto* midi = qobject_cast<MidiWorker*>(thread)) midi->cancel();
  }
  for (QThread* thread : threads) thread->wait();
  if (player != nullptr) player->stop();
  if (classifier_warmup_.joinable()) classifier_warmup_.join();
}

void MainWindow::warm_instrument_classifier() {
  // Building the classifier stalls its thread for about 100 ms; doing it now,
  // while the user picks a file, keeps that out of the separation run. A
  // classifier that cannot be built only means "other" is not repaired, so
  // every failure is swallowed. The thread is joined when the window goes:
  // a process that ends while the inference runtime is still being set up
  // on another thread crashes in its static destructors.
  classifier_warmup_ = std::thread([] {
    try {
      (void)shared_classifier();
    } catch (...) {
    }
  });
  // "classifier-warmup" cut to the 15 characters Linux keeps.
  pthread_setname_np(classifier_warmup_.native_handle(), "classifier-warm");
}

void MainWindow::connect_handlers() {
  auto* open = new QShortcut(QKeySequence::Open, this);
  connect(open, &QShortcut::activated, this, &MainWindow::open_file_dialog);
  // Space plays and pauses wherever the focus is: a shortcut is offered the
  // key before the focused widget, so a button clicked last (M, S, ...) is
  // not pressed again by it.
  auto* play_pause = new QShortcut(QKeySequence(Qt::Key_Space), this);
  connect(play_pause, &QShortcut::activated, this, [this] {
    if (btn_play->isEnabled()) on_play_clicked();
  });
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(cancel, &QShortcut::activated, this, [this] {
    if (separation_.running()) cancel_separation();
  });
  connect(input_waveform, &WaveformWidget::seek_requested, this, &MainWindow::on_seek_requested);
  connect(btn_action, &QPushButton::clicked, this, &MainWindow::on_action_clicked);
  connect(btn_play, &QPushButton::clicked, this, &MainWindow::on_play_clicked);
  connect(btn_stop, &QPushButton::clicked, this, &MainWindow::on_stop_clicked);
  connect(timeline_slider, &QSlider::sliderMoved, this, &MainWindow::on_timeline_slider_moved);
  for (int i = 0; i < static_cast<int>(stem_rows.size()); ++i) {
    StemRow* row = stem_rows[static_cast<std::size_t>(i)];
    connect(row->waveform, &WaveformWidget::seek_requested, this, &MainWindow::on_seek_requested);
    connect(row->btn_mute, &QPushButton::toggled, this, [this, i](bool checked) { apply_mute(i, checked); });
    connect(row->btn_solo, &QPushButton::toggled, this, [this, i](bool checked) { apply_solo(i, checked); });
    connect(row->slider_volume, &QSlider::valueChanged, this, [this, i](int value) { apply_gain(i, value); });
    connect(row->btn_save, &QPushButton::clicked, this, [this, i] { on_export_clicked({i}); });
    connect(row, &StemRow::drag_started, this, [this, i] { on_stem_drag(i); });
    connect(row, &StemRow::midi_drag_started, this, [this, i] { on_midi_drag(i); });
    connect(row->btn_midi, &QPushButton::clicked, this, [this, i] { on_export_midi_clicked(std::vector<int>{i}); });
  }
  connect(btn_export_all, &QPushButton::clicked, this, [this] { on_export_clicked({0, 1, 2, 3, 4, 5}); });
  connect(btn_export_midi, &QPushButton::clicked, this, [this] { on_export_midi_clicked(std::nullopt); });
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
  // Its place is kept while it is hidden, so showing it moves nothing.
  QSizePolicy keep_place = progress_bar->sizePolicy();
  keep_place.setRetainSizeWhenHidden(true);
  progress_bar->setSizePolicy(keep_place);
  progress_bar->hide();
  // The file line takes what the row offers and shortens a long name to it.
  file_info_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  file_info_label->installEventFilter(this);
  top->addWidget(file_info_label, 1);
  top->addWidget(progress_bar, 1);
  rows->addLayout(top);

  // The spacers copy a stem row's name, M, S and volume widths, so the input
  // waveform starts at the same x as the stem waveforms below it; the spacer
  // after it stands for the MIDI button and SEPARATE is as wide as SAVE, so
  // it ends at the same x as well.
  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(StemRow::SPACING);
  spacer_label = fixed_spacer(StemRow::NAME_WIDTH, panel);
  spacer_m = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_s = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_vol = fixed_spacer(StemRow::VOLUME_WIDTH, panel);
  spacer_vol_value = fixed_spacer(StemRow::VOLUME_VALUE_WIDTH, panel);
  input_waveform = new WaveformWidget(panel);
  input_waveform->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  btn_action = new QPushButton(QStringLiteral("SEPARATE"), panel);
  btn_action->setFont(get_ui_font(10, true));
  btn_action->setFixedWidth(StemRow::SAVE_WIDTH);
  btn_action->setEnabled(false);
  install_hint(btn_action, SEPARATE_HINT);
  input_waveform->setFont(get_ui_font(10));
  // Empty, the input waveform is the drop area and says how to open a song.
  input_waveform->set_placeholder(DROP_AREA_TEXT);
  install_hint(input_waveform, DROP_AREA_HINT);
  spacer_midi = fixed_spacer(StemRow::MIDI_WIDTH, panel);
  for (QWidget* w : {spacer_label, spacer_m, spacer_s, spacer_vol, spacer_vol_value, static_cast<QWidget*>(input_waveform), spacer_midi,
                     static_cast<QWidget*>(btn_action)}) {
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
  for (StemRow* row : stem_rows) {
    install_hint(row->btn_mute, QStringLiteral("このステムを消します（ミュート）"));
    install_hint(row->btn_solo, QStringLiteral("このステムだけを鳴らします（ソロ）。いくつでも選べます"));
    install_hint(row->slider_volume, QStringLiteral("このステムの音量です"));
    install_hint(row->waveform, WAVEFORM_HINT);
    install_hint(row->btn_save, QStringLiteral("このステムを音声ファイルに書き出します"));
    install_hint(row->name_label, STEM_DRAG_HINT);
    // The DRUMS row's button is disabled and says why in its tooltip.
    install_hint(row->btn_midi, row->btn_midi->toolTip().isEmpty()
                                    ? QStringLiteral("このパートを MIDI に起こして書き出します")
                                    : row->btn_midi->toolTip());
  }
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
  install_hint(btn_play, QStringLiteral("再生と一時停止を切り替えます（スペースキー）"));
  install_hint(btn_stop, QStringLiteral("再生を止めて曲の先頭に戻ります"));
  install_hint(timeline_slider, QStringLiteral("つまみをドラッグすると再生位置が移ります"));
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
  btn_export_midi = new QPushButton(QStringLiteral("EXPORT MIDI"), this);
  btn_export_midi->setObjectName(QStringLiteral("btn_export_midi"));
  btn_export_all = new QPushButton(QStringLiteral("EXPORT ALL"), this);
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

void MainWindow::change_hint(QWidget* widget, const QString& text) {
  hints_.insert(widget, text);
  // The pointer may already rest on it: the hint bar follows at once.
  if (widget->underMouse()) info_bar->setText(text);
}

void MainWindow::show_action(bool running) {
  btn_action->setText(running ? CANCEL_TEXT : SEPARATE_TEXT);
  change_hint(btn_action, running ? CANCEL_HINT : SEPARATE_HINT);
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
  // The label gets its final width from the layout only after the window's
  // own first resize, so it is fitted again whenever its width changes.
  if (obj == status_label && event->type() == QEvent::Resize) fit_status();
  if (obj == file_info_label && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fit_file_info();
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

void MainWindow::show_notice(const QString& text) {
  if (!before_notice_) before_notice_ = std::make_pair(status_full_, status_kind_);
  const auto before = before_notice_;
  set_status(text);
  before_notice_ = before;
}

void MainWindow::end_notice() {
  if (!before_notice_) return;
  const auto [text, kind] = *before_notice_;
  set_status(text, kind);
}

void MainWindow::set_status(const QString& text, StatusKind kind) {
  before_notice_.reset();
  status_full_ = text;
  if (status_label != nullptr && kind != status_kind_) {
    const char* color = kind == StatusKind::Error ? ERROR_COLOR : kind == StatusKind::Warning ? WARNING_COLOR : nullptr;
    status_label->setStyleSheet(color != nullptr ? QStringLiteral("color: %1;").arg(QLatin1String(color)) : QString());
  }
  status_kind_ = kind;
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

void MainWindow::fit_file_info() {
  if (file_info_.first.isEmpty()) return;  // "ファイル未選択" stays
  const auto& [name, tail] = file_info_;
  file_info_label->setToolTip(name + tail);
  // Laid out only once shown; until then the whole line is kept.
  if (!file_info_label->isVisible()) {
    file_info_label->setText(name + tail);
    return;
  }
  // The middle of a long name goes, so its start and its extension stay
  // beside the length, rate and channels.
  const QFontMetrics metrics(file_info_label->font());
  const int room = std::max(0, file_info_label->width() - STATUS_SLACK_PX - metrics.horizontalAdvance(tail));
  file_info_label->setText(metrics.elidedText(name, Qt::ElideMiddle, room) + tail);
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

// ---- Loading --------------------------------------------------------------

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Only file drags: without URLs the drop stays refused.
  if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  if (event->mimeData() == nullptr) return;
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty()) return;
  event->acceptProposedAction();
  // One song at a time: the first file is loaded, the others are ignored. A
  // URL that is not a local file gives an empty path, which the loader refuses.
  load_file(urls.first().toLocalFile());
}

QString MainWindow::song_argument(const QStringList& arguments) {
  bool options_done = false;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    if (!options_done && argument == QLatin1String("--")) {
      options_done = true;
      continue;
    }
    if (argument.isEmpty() || (!options_done && argument.startsWith(QLatin1Char('-')))) continue;
    return QFileInfo(argument).absoluteFilePath();
  }
  return QString();
}

void MainWindow::open_file_dialog() {
  const QString start = audio_path ? QFileInfo(*audio_path).absolutePath() : QDir::homePath();
  const QString chosen =
      file_chooser ? file_chooser(start)
                   : QFileDialog::getOpenFileName(this, QStringLiteral("曲を開く"), start, AUDIO_FILE_FILTER);
  if (chosen.isEmpty()) return;
  load_file(chosen);
}

void MainWindow::load_file(const QString& file_path) {
  set_status(LOADING_TEXT);
  // Paint the message before blocking on the read; user input waits, so no
  // second drop can arrive in the middle of this one.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  try {
    // Everything that can fail happens before the window changes, so a failed
    // load leaves the previous song as it was, still fully usable.
    LoadedAudio loaded = load_audio(file_path.toStdString());
    const FrameMajor& audio = *loaded.audio;
    auto peaks = std::make_shared<const PeakPyramid>(generate_peaks(audio));
    const double length = static_cast<double>(audio.frames) / loaded.sample_rate;
    // The channels as loaded: a mono file was widened to two.
    const QString info_tail = file_info_tail(length, loaded.sample_rate, audio.channels);

    // A separation of the previous song must not deliver its stems under
    // this song's name: it is cancelled and its end ignored.
    if (separation_) {
      let_go_of_separation();
      reset_ui_state();
    }
    audio_path = file_path;
    audio_data = loaded.audio;
    audio_sr = loaded.sample_rate;
    audio_original_samples = audio.frames;
    file_info_ = {QFileInfo(file_path).fileName(), info_tail};
    fit_file_info();
    input_waveform->set_data(std::move(peaks), QLatin1String(INPUT_WAVEFORM_COLOR));
    input_waveform->set_position(0.0);
    change_hint(input_waveform, WAVEFORM_HINT);
    export_dir.reset();
    discard_stems();
    give_memory_back();  // the previous song and its stems
    btn_action->setEnabled(true);
    // Samples the file held as NaN or infinity were read as silence; say so.
    if (loaded.replaced_nonfinite > 0) {
      set_status(READY_TEXT + QStringLiteral("（NaN/無限大のサンプル %1 個を 0 に置き換えました）")
                                  .arg(static_cast<qulonglong>(loaded.replaced_nonfinite)));
    } else {
      set_status(READY_TEXT);
    }
  } catch (const std::exception& e) {
    // Only the status line and SEPARATE change: the previous song, its
    // stems, mixer and export folder stay, still playable and exportable. A
    // running separation keeps its CANCEL button.
    set_status(QStringLiteral("読み込みエラー: ") + load_failure_text(e, file_path), StatusKind::Error);
    if (!separation_) btn_action->setEnabled(false);
  }
}

void MainWindow::discard_stems() {
  // Playback ends and returns to the start before the mixer goes; the
  // player lets go of it too, so the stems' memory can be given back.
  player->stop();
  player->set_mixer(nullptr, MODEL_SAMPLERATE);
  mixer.reset();
  stems.reset();
  forget_stem_files();
  merged_other_into.reset();
  for (StemRow* row : stem_rows) {
    row->waveform->set_data(nullptr, row->color);
    row->waveform->set_position(0.0);
  }
  stems_frame->setEnabled(false);
  set_transport_enabled(false);
  timeline_slider->setValue(0);
  btn_play->setText(PLAY_TEXT);
  time_label->setText(QStringLiteral("0:00 / 0:00"));
}

void MainWindow::reset_ui_state() {
  show_action(false);
  progress_bar->hide();
  separation_.release();
  const bool stems_ready = mixer != nullptr;
  stems_frame->setEnabled(stems_ready);
  set_transport_enabled(stems_ready);
}

// ---- Separation -------------------------------------------------------------

QString MainWindow::selected_device() const {
  return combo_device == nullptr ? QStringLiteral("CPU") : combo_device->currentText();
}

void MainWindow::on_action_clicked() {
  if (separation_.running()) {
    cancel_separation();
  } else {
    start_separation();
  }
}

void MainWindow::start_separation() {
  if (!audio_data || !audio_sr) return;
  // A song whose separation needs more memory than is free is refused before
  // anything starts, with the length of song that would fit.
  if (const std::optional<QString> refusal = separation_memory_refusal(*audio_data, *audio_sr)) {
    set_status(*refusal, StatusKind::Error);
    return;
  }
  // A run whose thread has ended but whose end signal is still on its way.
  if (separation_) let_go_of_separation();
  set_status(SEPARATING_TEXT);
  separation_left_.restart();
  cancelling_ = false;
  show_action(true);
  progress_bar->setValue(0);
  progress_bar->show();
  stems_frame->setEnabled(false);
  player->stop();
  // The stems of an earlier run stay, disabled, until this run ends: a
  // cancelled or failed run gives them back.
  set_transport_enabled(false);
  // The new state is painted before the preparation of the mix, without
  // running the event loop (an export ending in between would find no run
  // yet and hand the stems panel back).
  if (QLayout* panel = progress_bar->parentWidget()->layout()) panel->activate();
  if (isVisible()) repaint();

  const int shifts = combo_shifts->currentText().toInt();
  const double overlap = combo_overlap->currentText().toDouble();
  const QString device = selected_device();

  if (separator_device_ != device) {
    separator.reset();
    separator_device_ = device;
  }
  // The song goes over as loaded: the worker converts it to 44.1 kHz on its
  // own thread, so a long song does not freeze the window first.
  SeparationJob job;
  job.song = audio_data;
  job.song_rate = *audio_sr;
  job.separator = separator;
  job.model_path = separation_model_path;
  job.device = device_from_choice(device);
  job.shifts = shifts;
  job.overlap = overlap;
  auto* run = new SeparationWorker(std::move(job), this);
  // Each handler hears only the run in progress; a run the window has let go
  // of ends unheard.
  separation_.begin(run);
  separation_.hear(&SeparationWorker::separator_ready, this,
                   [this](const SeparatorHandle& built) { on_separator_ready(built); });
  separation_.hear(&SeparationWorker::progress_changed, this, [this](double fraction) { on_progress(fraction); });
  separation_.hear(&SeparationWorker::finished_successfully, this,
                   [this](const StemList& result) { on_finished(result); });
  separation_.hear(&SeparationWorker::cancelled, this, [this] { on_cancelled(); });
  separation_.hear(&SeparationWorker::error_occurred, this, [this](const QString& message) { on_error(message); });
  run->start();
}

void MainWindow::cancel_separation() {
  if (!separation_) return;
  set_status(CANCELLING_TEXT);
  cancelling_ = true;
  separation_->cancel();  // the button stays CANCEL until the run reports its end
}

void MainWindow::let_go_of_separation() {
  SeparationWorker* run = separation_.let_go();
  disconnect(run, nullptr, this, nullptr);
  run->cancel();
  // Deleted once its thread has ended (at once when it already has).
  connect(run, &QThread::finished, run, &QObject::deleteLater);
  connect(run, &QThread::finished, this, &MainWindow::give_memory_back);
  if (run->isFinished()) run->deleteLater();
}

void MainWindow::on_separator_ready(const SeparatorHandle& new_separator) {
  separator = new_separator;
  if (separator && separator->model() && !separator->model()->device.empty()) {
    device_label->setText(describe_device(QString::fromStdString(separator->model()->device)));
  }
}

void MainWindow::on_progress(double progress) {
  const double steps = std::clamp(progress, 0.0, 1.0) * PROGRESS_STEPS;
  progress_bar->setValue(static_cast<int>(steps));
  const std::optional<double> left = separation_left_.update(progress, job_clock_.elapsed() / 1000.0);
  if (!cancelling_) set_status(progress_message(SEPARATING_TEXT, progress, left));
}

void MainWindow::on_finished(const StemList& new_stems) {
  std::vector<std::shared_ptr<const PeakPyramid>> peaks;
  std::shared_ptr<StemMixer> new_mixer;
  try {
    if (new_stems.size() != stem_rows.size()) {
      throw std::runtime_error("expected " + std::to_string(stem_rows.size()) + " stems, got " +
                               std::to_string(new_stems.size()));
    }
    for (const SharedChannels& stem : new_stems) {
      if (!stem) throw std::runtime_error("a stem is missing");
      peaks.push_back(std::make_shared<const PeakPyramid>(peaks_of_stem(*stem)));
    }
    new_mixer = std::make_shared<StemMixer>(new_stems, MODEL_SAMPLERATE);
    player->set_mixer(new_mixer, MODEL_SAMPLERATE);
  } catch (const std::exception& e) {
    // Stems the window cannot use count as a failed run.
    on_error(message_of(e));
    return;
  }

  stems = new_stems;
  forget_stem_files();
  for (std::size_t i = 0; i < stem_rows.size(); ++i) {
    StemRow* row = stem_rows[i];
    row->waveform->set_data(peaks[i], row->color);
  }
  mixer = new_mixer;
  give_memory_back();  // the stems of an earlier run
  // Mute, solo and volume set for earlier stems carry over.
  for (std::size_t i = 0; i < stem_rows.size(); ++i) {
    const StemRow* row = stem_rows[i];
    mixer->set_mute(i, row->btn_mute->isChecked());
    mixer->set_solo(i, row->btn_solo->isChecked());
    mixer->set_gain(i, static_cast<float>(row->slider_volume->value() / 100.0));
  }
  // Read before reset_ui_state releases the run.
  merged_other_into = separation_ ? separation_->merged_other_into() : std::nullopt;
  reset_ui_state();

  if (!merged_other_into && !repair_skip_told_ && classifier_missing() &&
      !too_short_to_judge(new_stems.front()->frames, MODEL_SAMPLERATE)) {
    repair_skip_told_ = true;
    set_status(REPAIR_SKIPPED_MESSAGE, StatusKind::Warning);
  } else {
    set_status(separation_done_message(merged_other_into));
  }
  btn_play->setText(PLAY_TEXT);
  // The new stems play from their start.
  input_waveform->set_position(0.0);
  for (StemRow* row : stem_rows) row->waveform->set_position(0.0);
  timeline_slider->setValue(0);
  update_time_label(0.0);
}

std::optional<QString> MainWindow::separation_memory_refusal(const FrameMajor& song, int sample_rate) {
  const std::optional<std::uint64_t> available = available_memory_bytes();
  if (!available || sample_rate <= 0) return std::nullopt;
  const bool resampled = sample_rate != MODEL_SAMPLERATE;
  const std::size_t frames = resampled ? resampled_length(song.frames, sample_rate, MODEL_SAMPLERATE) : song.frames;
  const std::uint64_t needed = separation_memory_bytes(frames, song.channels, resampled);
  if (needed <= *available) return std::nullopt;
  const auto gigabytes = [](std::uint64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e9, 'f', 1); };
  const double fits = static_cast<double>(longest_separable_frames(*available, song.channels, resampled)) /
                      static_cast<double>(MODEL_SAMPLERATE);
  return QStringLiteral("エラー: メモリが足りません（この曲の分離には約 %1 GB 必要ですが、空きは約 %2 GB です）。"
                        "分離できるのは約 %3 までの曲です。")
      .arg(gigabytes(needed), gigabytes(*available), format_minutes_seconds(fits));
}

void MainWindow::on_cancelled() {
  reset_ui_state();
  set_status(CANCELLED_TEXT);
}

void MainWindow::on_error(const QString& err_msg) {
  // Read before reset_ui_state releases the run: only a run that had to
  // load the network can have missed its weights file.
  const bool had_to_load = separator == nullptr;
  reset_ui_state();
  std::optional<QString> weights_missing;
  if (had_to_load) {
    const std::string weights = separation_model_path.value_or(get_default_model_path());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(weights), ec)) {
      weights_missing = QString::fromStdString(weights);
    }
  }
  set_status(separation_failure_text(err_msg, weights_missing), StatusKind::Error);
}

// ---- Transport and stem controls ------------------------------------------

void MainWindow::apply_mute(int index, bool checked) {
  if (mixer && valid_row(index)) mixer->set_mute(static_cast<std::size_t>(index), checked);
  refresh_audible_rows();
}

void MainWindow::apply_solo(int index, bool checked) {
  if (mixer && valid_row(index)) mixer->set_solo(static_cast<std::size_t>(index), checked);
  refresh_audible_rows();
}

void MainWindow::refresh_audible_rows() {
  // The mixer's rule: any solo silences every row that is not soloed.
  const bool any_solo = std::any_of(stem_rows.cbegin(), stem_rows.cend(),
                                    [](const StemRow* row) { return row->btn_solo->isChecked(); });
  for (StemRow* row : stem_rows) {
    row->set_audible(!row->btn_mute->isChecked() && (!any_solo || row->btn_solo->isChecked()));
  }
}

void MainWindow::apply_gain(int index, int value) {
  if (mixer && valid_row(index)) mixer->set_gain(static_cast<std::size_t>(index), static_cast<float>(value / 100.0));
}

void MainWindow::on_seek_requested(double pos) {
  // Without stems of this song there is nothing to seek in.
  if (!mixer) return;
  player->seek(pos);
}

void MainWindow::on_timeline_slider_moved(int value) {
  if (!mixer) return;
  player->seek(value / static_cast<double>(TIMELINE_STEPS));
}

void MainWindow::on_play_clicked() {
  if (!mixer) return;
  if (player->is_playing()) {
    player->pause();
    btn_play->setText(PLAY_TEXT);
  } else {
    end_notice();  // playing moves on from a passing notice
    player->play();
    // Without an audio output the player stays stopped (and says why).
    btn_play->setText(player->is_playing() ? PAUSE_TEXT : PLAY_TEXT);
  }
}

void MainWindow::on_stop_clicked() {
  if (!mixer) return;
  player->stop();  // rewinds once the output is down, then reports 0.0
  btn_play->setText(PLAY_TEXT);
}

void MainWindow::on_playback_stopped() { btn_play->setText(PLAY_TEXT); }

void MainWindow::on_player_position_changed(double fraction) {
  input_waveform->set_position(fraction);
  for (StemRow* row : stem_rows) row->waveform->set_position(fraction);
  // The handle stays with the user while it is held; a position set here must
  // not come back as a seek.
  if (!timeline_slider->isSliderDown()) {
    const QSignalBlocker block(timeline_slider);
    timeline_slider->setValue(static_cast<int>(fraction * TIMELINE_STEPS));
  }
  update_time_label(fraction);
}

void MainWindow::update_time_label(double fraction) {
  if (!mixer) return;
  const double total = static_cast<double>(mixer->total_samples()) / mixer->sample_rate();
  time_label->setText(format_minutes_seconds(total * fraction) + QStringLiteral(" / ") +
                      format_minutes_seconds(total));
}

// ---- Audio export ------------------------------------------------------------

std::optional<QString> MainWindow::resolve_output_dir() {
  if (!export_dir) {
    const QString start = QFileInfo(audio_path.value_or(QString())).absolutePath();
    const QString chosen =
        folder_chooser ? folder_chooser(start)
                       : QFileDialog::getExistingDirectory(this, QStringLiteral("書き出し先フォルダを選択"), start);
    if (chosen.isEmpty()) return std::nullopt;
    export_dir = chosen;
  }
  return QDir(*export_dir).filePath(song_name_of(*audio_path) + QStringLiteral("_stems"));
}

bool MainWindow::confirm_overwrite(const QString& folder, const QStringList& file_names) {
  const QDir dir(folder);
  const auto existing = static_cast<int>(std::count_if(file_names.cbegin(), file_names.cend(), [&](const QString& name) {
    return QFileInfo::exists(dir.filePath(name));
  }));
  if (existing == 0) return true;
  const QString shown = QDir::toNativeSeparators(dir.absolutePath());
  if (overwrite_confirmer) return overwrite_confirmer(existing, shown);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("上書きの確認"),
                  QStringLiteral("同じ名前のファイルが %1 個あります。上書きしますか？").arg(existing),
                  QMessageBox::NoButton, this);
  box.setFont(get_ui_font(10));  // the bundled Japanese face, as everywhere else
  box.setInformativeText(QStringLiteral("書き出し先: ") + shown);
  QPushButton* overwrite = box.addButton(QStringLiteral("上書きする"), QMessageBox::AcceptRole);
  QPushButton* keep = box.addButton(QStringLiteral("やめる"), QMessageBox::RejectRole);
  box.setDefaultButton(keep);
  box.setEscapeButton(keep);
  box.exec();
  return box.clickedButton() == overwrite;
}

void MainWindow::enable_after_export() {
  // A running separation keeps its CANCEL button and its disabled panel, and
  // without stems (a new song arrived meanwhile) the panel has nothing to offer.
  btn_action->setEnabled(separation_ || audio_data != nullptr);
  stems_frame->setEnabled(!separation_ && mixer != nullptr);
}

void MainWindow::on_export_clicked(const std::vector<int>& indices) {
  if (!stems || !audio_path || !audio_sr || !audio_original_samples) return;
  if (export_.running()) return;
  // The options in force are those of the click.
  const auto format = static_cast<ExportFormat>(combo_format->currentData().toInt());
  const bool keep_source_rate = combo_sr->currentData().toBool();

  const std::optional<QString> folder = resolve_output_dir();
  if (!folder) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  std::vector<SharedChannels> selected;
  QStringList names;
  QStringList file_names;
  const QString song = song_name_of(*audio_path);
  for (int index : indices) {
    if (!valid_row(index)) continue;
    selected.push_back((*stems)[static_cast<std::size_t>(index)]);
    names << stem_name(index);
    file_names << song + QLatin1Char('_') + stem_name(index) + QLatin1Char('.') +
                      QLatin1String(export_format_extension(format));
  }
  // WAV 24-bit and 32-bit float, and both rates, share one name: an earlier
  // export is only written over when the user says so.
  if (!confirm_overwrite(*folder, file_names)) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  export_.release();  // ended, its end still on its way
  auto* run = new ExportWorker(std::move(selected), *folder, song_name_of(*audio_path), names, format,
                               keep_source_rate, *audio_sr, *audio_original_samples, this);
  export_.begin(run);
  export_.hear(&ExportWorker::progress_changed, this, [this](const QString& msg) { on_export_progress(msg); });
  export_.hear(&ExportWorker::finished_successfully, this,
               [this](const QString& out_dir) { on_export_finished(out_dir); });
  export_.hear(&ExportWorker::error_occurred, this, [this](const QString& err) { on_export_error(err); });
  if (!separation_) btn_action->setEnabled(false);  // CANCEL stays usable
  stems_frame->setEnabled(false);
  run->start();
}

void MainWindow::give_memory_back() {
  // Coalesced and run from the event loop, after the handler that dropped
  // the arrays has returned and a released worker is gone; the trimming
  // itself (tens of ms over a large heap) runs on a pool thread, never on
  // this one.
  if (memory_release_queued_) return;
  memory_release_queued_ = true;
  QTimer::singleShot(0, this, [this] {
    memory_release_queued_ = false;
    // A running separation gives its own back when it ends; its pool's free
    // pages are about to be used again.
    if (separation_.running()) return;
    QThreadPool::globalInstance()->start([] { release_working_memory(); });
  });
}

void MainWindow::on_export_progress(const QString& msg) { set_status(msg); }

void MainWindow::on_export_finished(const QString& out_dir) {
  // The files just written are what a drag of their rows carries from now
  // on (only when they belong to the stems shown).
  if (export_ && stems && export_->stems().size() == static_cast<std::size_t>(export_->stem_names().size())) {
    const QDir dir(out_dir);
    for (int k = 0; k < export_->stem_names().size(); ++k) {
      for (int i = 0; i < STEM_COUNT; ++i) {
        if (stem_name(i) != export_->stem_names().at(k)) continue;
        if (export_->stems()[static_cast<std::size_t>(k)] != (*stems)[static_cast<std::size_t>(i)]) continue;
        exported_files_[static_cast<std::size_t>(i)] =
            dir.filePath(export_->song_name() + QLatin1Char('_') + stem_name(i) + QLatin1Char('.') +
                         QLatin1String(export_format_extension(export_->format_option())));
      }
    }
  }
  set_status(QStringLiteral("書き出し完了: ") + out_dir);
  enable_after_export();
  export_.release();
  give_memory_back();  // what the run worked with
}

void MainWindow::on_export_error(const QString& err) {
  set_status(export_failure_text(QStringLiteral("書き出しエラー: "), err), StatusKind::Error);
  enable_after_export();
  export_.release();
  give_memory_back();  // what the run worked with
}

// ---- Dragging stems out ---------------------------------------------------------

void MainWindow::forget_stem_files() {
  exported_files_.assign(static_cast<std::size_t>(STEM_COUNT), QString());
  midi_files_.assign(static_cast<std::size_t>(STEM_COUNT), QString());
  drag_files_.assign(static_cast<std::size_t>(STEM_COUNT), std::nullopt);
}

QString MainWindow::drag_file_for(int index) {
  if (!stems || !audio_path || !audio_sr || !audio_original_samples || !valid_row(index)) return QString();
  const auto i = static_cast<std::size_t>(index);
  if (!exported_files_[i].isEmpty() && QFileInfo::exists(exported_files_[i])) return exported_files_[i];
  if (!drag_files_[i]) {
    if (drag_folder_.isEmpty()) {
      drag_folder_ = QDir(QDir::tempPath()).filePath(QStringLiteral("morvelin-drag-%1").arg(QCoreApplication::applicationPid()));
    }
    // One folder per set of stems, so a file of earlier stems is never
    // written over while a drop target may still read it.
    const QString folder = QDir(drag_folder_).filePath(QString::number(reinterpret_cast<quintptr>((*stems)[0].get()), 16));
    const QString path = QDir(folder).filePath(song_name_of(*audio_path) + QLatin1Char('_') + stem_name(index) +
                                               QStringLiteral(".wav"));
    drag_files_[i] = write_stem_for_drag((*stems)[i], path, *audio_sr, *audio_original_samples);
  }
  return drag_files_[i]->path;
}

void MainWindow::on_stem_drag(int index) {
  const QString path = drag_file_for(index);
  if (path.isEmpty()) return;
  const auto i = static_cast<std::size_t>(index);
  DragFile file{path, {}};
  if (drag_files_[i] && drag_files_[i]->path == path) file = *drag_files_[i];
  auto data = std::make_unique<StemDragData>(std::move(file));
  if (drag_starter) {
    drag_starter(std::move(data));
    return;
  }
  auto* drag = new QDrag(stem_rows[i]);
  drag->setMimeData(data.release());
  drag->exec(Qt::CopyAction);
}

void MainWindow::on_midi_drag(int index) {
  if (!stems || !valid_row(index)) return;
  const QString& path = midi_files_[static_cast<std::size_t>(index)];
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  auto data = std::make_unique<StemDragData>(DragFile{path, {}});
  if (drag_starter) {
    drag_starter(std::move(data));
    return;
  }
  auto* drag = new QDrag(stem_rows[static_cast<std::size_t>(index)]);
  drag->setMimeData(data.release());
  drag->exec(Qt::CopyAction);
}

// ---- MIDI export ----------------------------------------------------------------

void MainWindow::on_export_midi_clicked(const std::optional<std::vector<int>>& indices) {
  if (!stems || !audio_path) return;
  if (midi_.running()) return;
  // All six stems always go: a part is judged silent against the sum of all
  // of them, and a stem measured against itself alone never would be.
  NamedStems named;
  for (int i = 0; i < STEM_COUNT; ++i) named.emplace_back(stem_name(i), (*stems)[static_cast<std::size_t>(i)]);

  std::optional<QStringList> only;
  if (indices) {
    only = QStringList();
    for (int index : *indices) {
      if (valid_row(index)) *only << stem_name(index);
    }
    const bool any_transcribable = std::any_of(only->cbegin(), only->cend(), [](const QString& name) {
      return is_transcribable(name.toStdString());
    });
    if (!any_transcribable) {
      set_status(NOT_TRANSCRIBABLE_TEXT, StatusKind::Warning);
      return;
    }
  }
  const std::optional<QString> folder = resolve_output_dir();
  if (!folder) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  // Every part this export may write; which of them hold notes is only
  // known at its end, so the question covers all of them.
  QStringList file_names;
  for (int i = 0; i < STEM_COUNT; ++i) {
    const QString name = stem_name(i);
    if (!is_transcribable(name.toStdString())) continue;
    if (only && !only->contains(name)) continue;
    if (name == QLatin1String("other") && merged_other_into) continue;
    file_names << song_name_of(*audio_path) + QLatin1Char('_') + name + QStringLiteral(".mid");
  }
  if (!confirm_overwrite(*folder, file_names)) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  midi_.release();  // ended, its end still on its way
  const SharedChannels drums = (*stems)[0];
  MidiJob job;
  job.stems = std::move(named);
  job.output_dir = *folder;
  job.song_name = song_name_of(*audio_path);
  job.sample_rate = MODEL_SAMPLERATE;
  job.drums = drums;
  job.only = only;
  job.merged_other_into = merged_other_into;
  auto* run = new MidiWorker(std::move(job), this);
  midi_.begin(run);
  midi_left_.restart();
  midi_stage_.clear();
  midi_fraction_ = 0.0;
  midi_.hear(&MidiWorker::progress_changed, this, [this](const QString& msg) { on_midi_progress(msg); });
  midi_.hear(&MidiWorker::fraction_changed, this, [this](double fraction) { on_midi_fraction(fraction); });
  midi_.hear(&MidiWorker::finished_successfully, this, [this](const QString& path) { on_midi_finished(path); });
  midi_.hear(&MidiWorker::error_occurred, this, [this](const QString& err) { on_midi_error(err); });
  if (!separation_) btn_action->setEnabled(false);
  stems_frame->setEnabled(false);
  run->start();
}

void MainWindow::on_midi_progress(const QString& msg) {
  midi_stage_ = msg;  // the text a share is shown after
  // The worker names the part it is on as "(k/n)"; before that (the tempo)
  // there is no share to show. At a new part, the share is at least the
  // parts before it.
  static const QRegularExpression part_count(QStringLiteral("\\((\\d+)/(\\d+)\\)$"));
  const QRegularExpressionMatch match = part_count.match(msg);
  const int total = match.hasMatch() ? match.captured(2).toInt() : 0;
  if (total <= 0) {
    midi_stage_.clear();
    set_status(msg);
    return;
  }
  on_midi_fraction(std::max(midi_fraction_, (match.captured(1).toInt() - 1) / static_cast<double>(total)));
}

void MainWindow::on_midi_fraction(double fraction) {
  midi_fraction_ = std::clamp(fraction, midi_fraction_, 1.0);  // never backwards
  const std::optional<double> left = midi_left_.update(midi_fraction_, job_clock_.elapsed() / 1000.0);
  if (midi_stage_.isEmpty()) return;
  set_status(progress_message(midi_stage_, midi_fraction_, left));
}

void MainWindow::on_midi_finished(const QString& path) {
  const QStringList skipped = midi_ ? midi_->skipped() : QStringList();
  const QStringList no_notes = midi_ ? midi_->no_notes() : QStringList();
  const QStringList exported = midi_ ? midi_->exported() : QStringList();
  // The MIDI files just written are what a drag of their rows' MIDI buttons
  // carries (only when they belong to the stems shown).
  if (midi_ && stems && !midi_->stems().empty()) {
    const QStringList written = midi_->written();
    for (int k = 0; k < exported.size() && k < written.size(); ++k) {
      for (int i = 0; i < STEM_COUNT; ++i) {
        const auto row = static_cast<std::size_t>(i);
        if (stem_name(i) != exported.at(k) || row >= midi_->stems().size()) continue;
        if (midi_->stems()[row].second != (*stems)[row]) continue;
        midi_files_[row] = written.at(k);
      }
    }
  }

  set_status(midi_done_message(path, skipped, no_notes, exported));
  enable_after_export();
  midi_.release();
  give_memory_back();  // what the run worked with
}

void MainWindow::on_midi_error(const QString& err) {
  set_status(export_failure_text(QStringLiteral("MIDI 書き出しエラー: "), err), StatusKind::Error);
  enable_after_export();
  midi_.release();
  give_memory_back();  // what the run worked with
}

}  // namespace morvelin::gui
