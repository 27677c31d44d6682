#include "gui/main_window.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <string>


#include <QApplication>
#include <QCloseEvent>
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
#include <QSizePolicy>
#include <QSlider>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/audio/audio_io.h"
#include "core/audio/peaks.h"
#include "core/audio/resample.h"
#include "core/classify/instrument_id.h"
#include "core/separation/models.h"
#include "core/separation/separation_memory.h"
#include "core/notes_model/notes.h"
#include "gui/device_info.h"
#include "gui/export_worker.h"
#include "gui/midi_worker.h"
#include "gui/options_panel.h"
#include "gui/player.h"
#include "gui/stem_strip.h"
#include "gui/texts.h"
#include "gui/status_line.h"
#include "gui/theme.h"
#include "gui/transport_bar.h"
#include "gui/waveform.h"

namespace morvelin::gui {

namespace {

constexpr int OUTER_MARGIN = 16;
constexpr int HEADER_HEIGHT = 44;
constexpr int BADGE_WIDTH = 60;
constexpr int BADGE_HEIGHT = 40;
constexpr int TEXT_LINE_HEIGHT = 28;
// The file line is cut this much narrower than its label, as the status line is.
constexpr int STATUS_SLACK_PX = 4;
constexpr int PROGRESS_STEPS = 1000;
constexpr int STEM_COUNT = SongDocument::STEM_COUNT;
// The input waveform's colour (the same grey as the OTHER row).
constexpr const char* INPUT_WAVEFORM_COLOR = "#7a8794";

const QString SEPARATE_TEXT = QStringLiteral("SEPARATE");
const QString CANCEL_TEXT = QStringLiteral("CANCEL");
const QString WAVEFORM_HINT = QStringLiteral("クリックした位置に再生位置が移ります");
QWidget* fixed_spacer(int width, QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setFixedWidth(width);
  return spacer;
}

QString message_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

QString stem_name(int index) { return SongDocument::stem_name(index); }

bool valid_row(int index) { return SongDocument::valid_stem(index); }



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

MainWindow::MainWindow() {
  job_clock_.start();
  setWindowTitle(QStringLiteral("MORVELIN"));
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  resize(INITIAL_WIDTH, INITIAL_HEIGHT);
  setAcceptDrops(true);
  document_ = new SongDocument(this);
  build_ui();
  connect_handlers();
  connect_document();
}

MainWindow::~MainWindow() {
  // The document goes while the window is whole: its runs and its player
  // may still report to the window as they stop.
  delete document_;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window goes from the screen at once; running work is cancelled and
  // awaited behind it (a separation stops within its current segment).
  hide();
  QGuiApplication::sync();
  document_->shut_down();
  QMainWindow::closeEvent(event);
}

void MainWindow::connect_document() {
  Player* player = document_->player();
  connect(player, &Player::position_changed, this, &MainWindow::on_player_position_changed);
  connect(player, &Player::playback_stopped, this, &MainWindow::on_playback_stopped);
  connect(player, &Player::output_failed, this, [this, player](const QString& message) {
    // No sound, but the window stays usable.
    set_status(message, StatusKind::Warning);
    transport_->show_playing(player->is_playing());
  });
  SongDocument* doc = document_;
  connect(doc, &SongDocument::separator_ready, this, &MainWindow::on_separator_ready);
  connect(doc, &SongDocument::separation_progress, this, &MainWindow::on_progress);
  connect(doc, &SongDocument::separation_finished, this, &MainWindow::on_finished);
  connect(doc, &SongDocument::separation_cancelled, this, &MainWindow::on_cancelled);
  connect(doc, &SongDocument::separation_failed, this, &MainWindow::on_error);
  connect(doc, &SongDocument::export_progress, this, &MainWindow::on_export_progress);
  connect(doc, &SongDocument::export_finished, this, &MainWindow::on_export_finished);
  connect(doc, &SongDocument::export_failed, this, &MainWindow::on_export_error);
  connect(doc, &SongDocument::midi_progress, this, &MainWindow::on_midi_progress);
  connect(doc, &SongDocument::midi_fraction, this, &MainWindow::on_midi_fraction);
  connect(doc, &SongDocument::midi_finished, this, &MainWindow::on_midi_finished);
  connect(doc, &SongDocument::midi_failed, this, &MainWindow::on_midi_error);
}

void MainWindow::connect_handlers() {
  auto* open = new QShortcut(QKeySequence::Open, this);
  connect(open, &QShortcut::activated, this, &MainWindow::open_file_dialog);
  // Space plays and pauses wherever the focus is: a shortcut is offered the
  // key before the focused widget, so a button clicked last (M, S, ...) is
  // not pressed again by it.
  auto* play_pause = new QShortcut(QKeySequence(Qt::Key_Space), this);
  connect(play_pause, &QShortcut::activated, this, [this] {
    if (transport_->controls_enabled()) on_play_clicked();
  });
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(cancel, &QShortcut::activated, this, [this] {
    if (document_->separating()) cancel_separation();
  });
  connect(input_waveform_, &WaveformWidget::seek_requested, this, &MainWindow::on_seek_requested);
  connect(btn_action_, &QPushButton::clicked, this, &MainWindow::on_action_clicked);
  connect(transport_, &TransportBar::play_clicked, this, &MainWindow::on_play_clicked);
  connect(transport_, &TransportBar::stop_clicked, this, &MainWindow::on_stop_clicked);
  connect(transport_, &TransportBar::seek_requested, this, &MainWindow::on_seek_requested);
  for (int i = 0; i < static_cast<int>(stem_rows_.size()); ++i) {
    StemRow* row = stem_rows_[static_cast<std::size_t>(i)];
    connect(row->waveform, &WaveformWidget::seek_requested, this, &MainWindow::on_seek_requested);
    connect(row->btn_mute, &QPushButton::toggled, this, [this, i](bool checked) { apply_mute(i, checked); });
    connect(row->btn_solo, &QPushButton::toggled, this, [this, i](bool checked) { apply_solo(i, checked); });
    connect(row->slider_volume, &QSlider::valueChanged, this, [this, i](int value) { apply_gain(i, value); });
    connect(row->btn_save, &QPushButton::clicked, this, [this, i] { on_export_clicked({i}); });
    connect(row, &StemRow::drag_started, this, [this, i] { on_stem_drag(i); });
    connect(row, &StemRow::midi_drag_started, this, [this, i] { on_midi_drag(i); });
    connect(row->btn_midi, &QPushButton::clicked, this, [this, i] { on_export_midi_clicked(std::vector<int>{i}); });
  }
  connect(options_, &OptionsPanel::export_all_clicked, this, [this] { on_export_clicked({0, 1, 2, 3, 4, 5}); });
  connect(options_, &OptionsPanel::export_midi_clicked, this, [this] { on_export_midi_clicked(std::nullopt); });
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

  info_bar_ = new QLabel(QString(), central);
  info_bar_->setObjectName(QStringLiteral("info_bar"));
  info_bar_->setFont(get_ui_font(10));
  info_bar_->setFixedHeight(TEXT_LINE_HEIGHT);
  // A long hint is clipped rather than widening the window.
  info_bar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  layout->addWidget(info_bar_);

  status_line_ = new StatusLine(EMPTY_PROMPT, central);
  status_line_->setObjectName(QStringLiteral("status_label"));
  status_line_->setFont(get_ui_font(10));
  status_line_->setFixedHeight(TEXT_LINE_HEIGHT);
  // The line takes the width it is given and the text is cut to fit it; a
  // text-sized label would keep the window from getting narrower.
  status_line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  layout->addWidget(status_line_);

  layout->addWidget(build_input_panel());
  layout->addWidget(build_stems_panel(), 1);
  transport_ = new TransportBar(central);
  layout->addWidget(transport_);
  options_ = new OptionsPanel(cuda_usable_, central);
  layout->addWidget(options_);

  setCentralWidget(central);
  // The small widgets' controls carry their own hints.
  for (QWidget* widget : central->findChildren<QWidget*>()) {
    const QVariant hint = widget->property(HINT_PROPERTY);
    if (hint.isValid()) install_hint(widget, hint.toString());
  }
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

  device_label_ = new QLabel(
      describe_device(cuda_usable_ ? QStringLiteral("cuda") : QStringLiteral("cpu")), header);
  device_label_->setObjectName(QStringLiteral("device_label"));
  device_label_->setFont(get_ui_font(10));
  device_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  device_label_->setVisible(cuda_usable_);
  row->addWidget(device_label_);
  return header;
}

QWidget* MainWindow::build_input_panel() {
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(panel);

  auto* top = new QHBoxLayout();
  file_info_label_ = new QLabel(QStringLiteral("ファイル未選択"), panel);
  file_info_label_->setObjectName(QStringLiteral("file_info_label"));
  file_info_label_->setFont(get_mono_font(10));
  progress_bar_ = new QProgressBar(panel);
  progress_bar_->setObjectName(QStringLiteral("progress_bar"));
  progress_bar_->setRange(0, PROGRESS_STEPS);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  // Its place is kept while it is hidden, so showing it moves nothing.
  QSizePolicy keep_place = progress_bar_->sizePolicy();
  keep_place.setRetainSizeWhenHidden(true);
  progress_bar_->setSizePolicy(keep_place);
  progress_bar_->hide();
  // The file line takes what the row offers and shortens a long name to it.
  file_info_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  file_info_label_->installEventFilter(this);
  top->addWidget(file_info_label_, 1);
  top->addWidget(progress_bar_, 1);
  rows->addLayout(top);

  // The spacers copy a stem row's name, M, S and volume widths, so the input
  // waveform starts at the same x as the stem waveforms below it; the spacer
  // after it stands for the MIDI button and SEPARATE is as wide as SAVE, so
  // it ends at the same x as well.
  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(StemRow::SPACING);
  spacer_label_ = fixed_spacer(StemRow::NAME_WIDTH, panel);
  spacer_label_->setObjectName(QStringLiteral("spacer_label"));
  spacer_m_ = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_m_->setObjectName(QStringLiteral("spacer_m"));
  spacer_s_ = fixed_spacer(StemRow::TOGGLE_WIDTH, panel);
  spacer_s_->setObjectName(QStringLiteral("spacer_s"));
  spacer_vol_ = fixed_spacer(StemRow::VOLUME_WIDTH, panel);
  spacer_vol_->setObjectName(QStringLiteral("spacer_vol"));
  spacer_vol_value_ = fixed_spacer(StemRow::VOLUME_VALUE_WIDTH, panel);
  spacer_vol_value_->setObjectName(QStringLiteral("spacer_vol_value"));
  input_waveform_ = new WaveformWidget(panel);
  input_waveform_->setObjectName(QStringLiteral("input_waveform"));
  input_waveform_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  btn_action_ = new QPushButton(QStringLiteral("SEPARATE"), panel);
  btn_action_->setObjectName(QStringLiteral("btn_action"));
  btn_action_->setFont(get_ui_font(10, true));
  btn_action_->setFixedWidth(StemRow::SAVE_WIDTH);
  btn_action_->setEnabled(false);
  install_hint(btn_action_, SEPARATE_HINT);
  input_waveform_->setFont(get_ui_font(10));
  // Empty, the input waveform is the drop area and says how to open a song.
  input_waveform_->set_placeholder(DROP_AREA_TEXT);
  install_hint(input_waveform_, DROP_AREA_HINT);
  spacer_midi_ = fixed_spacer(StemRow::MIDI_WIDTH, panel);
  spacer_midi_->setObjectName(QStringLiteral("spacer_midi"));
  for (QWidget* w : {spacer_label_, spacer_m_, spacer_s_, spacer_vol_, spacer_vol_value_, static_cast<QWidget*>(input_waveform_), spacer_midi_,
                     static_cast<QWidget*>(btn_action_)}) {
    bottom->addWidget(w);
  }
  rows->addLayout(bottom);
  return panel;
}

QFrame* MainWindow::build_stems_panel() {
  stems_frame_ = new QFrame(this);
  stems_frame_->setObjectName(QStringLiteral("stems_frame"));
  stems_frame_->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(stems_frame_);
  for (const StemColor& stem : STEM_COLORS) {
    auto* row = new StemRow(QLatin1String(stem.name), QLatin1String(stem.color), stems_frame_);
    row->setObjectName(QStringLiteral("stem_") + QString::fromLatin1(stem.name).toLower());
    stem_rows_.push_back(row);
    rows->addWidget(row);
  }
  stems_frame_->setEnabled(false);
  for (StemRow* row : stem_rows_) {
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
  return stems_frame_;
}

void MainWindow::install_hint(QWidget* widget, const QString& text) {
  widget->installEventFilter(this);
  hints_.insert(widget, text);
}

void MainWindow::change_hint(QWidget* widget, const QString& text) {
  hints_.insert(widget, text);
  // The pointer may already rest on it: the hint bar follows at once.
  if (widget->underMouse()) info_bar_->setText(text);
}

void MainWindow::show_action(bool running) {
  btn_action_->setText(running ? CANCEL_TEXT : SEPARATE_TEXT);
  change_hint(btn_action_, running ? CANCEL_HINT : SEPARATE_HINT);
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
  // The label gets its final width from the layout only after the window's
  // own first resize, so it is fitted again whenever its width changes.
  if (obj == file_info_label_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fit_file_info();
  const auto hint = hints_.constFind(obj);
  if (hint != hints_.cend()) {
    if (event->type() == QEvent::Enter) {
      info_bar_->setText(*hint);
    } else if (event->type() == QEvent::Leave) {
      info_bar_->clear();
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

void MainWindow::show_notice(const QString& text) { status_line_->show_notice(text); }

void MainWindow::end_notice() { status_line_->end_notice(); }

void MainWindow::set_status(const QString& text, StatusKind kind) { status_line_->set_status(text, kind); }

QString MainWindow::status_text() const { return status_line_->full_text(); }

MainWindow::StatusKind MainWindow::status_kind() const { return status_line_->kind(); }

void MainWindow::fit_file_info() {
  if (file_info_.first.isEmpty()) return;  // "ファイル未選択" stays
  const auto& [name, tail] = file_info_;
  file_info_label_->setToolTip(name + tail);
  // Laid out only once shown; until then the whole line is kept.
  if (!file_info_label_->isVisible()) {
    file_info_label_->setText(name + tail);
    return;
  }
  // The middle of a long name goes, so its start and its extension stay
  // beside the length, rate and channels.
  const QFontMetrics metrics(file_info_label_->font());
  const int room = std::max(0, file_info_label_->width() - STATUS_SLACK_PX - metrics.horizontalAdvance(tail));
  file_info_label_->setText(metrics.elidedText(name, Qt::ElideMiddle, room) + tail);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  status_line_->fit();
}

void MainWindow::set_transport_enabled(bool enabled) { transport_->set_controls_enabled(enabled); }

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
  const std::optional<QString>& current = document_->path();
  const QString start = current ? QFileInfo(*current).absolutePath() : QDir::homePath();
  const QString chosen =
      file_chooser_ ? file_chooser_(start)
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
    if (document_->separation_run() != nullptr) {
      document_->let_go_of_separation();
      reset_ui_state();
    }
    document_->set_song(file_path, loaded);
    file_info_ = {QFileInfo(file_path).fileName(), info_tail};
    fit_file_info();
    input_waveform_->set_data(std::move(peaks), QLatin1String(INPUT_WAVEFORM_COLOR));
    input_waveform_->set_position(0.0);
    change_hint(input_waveform_, WAVEFORM_HINT);
    clear_stems_view();
    btn_action_->setEnabled(true);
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
    if (document_->separation_run() == nullptr) btn_action_->setEnabled(false);
  }
}

void MainWindow::clear_stems_view() {
  for (StemRow* row : stem_rows_) {
    row->waveform->set_data(nullptr, row->color);
    row->waveform->set_position(0.0);
  }
  stems_frame_->setEnabled(false);
  set_transport_enabled(false);
  transport_->rewind();
}

void MainWindow::reset_ui_state() {
  show_action(false);
  progress_bar_->hide();
  document_->release_separation();
  const bool stems_ready = document_->mixer() != nullptr;
  stems_frame_->setEnabled(stems_ready);
  set_transport_enabled(stems_ready);
}

// ---- Separation -------------------------------------------------------------

void MainWindow::on_action_clicked() {
  if (document_->separating()) {
    cancel_separation();
  } else {
    start_separation();
  }
}

void MainWindow::start_separation() {
  const SharedFrames& song = document_->audio();
  if (!song || !document_->sample_rate()) return;
  // A song whose separation needs more memory than is free is refused before
  // anything starts, with the length of song that would fit.
  if (const std::optional<QString> refusal = separation_memory_refusal(*song, *document_->sample_rate())) {
    set_status(*refusal, StatusKind::Error);
    return;
  }
  set_status(SEPARATING_TEXT);
  separation_left_.restart();
  cancelling_ = false;
  show_action(true);
  progress_bar_->setValue(0);
  progress_bar_->show();
  stems_frame_->setEnabled(false);
  document_->player()->stop();
  // The stems of an earlier run stay, disabled, until this run ends: a
  // cancelled or failed run gives them back.
  set_transport_enabled(false);
  // The new state is painted before the preparation of the mix, without
  // running the event loop (an export ending in between would find no run
  // yet and hand the stems panel back).
  if (QLayout* panel = progress_bar_->parentWidget()->layout()) panel->activate();
  if (isVisible()) repaint();

  document_->start_separation(options_->shifts(), options_->overlap(), options_->device_choice());
}

void MainWindow::cancel_separation() {
  if (document_->separation_run() == nullptr) return;
  set_status(CANCELLING_TEXT);
  cancelling_ = true;
  document_->cancel_separation();  // the button stays CANCEL until the run reports its end
}

void MainWindow::on_separator_ready(const SeparatorHandle& separator) {
  // The document keeps it; the header names the device it runs on.
  if (separator && separator->model() && !separator->model()->device.empty()) {
    device_label_->setText(describe_device(QString::fromStdString(separator->model()->device)));
  }
}

void MainWindow::on_progress(double progress) {
  const double steps = std::clamp(progress, 0.0, 1.0) * PROGRESS_STEPS;
  progress_bar_->setValue(static_cast<int>(steps));
  const std::optional<double> left = separation_left_.update(progress, job_clock_.elapsed() / 1000.0);
  if (!cancelling_) set_status(progress_message(SEPARATING_TEXT, progress, left));
}

void MainWindow::on_finished(const StemList& new_stems) {
  try {
    document_->take_stems(new_stems);
  } catch (const std::exception& e) {
    // Stems the window cannot use count as a failed run.
    on_error(message_of(e));
    return;
  }
  for (std::size_t i = 0; i < stem_rows_.size(); ++i) {
    StemRow* row = stem_rows_[i];
    row->waveform->set_data(std::make_shared<const PeakPyramid>(peaks_of_stem(*new_stems[i])), row->color);
  }
  // Mute, solo and volume set for earlier stems carry over.
  StemMixer& mixer = *document_->mixer();
  for (std::size_t i = 0; i < stem_rows_.size(); ++i) {
    const StemRow* row = stem_rows_[i];
    mixer.set_mute(i, row->btn_mute->isChecked());
    mixer.set_solo(i, row->btn_solo->isChecked());
    mixer.set_gain(i, static_cast<float>(row->slider_volume->value() / 100.0));
  }
  reset_ui_state();

  const std::optional<QString>& merged_other_into = document_->merged_other_into();
  if (!merged_other_into && !repair_skip_told_ && classifier_missing() &&
      !too_short_to_judge(new_stems.front()->frames, MODEL_SAMPLERATE)) {
    repair_skip_told_ = true;
    set_status(REPAIR_SKIPPED_MESSAGE, StatusKind::Warning);
  } else {
    set_status(separation_done_message(merged_other_into));
  }
  // The new stems play from their start.
  input_waveform_->set_position(0.0);
  for (StemRow* row : stem_rows_) row->waveform->set_position(0.0);
  transport_->rewind();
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
  const bool had_to_load = document_->separator() == nullptr;
  reset_ui_state();
  std::optional<QString> weights_missing;
  if (had_to_load) {
    const std::string weights = document_->model_path().value_or(get_default_model_path());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(weights), ec)) {
      weights_missing = QString::fromStdString(weights);
    }
  }
  set_status(separation_failure_text(err_msg, weights_missing), StatusKind::Error);
}

// ---- Transport and stem controls ------------------------------------------

void MainWindow::apply_mute(int index, bool checked) {
  if (const auto& mixer = document_->mixer(); mixer && valid_row(index)) mixer->set_mute(static_cast<std::size_t>(index), checked);
  refresh_audible_rows();
}

void MainWindow::apply_solo(int index, bool checked) {
  if (const auto& mixer = document_->mixer(); mixer && valid_row(index)) mixer->set_solo(static_cast<std::size_t>(index), checked);
  refresh_audible_rows();
}

void MainWindow::refresh_audible_rows() {
  // The mixer's rule: any solo silences every row that is not soloed.
  const bool any_solo = std::any_of(stem_rows_.cbegin(), stem_rows_.cend(),
                                    [](const StemRow* row) { return row->btn_solo->isChecked(); });
  for (StemRow* row : stem_rows_) {
    row->set_audible(!row->btn_mute->isChecked() && (!any_solo || row->btn_solo->isChecked()));
  }
}

void MainWindow::apply_gain(int index, int value) {
  if (const auto& mixer = document_->mixer(); mixer && valid_row(index)) mixer->set_gain(static_cast<std::size_t>(index), static_cast<float>(value / 100.0));
}

void MainWindow::on_seek_requested(double pos) {
  // Without stems of this song there is nothing to seek in.
  if (!document_->mixer()) return;
  document_->player()->seek(pos);
}

void MainWindow::on_play_clicked() {
  if (!document_->mixer()) return;
  Player* player = document_->player();
  if (player->is_playing()) {
    player->pause();
    transport_->show_playing(false);
  } else {
    end_notice();  // playing moves on from a passing notice
    player->play();
    // Without an audio output the player stays stopped (and says why).
    transport_->show_playing(player->is_playing());
  }
}

void MainWindow::on_stop_clicked() {
  if (!document_->mixer()) return;
  document_->player()->stop();  // rewinds once the output is down, then reports 0.0
  transport_->show_playing(false);
}

void MainWindow::on_playback_stopped() { transport_->show_playing(false); }

void MainWindow::on_player_position_changed(double fraction) {
  input_waveform_->set_position(fraction);
  for (StemRow* row : stem_rows_) row->waveform->set_position(fraction);
  transport_->show_position(fraction);
  update_time_label(fraction);
}

void MainWindow::update_time_label(double fraction) {
  const std::shared_ptr<StemMixer>& mixer = document_->mixer();
  if (!mixer) return;
  const double total = static_cast<double>(mixer->total_samples()) / mixer->sample_rate();
  transport_->show_time(total * fraction, total);
}

// ---- Audio export ------------------------------------------------------------

std::optional<QString> MainWindow::resolve_output_dir() {
  if (!document_->export_dir()) {
    const QString start = QFileInfo(document_->path().value_or(QString())).absolutePath();
    const QString chosen =
        folder_chooser_ ? folder_chooser_(start)
                       : QFileDialog::getExistingDirectory(this, QStringLiteral("書き出し先フォルダを選択"), start);
    if (chosen.isEmpty()) return std::nullopt;
    document_->set_export_dir(chosen);
  }
  return QDir(*document_->export_dir()).filePath(document_->song_name() + QStringLiteral("_stems"));
}

bool MainWindow::confirm_overwrite(const QString& folder, const QStringList& file_names) {
  const QDir dir(folder);
  const auto existing = static_cast<int>(std::count_if(file_names.cbegin(), file_names.cend(), [&](const QString& name) {
    return QFileInfo::exists(dir.filePath(name));
  }));
  if (existing == 0) return true;
  const QString shown = QDir::toNativeSeparators(dir.absolutePath());
  if (overwrite_confirmer_) return overwrite_confirmer_(existing, shown);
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
  const bool separating = document_->separation_run() != nullptr;
  btn_action_->setEnabled(separating || document_->audio() != nullptr);
  stems_frame_->setEnabled(!separating && document_->mixer() != nullptr);
}

void MainWindow::on_export_clicked(const std::vector<int>& indices) {
  const SongDocument& doc = *document_;
  if (!doc.stems() || !doc.path() || !doc.sample_rate() || !doc.original_samples()) return;
  if (doc.exporting()) return;
  // The options in force are those of the click.
  const ExportFormat format = options_->export_format();
  const bool keep_source_rate = options_->keep_source_rate();

  const std::optional<QString> folder = resolve_output_dir();
  if (!folder) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  // WAV 24-bit and 32-bit float, and both rates, share one name: an earlier
  // export is only written over when the user says so.
  if (!confirm_overwrite(*folder, doc.export_file_names(indices, format))) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  document_->start_export(indices, *folder, format, keep_source_rate);
  if (doc.separation_run() == nullptr) btn_action_->setEnabled(false);  // CANCEL stays usable
  stems_frame_->setEnabled(false);
}

void MainWindow::on_export_progress(const QString& msg) { set_status(msg); }

void MainWindow::on_export_finished(const QString& out_dir) {
  set_status(QStringLiteral("書き出し完了: ") + out_dir);
  enable_after_export();
}

void MainWindow::on_export_error(const QString& err) {
  set_status(export_failure_text(QStringLiteral("書き出しエラー: "), err), StatusKind::Error);
  enable_after_export();
}

// ---- Dragging stems out ---------------------------------------------------------

void MainWindow::on_stem_drag(int index) {
  std::optional<DragFile> file = document_->drag_file(index);
  if (!file) return;
  start_drag(index, std::make_unique<StemDragData>(std::move(*file)));
}

void MainWindow::on_midi_drag(int index) {
  const QString path = document_->midi_file(index);
  if (path.isEmpty()) return;
  start_drag(index, std::make_unique<StemDragData>(DragFile{path, {}}));
}

void MainWindow::start_drag(int index, std::unique_ptr<StemDragData> data) {
  if (drag_starter_) {
    drag_starter_(std::move(data));
    return;
  }
  auto* drag = new QDrag(stem_rows_[static_cast<std::size_t>(index)]);
  drag->setMimeData(data.release());
  drag->exec(Qt::CopyAction);
}

// ---- MIDI export ----------------------------------------------------------------

void MainWindow::on_export_midi_clicked(const std::optional<std::vector<int>>& indices) {
  if (!document_->stems() || !document_->path()) return;
  if (document_->exporting_midi()) return;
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
  // Which parts hold notes is only known at the export's end, so the
  // question covers every file it may write.
  if (!confirm_overwrite(*folder, document_->midi_file_names(only))) {
    show_notice(EXPORT_CANCELLED_TEXT);
    return;
  }
  midi_left_.restart();
  midi_stage_.clear();
  midi_fraction_ = 0.0;
  document_->start_midi_export(*folder, only);
  if (document_->separation_run() == nullptr) btn_action_->setEnabled(false);
  stems_frame_->setEnabled(false);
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

void MainWindow::on_midi_finished(const QString& path, const QStringList& skipped, const QStringList& no_notes,
                                  const QStringList& exported) {
  set_status(midi_done_message(path, skipped, no_notes, exported));
  enable_after_export();
}

void MainWindow::on_midi_error(const QString& err) {
  set_status(export_failure_text(QStringLiteral("MIDI 書き出しエラー: "), err), StatusKind::Error);
  enable_after_export();
}

}  // namespace morvelin::gui
