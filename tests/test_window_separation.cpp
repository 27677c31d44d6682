// The separation flow in the window, through the tiny random-weight network:
// SEPARATE and CANCEL, progress, the stems installed in the rows and the
// mixer, the separator kept while the device choice stays, earlier stems kept
// (disabled) while a new run works, failures and cancels that give them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <QComboBox>
#include <QEnterEvent>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QtTest/QTest>

#include "core/classify/instrument_id.h"
#include "core/separation/separation_memory.h"
#include "gui/device_info.h"
#include "gui/main_window.h"
#include "tests/window_controls.h"
#include "gui/player.h"
#include "gui/stem_strip.h"
#include "gui/waveform.h"
#include "tests/test_support.h"
#include "tests/window_test_util.h"

namespace morvelin::gui {
namespace {

using window_test::child;
using window_test::stem_rows;

namespace fs = std::filesystem;
using window_test::app;
using window_test::wait_until;

const std::string TINY_MODEL = test::fixture_path("demucs/htdemucs_tiny_random.th");

// Builds windows as they look on a machine with a usable GPU.
class GpuProbeScope {
 public:
  GpuProbeScope() {
    set_device_probe_for_testing(DeviceProbe{[] { return true; }, [] { return std::string("NVIDIA Test GPU"); }});
  }
  ~GpuProbeScope() { set_device_probe_for_testing(std::nullopt); }
};

// Clicks the action button and runs the event loop until the run has ended.
void run_to_end(MainWindow& window) {
  child<QPushButton>(window, "btn_action")->click();
  ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
}

// One second at 48 kHz, loaded as a user would drop it.
void load_song(MainWindow& window, const test::TempDir& dir) {
  window.load_file(QString::fromStdString(window_test::write_song(dir.file("song.wav"), 48000, 48000)));
  ASSERT_EQ(window.status_text(), QStringLiteral("準備完了"));
}

TEST(WindowSeparation, RunInstallsStemsReusesTheSeparatorAndRecoversFromFailures) {
  MORVELIN_NEEDS_SHARED();
  app();
  const test::TempDir dir;
  MainWindow window;
  ASSERT_FALSE(child<QComboBox>(window, "combo_device"));  // no CUDA here: the device is "CPU"
  window.document().set_model_path(TINY_MODEL);
  load_song(window, dir);
  stem_rows(window)[1]->btn_mute->setChecked(true);
  stem_rows(window)[3]->btn_solo->setChecked(true);
  stem_rows(window)[5]->slider_volume->setValue(25);

  {
    SCOPED_TRACE("first run: the separator is built and kept");
    child<QPushButton>(window, "btn_action")->click();
    EXPECT_EQ(window.status_text(), QStringLiteral("分離中..."));
    EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("CANCEL"));
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
    EXPECT_FALSE(child<QProgressBar>(window, "progress_bar")->isHidden());
    EXPECT_EQ(child<QProgressBar>(window, "progress_bar")->value(), 0);
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
    ASSERT_TRUE(window.document().separation_run());
    // The song went to the worker as loaded (48 kHz, frame-major): the
    // worker converts it on its own thread.
    const SeparationJob& job = window.document().separation_run()->job();
    EXPECT_FALSE(job.mix);
    ASSERT_TRUE(job.song);
    EXPECT_EQ(job.song, window.document().audio());
    EXPECT_EQ(job.song_rate, 48000);
    EXPECT_EQ(job.shifts, 0);
    EXPECT_EQ(job.overlap, 0.25);
    EXPECT_EQ(job.device, std::string("cpu"));
    EXPECT_EQ(job.model_path, TINY_MODEL);
    ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));

    EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));  // too short for the classifier
    EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
    EXPECT_TRUE(child<QProgressBar>(window, "progress_bar")->isHidden());
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
    EXPECT_TRUE(child<QSlider>(window, "timeline_slider")->isEnabled());
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:01"));
    EXPECT_FALSE(window.document().merged_other_into());
    ASSERT_TRUE(window.document().separator());
    EXPECT_EQ(child<QLabel>(window, "device_label")->text(), QStringLiteral("CPU"));
    ASSERT_TRUE(window.document().stems());
    ASSERT_EQ(window.document().stems()->size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ((*window.document().stems())[i]->frames, 44100u) << i;
      const WaveformWidget* view = stem_rows(window)[i]->waveform;
      ASSERT_TRUE(view->peaks()) << i;
      EXPECT_EQ(view->peaks()->level(256).blocks, 44100u / 256) << i;
      EXPECT_EQ(view->color(), QColor(QLatin1String(STEM_COLORS[i].color))) << i;
    }
    ASSERT_TRUE(window.document().mixer());
    EXPECT_EQ(window.document().player()->mixer(), window.document().mixer());
    EXPECT_EQ(window.document().mixer()->total_samples(), 44100);
    EXPECT_EQ(window.document().mixer()->sample_rate(), 44100);
    // The rows' settings were applied to the new mixer.
    EXPECT_TRUE(window.document().mixer()->muted(1));
    EXPECT_FALSE(window.document().mixer()->muted(0));
    EXPECT_TRUE(window.document().mixer()->soloed(3));
    EXPECT_FLOAT_EQ(window.document().mixer()->gain(5), 0.25f);
    EXPECT_FLOAT_EQ(window.document().mixer()->gain(0), 0.8f);
  }

  const SeparatorHandle kept = window.document().separator();
  const auto first_mixer = window.document().mixer();
  {
    SCOPED_TRACE("same device: the kept separator runs, the weights are not read again");
    window.document().set_model_path("/nonexistent/weights.th");
    child<QComboBox>(window, "combo_shifts")->setCurrentIndex(1);
    child<QComboBox>(window, "combo_overlap")->setCurrentIndex(2);
    child<QPushButton>(window, "btn_action")->click();
    ASSERT_TRUE(window.document().separation_run());
    EXPECT_EQ(window.document().separation_run()->job().shifts, 2);
    EXPECT_EQ(window.document().separation_run()->job().overlap, 0.5);
    EXPECT_EQ(window.document().separation_run()->separator(), kept);
    ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));
    EXPECT_EQ(window.document().separator(), kept);
    EXPECT_NE(window.document().mixer(), first_mixer);
    child<QComboBox>(window, "combo_shifts")->setCurrentIndex(0);
  }

  const auto earlier_mixer = window.document().mixer();
  const auto earlier_stems = window.document().stems();
  {
    SCOPED_TRACE("a new run keeps the earlier stems, disabled; a cancel gives them back");
    child<QPushButton>(window, "btn_action")->click();
    EXPECT_EQ(window.document().mixer(), earlier_mixer);
    EXPECT_EQ(window.document().stems(), earlier_stems);
    EXPECT_TRUE(stem_rows(window)[0]->waveform->peaks());
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
    child<QPushButton>(window, "btn_action")->click();
    EXPECT_EQ(window.status_text(), QStringLiteral("キャンセル中..."));
    EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("CANCEL"));
    ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("キャンセルしました"));
    EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
    EXPECT_TRUE(child<QProgressBar>(window, "progress_bar")->isHidden());
    EXPECT_EQ(window.document().mixer(), earlier_mixer);
    EXPECT_EQ(window.document().stems(), earlier_stems);
    EXPECT_EQ(window.document().player()->mixer(), earlier_mixer);
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 0:01"));
  }
  {
    SCOPED_TRACE("a failing run reports the worker's message and gives the stems back");
    window.document().set_separator(nullptr);  // the next run has to load the (missing) weights
    run_to_end(window);
    // The missing weights are named with the folder they belong in and what
    // an end user can do, in Japanese and in the error colour.
    EXPECT_EQ(window.status_text(),
              QStringLiteral("エラー: 分離モデルのファイル weights.th が見つかりません。/nonexistent に置くか、MORVELIN "
                             "を入れ直してください"));
    EXPECT_EQ(window.status_kind(), MainWindow::StatusKind::Error);
    child<QLabel>(window, "status_label")->ensurePolished();
    EXPECT_EQ(child<QLabel>(window, "status_label")->palette().color(child<QLabel>(window, "status_label")->foregroundRole()), QColor(ERROR_COLOR));
    EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
    EXPECT_EQ(window.document().mixer(), earlier_mixer);
    EXPECT_EQ(window.document().stems(), earlier_stems);
    EXPECT_TRUE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
  }
}

TEST(WindowSeparation, DeviceChoiceDecidesWhetherTheSeparatorIsKept) {
  MORVELIN_NEEDS_SHARED();
  app();
  const GpuProbeScope gpu;
  const test::TempDir dir;
  MainWindow window;
  ASSERT_TRUE(child<QComboBox>(window, "combo_device"));
  EXPECT_TRUE(child<QLabel>(window, "device_label")->text().startsWith(QStringLiteral("CUDA")));
  window.document().set_model_path(TINY_MODEL);
  load_song(window, dir);

  {
    SCOPED_TRACE("a cancelled first run leaves no stems to give back");
    child<QComboBox>(window, "combo_device")->setCurrentText(QStringLiteral("CPU"));
    child<QPushButton>(window, "btn_action")->click();
    child<QPushButton>(window, "btn_action")->click();
    ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("キャンセルしました"));
    EXPECT_FALSE(window.document().mixer());
    EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(window, "btn_play")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
  }
  window.document().set_separator(nullptr);
  run_to_end(window);
  ASSERT_EQ(window.status_text(), QStringLiteral("分離完了"));
  const SeparatorHandle cpu_separator = window.document().separator();
  ASSERT_TRUE(cpu_separator);
  // The readout follows the device the network was loaded on.
  EXPECT_EQ(child<QLabel>(window, "device_label")->text(), QStringLiteral("CPU"));

  // "Auto" is another choice: the separator is built anew (here on the CPU,
  // as LibTorch itself finds no CUDA device).
  child<QLabel>(window, "device_label")->setText(QStringLiteral("stale"));
  child<QComboBox>(window, "combo_device")->setCurrentText(QStringLiteral("Auto"));
  child<QPushButton>(window, "btn_action")->click();
  ASSERT_TRUE(window.document().separation_run());
  EXPECT_FALSE(window.document().separation_run()->separator());
  EXPECT_FALSE(window.document().separation_run()->job().device);  // "Auto" chooses by itself
  ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
  EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));
  ASSERT_TRUE(window.document().separator());
  EXPECT_NE(window.document().separator(), cpu_separator);
  EXPECT_EQ(child<QLabel>(window, "device_label")->text(), QStringLiteral("CPU"));
}

TEST(WindowSeparation, EscapeCancelsARunningSeparationOnly) {
  app();
  const test::TempDir dir;
  MainWindow window;
  window.document().set_model_path(TINY_MODEL);
  load_song(window, dir);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QTest::keyClick(&window, Qt::Key_Escape);  // nothing runs: nothing happens
  EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));

  const auto hover_action = [&] {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(child<QPushButton>(window, "btn_action"), &enter);
    return child<QLabel>(window, "info_bar")->text();
  };
  EXPECT_EQ(hover_action(), QStringLiteral("読み込んだ曲を 6 つのステムに分けます"));
  child<QPushButton>(window, "btn_action")->click();
  ASSERT_TRUE(window.document().separation_run());
  // While a run is in progress the button's hint says what CANCEL does.
  EXPECT_EQ(hover_action(), QStringLiteral("分離を中止します（Esc キー）"));
  stem_rows(window)[0]->btn_save->setFocus();
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(window.status_text(), QStringLiteral("キャンセル中..."));
  window.on_progress(0.5);  // a report on its way does not hide the cancel
  EXPECT_EQ(window.status_text(), QStringLiteral("キャンセル中..."));
  ASSERT_TRUE(wait_until([&] { return window.document().separation_run() == nullptr; }));
  EXPECT_EQ(window.status_text(), QStringLiteral("キャンセルしました"));
  EXPECT_FALSE(window.document().mixer());
  EXPECT_EQ(hover_action(), QStringLiteral("読み込んだ曲を 6 つのステムに分けます"));
}

TEST(RemainingTime, RateSinceTheFirstReportOnceEnoughWasMeasured) {
  RemainingTime left;
  // The first report anchors: what came before it (loading the network) is
  // not work that says anything about the rest.
  EXPECT_FALSE(left.update(0.10, 30.0));
  EXPECT_FALSE(left.update(0.15, 30.5));    // half a second is too little
  EXPECT_FALSE(left.update(0.102, 32.0));   // so is 0.2 % of the work
  const std::optional<double> at_half = left.update(0.50, 38.0);  // 0.4 in 8 s
  ASSERT_TRUE(at_half);
  EXPECT_DOUBLE_EQ(*at_half, 10.0);
  EXPECT_DOUBLE_EQ(*left.update(1.0, 40.0), 0.0);
  left.restart();  // a new run measures anew
  EXPECT_FALSE(left.update(0.0, 100.0));
  EXPECT_DOUBLE_EQ(*left.update(0.25, 102.0), 6.0);
}

TEST(WindowSeparation, MidiProgressSaysTheShareOfPartsDone) {
  app();
  MainWindow window;
  window.on_midi_progress(QStringLiteral("テンポを調べています..."));
  EXPECT_EQ(window.status_text(), QStringLiteral("テンポを調べています..."));
  window.on_midi_progress(QStringLiteral("MIDI に変換中... BASS (1/5)"));
  EXPECT_EQ(window.status_text(), QStringLiteral("MIDI に変換中... BASS (1/5) 0%"));
  QThread::msleep(1100);
  window.on_midi_progress(QStringLiteral("MIDI に変換中... GUITAR (3/5)"));
  const QRegularExpression with_estimate(QStringLiteral("^MIDI に変換中\\.\\.\\. GUITAR \\(3/5\\) 40%（残り 約 0:0[2-9]）$"));
  EXPECT_TRUE(with_estimate.match(window.status_text()).hasMatch()) << window.status_text().toStdString();
  // Within a part the share moves with the recognition, never backwards.
  window.on_midi_fraction(0.9);
  EXPECT_TRUE(window.status_text().startsWith(QStringLiteral("MIDI に変換中... GUITAR (3/5) 90%")))
      << window.status_text().toStdString();
  window.on_midi_fraction(0.5);
  EXPECT_TRUE(window.status_text().startsWith(QStringLiteral("MIDI に変換中... GUITAR (3/5) 90%")))
      << window.status_text().toStdString();
}

TEST(WindowSeparation, AnUncheckedOtherStemIsToldOnce) {
  app();
  if (!fs::exists(default_model_paths().first)) {
    MainWindow window;
    const std::size_t judgeable = 451584;  // one classifier window at 44.1 kHz
    window.on_finished(window_test::six_stems(judgeable - 1));
    EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));  // too short to check anyway
    window.on_finished(window_test::six_stems(judgeable));
    EXPECT_EQ(window.status_text(), REPAIR_SKIPPED_MESSAGE);
    EXPECT_EQ(window.status_kind(), MainWindow::StatusKind::Warning);
    window.on_finished(window_test::six_stems(judgeable));
    EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));  // once is enough
    EXPECT_EQ(window.status_kind(), MainWindow::StatusKind::Normal);
  } else {
    GTEST_SKIP() << "the classifier is installed here";
  }
}

TEST(WindowSeparation, ProgressAndDoneMessages) {
  app();
  MainWindow window;
  const std::pair<double, int> progress[] = {{0.0, 0}, {0.5, 500}, {0.9996, 999}, {1.0, 1000}};
  for (const auto& [fraction, value] : progress) {
    window.on_progress(fraction);
    EXPECT_EQ(child<QProgressBar>(window, "progress_bar")->value(), value) << fraction;
  }
  // The status line says the percentage; these reports came too fast for an
  // estimate of the time left.
  EXPECT_EQ(window.status_text(), QStringLiteral("分離中... 100%"));
  struct Case {
    double fraction;
    std::optional<double> left;
    const char* text;
  };
  const Case messages[] = {
      {0.0, std::nullopt, "分離中... 0%"},
      {0.375, 125.2, "分離中... 37%（残り 約 2:06）"},
      {0.9996, 0.4, "分離中... 99%（残り 約 0:01）"},
      {0.5, 3725.0, "分離中... 50%（残り 約 62:05）"},
  };
  for (const Case& c : messages) {
    EXPECT_EQ(progress_message(QStringLiteral("分離中..."), c.fraction, c.left), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(separation_done_message(std::nullopt), QStringLiteral("分離完了"));
  EXPECT_EQ(separation_done_message(QStringLiteral("piano")),
            QStringLiteral("分離完了（OTHER は PIANO と判定し、PIANO に合流）"));
  EXPECT_EQ(separation_done_message(QStringLiteral("guitar")),
            QStringLiteral("分離完了（OTHER は GUITAR と判定し、GUITAR に合流）"));

  // Without a song, SEPARATE does nothing.
  window.start_separation();
  EXPECT_FALSE(window.document().separation_run());
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
}

// A new song while a run is in progress: the run is cancelled and whatever it
// still delivers is ignored, so no stems appear under the new song's name.
TEST(WindowSeparation, NewSongLetsGoOfTheRunningSeparation) {
  MORVELIN_NEEDS_SHARED();
  app();
  const test::TempDir dir;
  MainWindow window;
  window.document().set_model_path(TINY_MODEL);
  load_song(window, dir);
  child<QPushButton>(window, "btn_action")->click();
  QPointer<SeparationWorker> run = window.document().separation_run();
  ASSERT_TRUE(run);
  window.load_file(QString::fromStdString(window_test::write_song(dir.file("next.wav"), 22050, 22050)));
  EXPECT_FALSE(window.document().separation_run());
  EXPECT_TRUE(run->cancel_requested());
  EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
  EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
  EXPECT_TRUE(child<QProgressBar>(window, "progress_bar")->isHidden());
  ASSERT_TRUE(wait_until([&] { return run.isNull(); }));  // deleted once its thread ended
  EXPECT_FALSE(window.document().stems());
  EXPECT_FALSE(window.document().mixer());
  EXPECT_EQ(window.status_text(), QStringLiteral("準備完了"));
  EXPECT_FALSE(child<QFrame>(window, "stems_frame")->isEnabled());
}

// A song whose separation needs more memory than is free is refused before
// anything starts, saying how long a song would fit.
TEST(WindowSeparation, SongTooLongForTheFreeMemoryIsRefusedBeforeStarting) {
  MORVELIN_NEEDS_SHARED();
  app();
  struct MemoryScope {
    ~MemoryScope() { memory_testing::override_available_memory(std::nullopt); }
  } restore;
  // Two hours of stereo at 44.1 kHz with 8 GB free: the size alone decides.
  FrameMajor two_hours;
  two_hours.frames = 2u * 3600u * 44100u;
  two_hours.channels = 2;
  memory_testing::override_available_memory(8'000'000'000ull);
  const std::size_t fits = longest_separable_frames(8'000'000'000ull, 2, false);
  EXPECT_EQ(MainWindow::separation_memory_refusal(two_hours, 44100),
            QStringLiteral("エラー: メモリが足りません（この曲の分離には約 %1 GB 必要ですが、空きは約 8.0 GB です）。"
                           "分離できるのは約 %2 までの曲です。")
                .arg(QString::number(static_cast<double>(separation_memory_bytes(two_hours.frames, 2, false)) / 1e9,
                                     'f', 1),
                     format_minutes_seconds(static_cast<double>(fits) / 44100.0)));
  FrameMajor half_an_hour = two_hours;
  half_an_hour.frames /= 4;  // 7.3 GB
  EXPECT_EQ(MainWindow::separation_memory_refusal(half_an_hour, 44100), std::nullopt);

  // SEPARATE with too little free memory: nothing starts, nothing changes.
  const test::TempDir dir;
  MainWindow window;
  window.document().set_model_path(TINY_MODEL);
  load_song(window, dir);
  memory_testing::override_available_memory(SEPARATION_WORKING_SET_BYTES + 1000);
  child<QPushButton>(window, "btn_action")->click();
  EXPECT_FALSE(window.document().separation_run());
  EXPECT_TRUE(window.status_text().startsWith(QStringLiteral("エラー: メモリが足りません"))) << window.status_text().toStdString();
  EXPECT_TRUE(window.status_text().endsWith(QStringLiteral("分離できるのは約 0:00 までの曲です。")));
  EXPECT_EQ(child<QPushButton>(window, "btn_action")->text(), QStringLiteral("SEPARATE"));
  EXPECT_TRUE(child<QPushButton>(window, "btn_action")->isEnabled());
  EXPECT_TRUE(child<QProgressBar>(window, "progress_bar")->isHidden());
  // With the memory there, the same song separates.
  memory_testing::override_available_memory(std::nullopt);
  run_to_end(window);
  EXPECT_EQ(window.status_text(), QStringLiteral("分離完了"));
}

// Closing the window in the middle of a run ends it and waits for its thread.
TEST(WindowSeparation, ClosingDuringARunEndsCleanly) {
  MORVELIN_NEEDS_SHARED();
  app();
  const test::TempDir dir;
  auto window = std::make_unique<MainWindow>();
  window->document().set_model_path(TINY_MODEL);
  load_song(*window, dir);
  child<QPushButton>(*window, "btn_action")->click();
  QPointer<SeparationWorker> run = window->document().separation_run();
  ASSERT_TRUE(run);
  // The window leaves the screen before the run is asked to stop and
  // awaited; the run ends cancelled, with nothing delivered.
  bool hidden_when_cancelled = false;
  QObject::connect(
      run, &SeparationWorker::cancelled, run, [&] { hidden_when_cancelled = !window->isVisible(); },
      Qt::DirectConnection);
  window->show();
  window->close();
  EXPECT_TRUE(run->isFinished());
  EXPECT_TRUE(hidden_when_cancelled);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->document().stems());
  window.reset();
  EXPECT_FALSE(run);  // deleted with the window
}

}  // namespace
}  // namespace morvelin::gui
