// The main window as built: geometry, initial texts and states, the option
// row with and without CUDA, the device readout, hover hints, the status line
// with middle elision, the stem rows and the badge.
#include "gui/main_window.h"
#include "tests/window_controls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QEnterEvent>
#include <QPushButton>
#include <QSlider>

#include "core/audio/audio_io.h"
#include "gui/device_info.h"
#include "gui/player.h"
#include "gui/stem_strip.h"
#include "gui/theme.h"
#include "gui/waveform.h"
#include "tests/qt_test_app.h"

namespace morvelin::gui {
namespace {

using window_test::child;
using window_test::stem_rows;

// Each test calls this before building any widget, because Qt widgets cannot exist without a
// QApplication; tests that need the instance itself, for its pixel ratio or to install a
// translator, keep the returned reference.
QApplication& app() { return test::gui_app(true); }

// Builds windows as they look on a machine with or without a usable GPU.
class ProbeScope {
 public:
  // Installs a probe whose availability answer is fixed to `available` and whose name comes from
  // `name`, so a window built inside this scope sees that machine, whatever the real hardware is.
  ProbeScope(bool available, std::function<std::string()> name) {
    set_device_probe_for_testing(DeviceProbe{[available] { return available; }, std::move(name)});
  }
  // Clearing the probe hands device questions back to the real check; the previous test probe is
  // not restored, so these scopes are used one at a time and never nested.
  ~ProbeScope() { set_device_probe_for_testing(std::nullopt); }
};

// findChildren searches all descendants, not only direct children, so a caption placed anywhere in
// the window is found; tests use this to check whether a "device" caption exists.
QStringList label_texts(const QWidget& root) {
  QStringList texts;
  for (const QLabel* label : root.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Collects the item texts in index order, so comparing against a QStringList checks both the
// entries and their order.
QStringList items(const QComboBox* combo) {
  QStringList list;
  for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
  return list;
}

// Returns the first push button whose text matches exactly, or nullptr when none does; callers
// ASSERT on the result before using it.
QPushButton* button_named(const QWidget& root, const QString& text) {
  for (QPushButton* b : root.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Show and resize post layout and paint events that can post further events in turn, so events are
// processed three times before geometry or drawn pixels are read.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Opens eventFilter for the test that checks that it never consumes events.
class OpenWindow : public MainWindow {
 public:
  using MainWindow::eventFilter;
};

// The status the window shows before any file is loaded; tests compare it with both status_text()
// and the label's visible text.
const QString INITIAL_STATUS = QStringLiteral("ここにファイルをドロップしてください");

// Checks the default size, that showing the window keeps it, and that the minimum size holds.
TEST(MainWindow, TitleAndSizes) {
  app();
  MainWindow window;
  EXPECT_EQ(window.windowTitle(), "MORVELIN");
  EXPECT_EQ(window.minimumSize(), QSize(900, 588));
  EXPECT_EQ(window.size(), QSize(1100, 748));
  EXPECT_TRUE(window.acceptDrops());
  window.show();
  settle();
  EXPECT_EQ(window.size(), QSize(1100, 748));
  // 500x300 is below the 900x588 minimum in both directions, so the window ends up at exactly the
  // minimum.
  window.resize(500, 300);
  settle();
  EXPECT_EQ(window.size(), QSize(900, 588));
}

TEST(MainWindow, InitialTextsAndStates) {
  app();
  MainWindow window;
  window.show();
  settle();
  EXPECT_EQ(window.status_text(), INITIAL_STATUS);
  EXPECT_EQ(child<QLabel>(window, "status_label")->text(), INITIAL_STATUS);
  EXPECT_EQ(child<QLabel>(window, "file_info_label")->text(), QStringLiteral("ファイル未選択"));
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), "0:00 / 0:00");
  EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), "");

  // The action button starts disabled because nothing has been loaded yet to separate.
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), "SEPARATE");
  EXPECT_FALSE(child<QPushButton>(window, "btn_action")->isEnabled());
  EXPECT_TRUE(child<QProgressBar>(window, "progress_bar")->isHidden());
  EXPECT_EQ(child<QProgressBar>(window, "progress_bar")->minimum(), 0);
  // The bar runs from 0 to 1000, so progress is shown in steps of a thousandth rather than in
  // percent.
  EXPECT_EQ(child<QProgressBar>(window, "progress_bar")->maximum(), 1000);
  EXPECT_EQ(child<QProgressBar>(window, "progress_bar")->value(), 0);
  EXPECT_FALSE(child<QProgressBar>(window, "progress_bar")->isTextVisible());
  EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
  EXPECT_EQ(child<QFrame>(window, "stems_frame")->frameShape(), QFrame::StyledPanel);

  EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  EXPECT_EQ(child<QPushButton>(window, "btn_stop")->text(), QStringLiteral("■"));
  EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "btn_stop")->isEnabled());
  EXPECT_FALSE(child<QSlider>(window, "timeline_slider")->isEnabled());
  // The timeline uses the same 0 to 1000 scale as the progress bar.
  EXPECT_EQ(child<QSlider>(window, "timeline_slider")->maximum(), 1000);
  EXPECT_EQ(child<QSlider>(window, "timeline_slider")->orientation(), Qt::Horizontal);

  // No song, no run, no stems; the document and its player exist from the
  // start, the player without a mixer.
  EXPECT_EQ(window.document().parent(), &window);
  // ASSERT rather than EXPECT, because the lines below dereference the player.
  ASSERT_TRUE(window.document().player());
  EXPECT_EQ(window.document().player()->parent(), &window.document());
  EXPECT_FALSE(window.document().player()->mixer());
  EXPECT_FALSE(window.document().mixer());
  EXPECT_FALSE(window.document().stems());
  EXPECT_FALSE(window.document().audio());
  EXPECT_FALSE(window.document().separation_run());
  EXPECT_FALSE(window.document().export_run());
  EXPECT_FALSE(window.document().midi_run());
  EXPECT_FALSE(window.document().separator());

  // Never disabled: the option row, the export buttons and the input view.
  for (const char* text : {"EXPORT MIDI", "EXPORT ALL"}) {
    // Buttons are looked up by their text because these tests do not reach them by object name.
    QPushButton* b = button_named(window, text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_TRUE(b->isEnabled()) << text;
  }
  // The input view stays enabled with no song loaded, since it is the drop target.
  EXPECT_TRUE(child<WaveformWidget>(window, "input_waveform")->isEnabled());
  // The empty input view is the drop area and says how to open a song.
  EXPECT_EQ(child<WaveformWidget>(window, "input_waveform")->placeholder(), QStringLiteral("ここに曲をドロップ（Ctrl+O で開く）"));
  EXPECT_TRUE(child<QComboBox>(window, "combo_shifts")->isEnabled());
  // A null peaks pointer means the view has nothing to draw yet.
  EXPECT_EQ(child<WaveformWidget>(window, "input_waveform")->peaks(), nullptr);
  EXPECT_FALSE(window.document().audio());
  EXPECT_FALSE(window.document().stems().has_value());
}

TEST(MainWindow, FontsOfTheTextWidgets) {
  app();
  MainWindow window;
  const QStringList ui = {"Sora", "Noto Sans JP"};
  const QStringList mono = {"JetBrains Mono", "Noto Sans JP"};
  struct Case {
    const char* what;
    const QWidget* widget;
    QStringList families;
    int size;
    bool bold;
  };
  QLabel* brand = nullptr;
  QLabel* product = nullptr;
  // The brand and product labels are found by their text, since these tests do not look them up by
  // object name.
  for (QLabel* l : window.findChildren<QLabel*>()) {
    if (l->text() == "BRAMBLEWICK") brand = l;
    if (l->text() == "MORVELIN") product = l;
  }
  ASSERT_NE(brand, nullptr);
  ASSERT_NE(product, nullptr);
  const Case cases[] = {
      {"status", child<QLabel>(window, "status_label"), ui, 10, false},
      {"hint bar", child<QLabel>(window, "info_bar"), ui, 10, false},
      {"file line", child<QLabel>(window, "file_info_label"), mono, 10, false},
      {"time", child<QLabel>(window, "time_label"), mono, 10, false},
      {"action", child<QPushButton>(window, "btn_action"), ui, 10, true},
      {"play", child<QPushButton>(window, "btn_play"), ui, 14, false},
      {"stop", child<QPushButton>(window, "btn_stop"), ui, 14, false},
      {"brand", brand, mono, 10, false},
      {"product", product, ui, 16, true},
      {"device", child<QLabel>(window, "device_label"), ui, 10, false},
  };
  // Each widget's font is checked on its family list, its point size and its weight, and a failure
  // reports which widget it was.
  for (const Case& c : cases) {
    EXPECT_EQ(c.widget->font().families(), c.families) << c.what;
    EXPECT_EQ(c.widget->font().pointSize(), c.size) << c.what;
    EXPECT_EQ(c.widget->font().bold(), c.bold) << c.what;
  }
  // The brand label takes its accent colour from its own style sheet rather than from its font.
  EXPECT_TRUE(brand->styleSheet().contains("#378ADD"));
  // The status line and the hint bar share one fixed height, 28 pixels.
  EXPECT_EQ(child<QLabel>(window, "status_label")->height(), 28);
  EXPECT_EQ(child<QLabel>(window, "info_bar")->height(), 28);
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->width(), 120);
}

TEST(MainWindow, OptionRowWithoutCuda) {
  app();
  // No GPU, so the name function must never be needed; it returns a dummy string.
  ProbeScope probe(false, [] { return std::string("unused"); });
  MainWindow window;
  window.show();
  settle();
  // With no usable GPU the device chooser is not created at all, rather than being hidden.
  EXPECT_EQ(child<QComboBox>(window, "combo_device"), nullptr);
  EXPECT_FALSE(label_texts(window).contains("device"));
  // The readout is hidden, yet its text still says CPU, so anything that reads it still gets the
  // device in use.
  EXPECT_FALSE(child<QLabel>(window, "device_label")->isVisible());
  EXPECT_EQ(child<QLabel>(window, "device_label")->text(), "CPU");

  EXPECT_EQ(items(child<QComboBox>(window, "combo_shifts")), QStringList({"0", "2", "5"}));
  EXPECT_EQ(child<QComboBox>(window, "combo_shifts")->currentText(), "0");
  EXPECT_EQ(items(child<QComboBox>(window, "combo_overlap")), QStringList({"0.10", "0.25", "0.50"}));
  EXPECT_EQ(child<QComboBox>(window, "combo_overlap")->currentText(), "0.25");
  EXPECT_EQ(items(child<QComboBox>(window, "combo_format")),
            QStringList({"WAV 24bit", "WAV 32bit float", "FLAC 24bit", "MP3"}));
  EXPECT_EQ(child<QComboBox>(window, "combo_format")->currentText(), "WAV 24bit");
  const ExportFormat formats[] = {ExportFormat::WAV_24, ExportFormat::WAV_32F, ExportFormat::FLAC_24,
                                  ExportFormat::MP3};
  for (int i = 0; i < 4; ++i) {
    // Each format item carries its ExportFormat value as int data, so the chosen format is read
    // from the data rather than from the item's position or text.
    EXPECT_EQ(child<QComboBox>(window, "combo_format")->itemData(i).toInt(), static_cast<int>(formats[i])) << i;
  }
  EXPECT_EQ(items(child<QComboBox>(window, "combo_sr")), QStringList({"SOURCE", "44.1kHz"}));
  EXPECT_EQ(child<QComboBox>(window, "combo_sr")->currentText(), "SOURCE");
  // The rate items carry a bool: true means keep the source rate, false means resample.
  EXPECT_EQ(child<QComboBox>(window, "combo_sr")->itemData(0).toBool(), true);
  EXPECT_EQ(child<QComboBox>(window, "combo_sr")->itemData(1).toBool(), false);

  // Every combo in the window is one of the four, so no device hint exists.
  EXPECT_EQ(window.findChildren<QComboBox*>().size(), 4);
}

// Shows a machine with a usable GPU: the device chooser appears with Auto selected, the readout is
// visible and names the GPU, and the chooser has its own hover hint.
TEST(MainWindow, OptionRowAndReadoutWithCuda) {
  app();
  ProbeScope probe(true, [] { return std::string("NVIDIA GeForce RTX 4090"); });
  MainWindow window;
  window.show();
  settle();
  ASSERT_NE(child<QComboBox>(window, "combo_device"), nullptr);
  EXPECT_EQ(items(child<QComboBox>(window, "combo_device")), QStringList({"Auto", "CUDA", "CPU"}));
  EXPECT_EQ(child<QComboBox>(window, "combo_device")->currentText(), "Auto");
  EXPECT_TRUE(label_texts(window).contains("device"));
  EXPECT_TRUE(child<QLabel>(window, "device_label")->isVisible());
  // The reported name loses its vendor word, so the readout shows only the model after "CUDA / ".
  EXPECT_EQ(child<QLabel>(window, "device_label")->text(), "CUDA / GeForce RTX 4090");
  // The Enter event is sent straight to the combo; the window's event filter sees it there and
  // fills the hint bar.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(child<QComboBox>(window, "combo_device"), &enter);
  EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), QStringLiteral("分離の処理に使う装置です"));
}

// When reading the name throws, the window is still built and the readout falls back to plain
// "CUDA".
TEST(MainWindow, ReadoutWhenTheDeviceNameCannotBeRead) {
  app();
  ProbeScope probe(true, []() -> std::string { throw std::runtime_error("driver gone"); });
  MainWindow window;
  EXPECT_EQ(child<QLabel>(window, "device_label")->text(), "CUDA");
}

// The vendor word is removed wherever it stands: a doubled one leaves only the model, one in the
// middle closes up the words around it, and a name without it is kept whole.
TEST(DeviceInfo, GpuLabelRemovesEveryNvidiaPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA GeForce RTX 3060", "CUDA / GeForce RTX 3060"},
      {"Tesla T4", "CUDA / Tesla T4"},
      {"NVIDIA NVIDIA A100", "CUDA / A100"},
      {"Quadro NVIDIA RTX", "CUDA / Quadro RTX"},
  };
  for (const auto& [name, label] : cases) {
    // Each case's name is copied into its lambda, so the callback owns its string.
    EXPECT_EQ(gpu_label([n = std::string(name)] { return n; }), label) << name;
  }
  // A name function that throws makes gpu_label answer "CUDA" instead of passing the exception on.
  EXPECT_EQ(gpu_label([]() -> std::string { throw std::runtime_error("x"); }), "CUDA");
}

// Three lookups, two through gpu_name and one through MainWindow::describe_device, call the
// probe's name function only once between them.
TEST(DeviceInfo, GpuNameIsAskedOncePerProcess) {
  int asked = 0;
  ProbeScope probe(true, [&asked] {
    ++asked;
    return std::string("NVIDIA L4");
  });
  EXPECT_EQ(gpu_name(), "CUDA / L4");
  EXPECT_EQ(gpu_name(), "CUDA / L4");
  EXPECT_EQ(MainWindow::describe_device(QStringLiteral("cuda:0")), "CUDA / L4");
  EXPECT_EQ(asked, 1);
}

// nullopt follows the probe's availability; an explicit "cuda" names the GPU even when the probe
// reports none, and "cpu" is always CPU.
TEST(DeviceInfo, DescribeDevice) {
  {
    ProbeScope probe(true, [] { return std::string("NVIDIA L4"); });
    EXPECT_EQ(describe_device(std::nullopt), "CUDA / L4");
    EXPECT_EQ(describe_device(QStringLiteral("cuda")), "CUDA / L4");
    EXPECT_EQ(describe_device(QStringLiteral("cpu")), "CPU");
  }
  {
    ProbeScope probe(false, [] { return std::string("NVIDIA L4"); });
    EXPECT_EQ(describe_device(std::nullopt), "CPU");
    EXPECT_EQ(describe_device(QStringLiteral("cuda")), "CUDA / L4");  // asked for: named
  }
  // This machine's own LibTorch answers without failing.
  EXPECT_EQ(describe_device(std::nullopt), cuda_available() ? gpu_name() : QString("CPU"));
}

TEST(MainWindow, HintsFollowThePointer) {
  app();
  OpenWindow window;
  // The shifts hint is kept in a variable because the end of the test checks that it is still
  // showing.
  const QString shifts_hint = QStringLiteral(
      "時間をずらして分離し、平均します。1 つ増えるごとに処理時間が 1 パス分増えます。0 は同じ入力なら必ず同じ結果です");
  struct Case {
    QWidget* widget;
    QString hint;
  };
  const Case cases[] = {
      {child<QComboBox>(window, "combo_shifts"), shifts_hint},
      {child<QComboBox>(window, "combo_overlap"),
       QStringLiteral("曲を区切って処理するときの重なり。大きいほど継ぎ目がなめらかになり、処理時間が増えます")},
      {child<QComboBox>(window, "combo_format"), QStringLiteral("書き出す音声ファイルの形式です")},
      {child<QComboBox>(window, "combo_sr"),
       QStringLiteral("SOURCE は入力と同じサンプリングレートで書き出します（サンプル数まで一致します）")},
      {child<QPushButton>(window, "btn_action"), QStringLiteral("読み込んだ曲を 6 つのステムに分けます")},
      {button_named(window, "EXPORT MIDI"),
       QStringLiteral("各パートを MIDI に起こし、パートごとに1ファイルで書き出します（ドラムを除く）")},
      {button_named(window, "EXPORT ALL"), QStringLiteral("6 つのステムをすべて音声ファイルに書き出します")},
      {child<QPushButton>(window, "btn_play"), QStringLiteral("再生と一時停止を切り替えます（スペースキー）")},
      {child<QPushButton>(window, "btn_stop"), QStringLiteral("再生を止めて曲の先頭に戻ります")},
      {child<QSlider>(window, "timeline_slider"), QStringLiteral("つまみをドラッグすると再生位置が移ります")},
      // Before a song the input view is the drop area.
      {child<WaveformWidget>(window, "input_waveform"),
       QStringLiteral("曲のファイルをここにドロップするか、Ctrl+O で開きます（WAV / FLAC / MP3 / AIFF / OGG）")},
  };
  // The fixed cases are joined by six hints for every stem row, so each row's mute, solo, volume,
  // view, save and MIDI widgets are all covered.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const StemRow* row : stem_rows(window)) {
    all.push_back({row->btn_mute, QStringLiteral("このステムを消します（ミュート）")});
    all.push_back({row->btn_solo, QStringLiteral("このステムだけを鳴らします（ソロ）。いくつでも選べます")});
    all.push_back({row->slider_volume, QStringLiteral("このステムの音量です")});
    all.push_back({row->waveform, QStringLiteral("クリックした位置に再生位置が移ります")});
    all.push_back({row->btn_save, QStringLiteral("このステムを音声ファイルに書き出します")});
    // The DRUMS row's MIDI button explains why it cannot make MIDI; every other row's button
    // describes the export.
    all.push_back({row->btn_midi, row->name_label->text() == "DRUMS"
                                      ? QStringLiteral("ドラムは音の高さが無いため MIDI にできません")
                                      : QStringLiteral("このパートを MIDI に起こして書き出します")});
  }
  // One Enter and one Leave event are reused for every widget; sending them does not use them up.
  QEvent enter(QEvent::Enter);
  QEvent leave(QEvent::Leave);
  // For every widget, Enter must show exactly its hint and Leave must empty the bar, so one hint
  // never carries over into the next.
  for (const Case& c : all) {
    ASSERT_NE(c.widget, nullptr);
    QApplication::sendEvent(c.widget, &enter);
    EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), c.hint);
    QApplication::sendEvent(c.widget, &leave);
    EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), "");
  }
  // A widget without a hint leaves the bar as it is.
  QApplication::sendEvent(child<QComboBox>(window, "combo_shifts"), &enter);
  // The time label has no hint, so its Enter and Leave leave the shifts hint in the bar instead of
  // clearing it.
  QApplication::sendEvent(child<QLabel>(window, "time_label"), &enter);
  QApplication::sendEvent(child<QLabel>(window, "time_label"), &leave);
  EXPECT_EQ(child<QLabel>(window, "info_bar")->text(), shifts_hint);
  // The filter only watches: the events go on to the widgets.
  EXPECT_FALSE(window.eventFilter(child<QComboBox>(window, "combo_shifts"), &enter));
  EXPECT_FALSE(window.eventFilter(child<QComboBox>(window, "combo_shifts"), &leave));
  EXPECT_FALSE(window.eventFilter(child<QLabel>(window, "time_label"), &enter));
}

TEST(MainWindow, StatusLineCutsTheMiddleAndShowsAllInTheTooltip) {
  app();
  MainWindow window;
  window.show();
  settle();
  QString path = QStringLiteral("/home/musician");
  // Thirty nested folders make the path far wider than any window width used here, so it must be
  // cut.
  for (int i = 0; i < 30; ++i) path += QStringLiteral("/folder_%1").arg(i);
  const QString full = QStringLiteral("書き出し完了: ") + path + QStringLiteral("/song_stems");
  window.set_status(full);
  const QString shown = child<QLabel>(window, "status_label")->text();
  EXPECT_EQ(window.status_text(), full);
  EXPECT_EQ(child<QLabel>(window, "status_label")->toolTip(), full);
  EXPECT_NE(shown, full);
  // U+2026, the single ellipsis character, marks where text was removed.
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  // Both the start and the end survive, so the cut is in the middle: the message kind and the
  // final folder stay readable.
  EXPECT_TRUE(shown.startsWith(QStringLiteral("書き出し完了: /home/")));
  EXPECT_TRUE(shown.endsWith("song_stems"));
  const QFontMetrics metrics(child<QLabel>(window, "status_label")->font());
  // The shown text must fit in the label's width less 4 pixels.
  EXPECT_LE(metrics.horizontalAdvance(shown), child<QLabel>(window, "status_label")->width() - 4);

  // Wider shows more; narrower again shows less, and the label never holds
  // the window wide.
  window.resize(1800, 748);
  // Elision is redone from the full text on every resize, not from the text already shown.
  settle();
  const QString wide = child<QLabel>(window, "status_label")->text();
  EXPECT_GT(wide.size(), shown.size());
  window.resize(900, 748);
  settle();
  // The width stays at 900: a long status never widens the window past the size it was given.
  EXPECT_EQ(window.width(), 900);
  EXPECT_LT(child<QLabel>(window, "status_label")->text().size(), shown.size());
  // The full text is stored apart from what is shown, so shrinking the window loses none of it.
  EXPECT_EQ(window.status_text(), full);

  // A text that fits is shown whole.
  window.set_status(QStringLiteral("準備完了"));
  // A short text needs no cut, and label and tooltip match it exactly.
  EXPECT_EQ(child<QLabel>(window, "status_label")->text(), QStringLiteral("準備完了"));
  EXPECT_EQ(child<QLabel>(window, "status_label")->toolTip(), QStringLiteral("準備完了"));
}

TEST(MainWindow, ErrorsAndWarningsAreDrawnInTheirOwnColours) {
  app();
  MainWindow window;
  window.show();
  settle();
  // The colour of the status text as drawn: the pixel furthest from the
  // background among the label's pixels.
  const auto drawn_colour = [&] {
    // Processes events first so the label has repainted in the new colour before it is grabbed.
    settle();
    // grab() renders the label into a pixmap; converting to RGB32 gives pixelColor plain opaque
    // colours to compare.
    const QImage image = child<QLabel>(window, "status_label")->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor bg(BG_COLOR);
    QColor best = bg;
    int best_distance = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The colour distance is the sum of the channel differences; anti-aliased edge pixels lie
        // between background and text, so the farthest pixel is a fully inked one.
        const int d = std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue());
        // Strict > keeps the first pixel found among equally distant ones.
        if (d > best_distance) best_distance = d, best = c;
      }
    }
    return best;
  };
  struct Case {
    QString text;
    MainWindow::StatusKind kind;
    QColor colour;
  };
  // The kinds alternate between cases, so a colour left over from the previous message would fail
  // the next case.
  const Case cases[] = {
      {QStringLiteral("読み込みエラー: no such file"), MainWindow::StatusKind::Error, QColor(ERROR_COLOR)},
      {QStringLiteral("準備完了"), MainWindow::StatusKind::Normal, QColor(240, 240, 240)},
      {QStringLiteral("このパートは MIDI にできません"), MainWindow::StatusKind::Warning, QColor(WARNING_COLOR)},
      {QStringLiteral("書き出しエラー: disk full"), MainWindow::StatusKind::Error, QColor(ERROR_COLOR)},
      {QStringLiteral("分離完了"), MainWindow::StatusKind::Normal, QColor(240, 240, 240)},
  };
  for (const Case& c : cases) {
    window.set_status(c.text, c.kind);
    EXPECT_EQ(window.status_text(), c.text);  // the texts stay as they are
    EXPECT_EQ(window.status_kind(), c.kind);
    EXPECT_EQ(drawn_colour(), c.colour) << c.text.toStdString();
  }
  // A plain set_status is an ordinary message.
  window.set_status(QStringLiteral("読み込みエラー: x"), MainWindow::StatusKind::Error);
  // set_status without a kind resets the kind to Normal; an earlier error colour does not stay.
  window.set_status(QStringLiteral("準備完了"));
  EXPECT_EQ(window.status_kind(), MainWindow::StatusKind::Normal);
}

TEST(MainWindow, StemRowsInStemOrder) {
  app();
  MainWindow window;
  // One row per entry of STEM_COLORS, in the same order.
  ASSERT_EQ(stem_rows(window).size(), STEM_COLORS.size());
  for (std::size_t i = 0; i < STEM_COLORS.size(); ++i) {
    const StemRow& row = *stem_rows(window)[i];
    SCOPED_TRACE(STEM_COLORS[i].name);
    EXPECT_EQ(row.name_label->text(), STEM_COLORS[i].name);
    EXPECT_EQ(row.name_label->width(), 80);
    EXPECT_TRUE(row.name_label->font().bold());
    EXPECT_EQ(row.color, STEM_COLORS[i].color);
    // Mute and solo are checkable, start unchecked and share one fixed 30x24 size with no padding.
    for (QPushButton* toggle : {row.btn_mute, row.btn_solo}) {
      EXPECT_TRUE(toggle->isCheckable());
      EXPECT_FALSE(toggle->isChecked());
      EXPECT_EQ(toggle->size(), QSize(30, 24));
      EXPECT_EQ(toggle->styleSheet(), "QPushButton { padding: 0px; }");
    }
    EXPECT_EQ(row.btn_mute->text(), "M");
    EXPECT_EQ(row.btn_solo->text(), "S");
    // Volume starts at 80 on a 0 to 100 scale.
    EXPECT_EQ(row.slider_volume->value(), 80);
    EXPECT_EQ(row.slider_volume->maximum(), 100);
    EXPECT_EQ(row.slider_volume->width(), 100);
    EXPECT_EQ(row.btn_midi->text(), "MIDI");
    EXPECT_EQ(row.btn_midi->width(), 70);
    EXPECT_EQ(row.btn_save->text(), "SAVE");
    EXPECT_EQ(row.btn_save->width(), 120);
    EXPECT_EQ(row.waveform->peaks(), nullptr);
  }
}

TEST(MainWindow, OnlyTheDrumsRowCannotMakeMidi) {
  app();
  MainWindow window;
  // A disabled frame disables all its children, so the frame is enabled first; the check then
  // shows only what each row sets for itself.
  child<QFrame>(window, "stems_frame")->setEnabled(true);  // as once stems are ready
  const QString drums_tip = QStringLiteral("ドラムは音の高さが無いため MIDI にできません");
  for (std::size_t i = 0; i < stem_rows(window).size(); ++i) {
    const StemRow& row = *stem_rows(window)[i];
    const bool drums = row.name_label->text() == "DRUMS";
    // Only DRUMS has its MIDI button disabled, and only that button carries a tooltip.
    EXPECT_EQ(row.btn_midi->isEnabled(), !drums) << i;
    EXPECT_EQ(row.btn_midi->toolTip(), drums ? drums_tip : QString()) << i;
    EXPECT_TRUE(row.btn_save->isEnabled()) << i;
  }
}

TEST(MainWindow, InputAndStemWaveformsMapOneTimeToOneX) {
  app();
  MainWindow window;
  window.show();
  settle();
  // Each spacer in the input row matches the width of one stem-row column, and the action button
  // matches the 120-pixel SAVE button, so the input view spans the same columns as the stem views.
  EXPECT_EQ(child<QWidget>(window, "spacer_label")->width(), 80);
  EXPECT_EQ(child<QWidget>(window, "spacer_m")->width(), 30);
  EXPECT_EQ(child<QWidget>(window, "spacer_s")->width(), 30);
  EXPECT_EQ(child<QWidget>(window, "spacer_vol")->width(), 100);
  EXPECT_EQ(child<QWidget>(window, "spacer_vol_value")->width(), stem_rows(window)[0]->volume_value->width());
  EXPECT_EQ(child<QWidget>(window, "spacer_midi")->width(), 70);
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->width(), 120);
  child<QFrame>(window, "stems_frame")->setEnabled(true);  // as once stems are ready
  // Both edges line up at every width, so a time is drawn at one x in every
  // view, and a click at one x asks every view for the same time.
  for (const int width : {1100, 900, 1733}) {
    window.resize(width, 748);
    settle();
    SCOPED_TRACE(width);
    // Each view's rectangle is taken in window coordinates, so views in different rows can be
    // compared directly.
    const QRect input(child<WaveformWidget>(window, "input_waveform")->mapTo(&window, QPoint(0, 0)), child<WaveformWidget>(window, "input_waveform")->size());
    // A view only a few pixels wide would match trivially, so a real width is required first.
    ASSERT_GT(input.width(), 100);
    for (const StemRow* row : stem_rows(window)) {
      const QRect stem(row->waveform->mapTo(&window, QPoint(0, 0)), row->waveform->size());
      EXPECT_EQ(stem.left(), input.left()) << row->name_label->text().toStdString();
      // QRect::right() is left plus width minus 1, so matching right edges also means equal
      // widths.
      EXPECT_EQ(stem.right(), input.right()) << row->name_label->text().toStdString();
    }
    std::vector<double> asked;
    const auto record = [&](double pos) { asked.push_back(pos); };
    const auto click_at = [&](QWidget* view, int window_x) {
      // The window x is turned into each view's own x, and the click lands at mid-height of that
      // view.
      const QPointF local(window_x - view->mapTo(&window, QPoint(0, 0)).x(), view->height() / 2);
      QMouseEvent press(QEvent::MouseButtonPress, local, view->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
      QApplication::sendEvent(view, &press);
    };
    // With an input view 540 pixels wide, x is its left edge plus 540 * 26 / 27 = 520.
    const int x = input.left() + input.width() * 26 / 27;  // 26 s into a 27 s song
    // Both views report their seek requests into the same vector.
    auto c1 = QObject::connect(child<WaveformWidget>(window, "input_waveform"), &WaveformWidget::seek_requested, record);
    // Row 5 is the last stem row, the farthest below the input view.
    auto c2 = QObject::connect(stem_rows(window)[5]->waveform, &WaveformWidget::seek_requested, record);
    click_at(child<WaveformWidget>(window, "input_waveform"), x);
    click_at(stem_rows(window)[5]->waveform, x);
    // The lambdas hold a reference to `asked`, which ends with this loop pass, so both connections
    // are dropped before it does.
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    ASSERT_EQ(asked.size(), 2u);
    // The same window x must ask for the same time from both views.
    EXPECT_DOUBLE_EQ(asked[0], asked[1]);
  }
}

TEST(RenderLogoIcon, SixtyByFortyAtTheScreenRatio) {
  QApplication& a = app();
  // The icon is 60 wide for every 40 high: height 40 gives 60x40 and height 20 gives 30x20 in
  // device-independent pixels.
  for (int height : {40, 20}) {
    const QPixmap pixmap = render_logo_icon(height);
    // The pixmap is rendered at the application's pixel ratio, so it is sharp on high-density
    // screens.
    EXPECT_EQ(pixmap.devicePixelRatio(), a.devicePixelRatio());
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(height * 60 / 40, height));
    const QImage image = pixmap.toImage();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Counts the pixels with any opacity, that is, every pixel the logo touches.
      for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
    }
    // More than a twentieth of the area must be drawn, so the icon is not empty.
    EXPECT_GT(drawn, image.width() * image.height() / 20) << height;
    EXPECT_LT(drawn, image.width() * image.height()) << height;  // thin strokes, not a block
  }
}

// Showing the progress bar moves nothing: its place is kept while hidden.
TEST(MainWindow, ProgressBarDoesNotPushTheLayout) {
  app();
  MainWindow window;
  window.show();
  settle();
  // Both rectangles are recorded in window coordinates before the bar appears.
  const QRect before(child<WaveformWidget>(window, "input_waveform")->mapTo(&window, QPoint(0, 0)), child<WaveformWidget>(window, "input_waveform")->size());
  const QRect row_before(stem_rows(window)[0]->mapTo(&window, QPoint(0, 0)), stem_rows(window)[0]->size());
  // Showing the bar must move neither the input view nor the first stem row.
  child<QProgressBar>(window, "progress_bar")->show();
  settle();
  EXPECT_EQ(QRect(child<WaveformWidget>(window, "input_waveform")->mapTo(&window, QPoint(0, 0)), child<WaveformWidget>(window, "input_waveform")->size()), before);
  EXPECT_EQ(QRect(stem_rows(window)[0]->mapTo(&window, QPoint(0, 0)), stem_rows(window)[0]->size()), row_before);
}

// A row that is not heard is drawn dimmed, with or without stems; every
// volume slider shows its value.
TEST(MainWindow, UnheardRowsAreDimmedAndVolumesShowTheirValue) {
  app();
  MainWindow window;
  const auto dimmed = [&] {
    std::vector<bool> rows;
    for (const StemRow* row : stem_rows(window)) rows.push_back(row->waveform->dimmed());
    return rows;
  };
  EXPECT_EQ(dimmed(), std::vector<bool>(6, false));
  // Muting one row dims only that row.
  stem_rows(window)[1]->btn_mute->setChecked(true);
  EXPECT_EQ(dimmed(), (std::vector<bool>{false, true, false, false, false, false}));
  stem_rows(window)[3]->btn_solo->setChecked(true);
  // Once any row is soloed, every row that is not soloed is dimmed.
  EXPECT_EQ(dimmed(), (std::vector<bool>{true, true, true, false, true, true}));
  // Solo does not override mute, so row 1 stays dimmed.
  stem_rows(window)[1]->btn_solo->setChecked(true);  // soloed but muted: still silent
  EXPECT_EQ(dimmed(), (std::vector<bool>{true, true, true, false, true, true}));
  // With every solo and mute cleared, no row is dimmed.
  stem_rows(window)[3]->btn_solo->setChecked(false);
  stem_rows(window)[1]->btn_solo->setChecked(false);
  stem_rows(window)[1]->btn_mute->setChecked(false);
  EXPECT_EQ(dimmed(), std::vector<bool>(6, false));

  // Each volume value label starts at the slider's 80 and follows every change to it.
  EXPECT_EQ(stem_rows(window)[2]->volume_value->text(), QStringLiteral("80"));
  stem_rows(window)[2]->slider_volume->setValue(35);
  EXPECT_EQ(stem_rows(window)[2]->volume_value->text(), QStringLiteral("35"));
}

// Qt's Japanese catalogue makes the standard dialogs speak Japanese.
TEST(MainWindow, QtTranslationsMakeStandardDialogsJapanese) {
  QApplication& a = app();
  // Skips when the installed Qt has no Japanese catalogue, so a missing system package does not
  // fail the test.
  if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ja.qm"))) {
    GTEST_SKIP() << "qtbase_ja.qm not installed (Debian qt6-translations-l10n)";
  }
  // install_qt_translations reports whether it loaded the catalogue.
  ASSERT_TRUE(install_qt_translations(a));
  // A translated string differs from its English source only once the catalogue has been installed
  // into the application.
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "File &name:"), QStringLiteral("File &name:"));
  QFileDialog dialog;
  // Qt's own dialog is forced so its buttons exist as widgets that can be searched; a native
  // dialog has none.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  bool cancel_in_japanese = false;
  for (const QPushButton* b : dialog.findChildren<QPushButton*>()) {
    // |= keeps the flag set once any button carries the Japanese Cancel text.
    cancel_in_japanese |= b->text() == QStringLiteral("キャンセル");
  }
  EXPECT_TRUE(cancel_in_japanese);
}

}  // namespace
}  // namespace morvelin::gui
