// Transport and stem controls in the window over made-up stems: seeking from
// any waveform or the slider, following the player's position reports, the
// time readout, the rows' mute, solo and volume, and play, pause and stop.
// The sound output itself is the player's own tests' matter; here a machine
// without one shows the player's failure text and keeps "▶".
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest/QTest>

#include "core/audio/peaks.h"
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

using window_test::app;

constexpr std::size_t MINUTE = 60 * 44100;

// A window whose last separation gave six 60-second stems (one shared array).
void install_minute_of_stems(MainWindow& window) {
  const SharedChannels one = window_test::stem(MINUTE, 220.0, 0.2f);
  window.on_finished(StemList(6, one));
  ASSERT_TRUE(window.document().mixer());
}

void expect_cursors_at(const MainWindow& window, double fraction) {
  EXPECT_DOUBLE_EQ(child<WaveformWidget>(window, "input_waveform")->cursor_pos(), fraction);
  for (const StemRow* row : stem_rows(window)) EXPECT_DOUBLE_EQ(row->waveform->cursor_pos(), fraction);
}

TEST(WindowTransport, SeekingAndFollowingThePosition) {
  app();
  MainWindow window;
  install_minute_of_stems(window);
  EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 1:00"));
  EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 0);

  {
    SCOPED_TRACE("a click into a stem's waveform while paused");
    Q_EMIT stem_rows(window)[2]->waveform->seek_requested(0.5);
    expect_cursors_at(window, 0.5);
    EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 500);
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:30 / 1:00"));
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 2));
    EXPECT_FALSE(window.document().player()->is_playing());
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  }
  {
    SCOPED_TRACE("a click into the input waveform");
    Q_EMIT child<WaveformWidget>(window, "input_waveform")->seek_requested(0.1);
    expect_cursors_at(window, 0.1);
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 10));
  }
  {
    SCOPED_TRACE("dragging the slider seeks at each step");
    child<QSlider>(window, "timeline_slider")->setSliderDown(true);
    Q_EMIT child<QSlider>(window, "timeline_slider")->sliderMoved(250);
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 4));
    expect_cursors_at(window, 0.25);
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:15 / 1:00"));
  }
  {
    SCOPED_TRACE("reports while the slider is held move everything but the slider");
    child<QSlider>(window, "timeline_slider")->setValue(250);
    window.on_player_position_changed(0.75);
    expect_cursors_at(window, 0.75);
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:45 / 1:00"));
    EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 250);
    child<QSlider>(window, "timeline_slider")->setSliderDown(false);  // releasing does not seek
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 4));
  }
  {
    SCOPED_TRACE("a change that is not a drag does not seek; the next report puts the handle back");
    child<QSlider>(window, "timeline_slider")->setValue(900);
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 4));
    window.on_player_position_changed(0.3);
    EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 300);
    EXPECT_EQ(window.document().mixer()->position(), static_cast<std::int64_t>(MINUTE / 4));  // set without a seek
  }
  {
    SCOPED_TRACE("readout");
    window.update_time_label(0.9999);
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:59 / 1:00"));
  }
  {
    SCOPED_TRACE("stop while paused returns everything to the start");
    window.on_seek_requested(0.5);
    window.on_stop_clicked();
    expect_cursors_at(window, 0.0);
    EXPECT_EQ(child<QSlider>(window, "timeline_slider")->value(), 0);
    EXPECT_EQ(child<QLabel>(window, "time_label")->text(), QStringLiteral("0:00 / 1:00"));
    EXPECT_EQ(window.document().mixer()->position(), 0);
  }
}

TEST(WindowTransport, RowsControlTheMixer) {
  app();
  MainWindow window;
  {
    SCOPED_TRACE("without a mixer the controls only keep their state");
    stem_rows(window)[0]->btn_mute->setChecked(true);  // the panel is disabled: no clicks
    stem_rows(window)[0]->slider_volume->setValue(10);
    window.apply_solo(1, true);
    EXPECT_TRUE(stem_rows(window)[0]->btn_mute->isChecked());
  }
  install_minute_of_stems(window);
  StemMixer& mixer = *window.document().mixer();
  EXPECT_TRUE(mixer.muted(0));
  EXPECT_FLOAT_EQ(mixer.gain(0), 0.1f);
  EXPECT_FALSE(mixer.soloed(1));  // only the buttons' state carries over

  const std::pair<int, float> volumes[] = {{0, 0.0f}, {100, 1.0f}, {80, 0.8f}, {33, 0.33f}};
  for (const auto& [value, gain] : volumes) {
    stem_rows(window)[4]->slider_volume->setValue(value);
    EXPECT_FLOAT_EQ(mixer.gain(4), gain) << value;
  }
  stem_rows(window)[0]->btn_mute->click();
  EXPECT_FALSE(mixer.muted(0));
  stem_rows(window)[3]->btn_mute->click();
  stem_rows(window)[5]->btn_solo->click();
  EXPECT_TRUE(mixer.muted(3));
  EXPECT_TRUE(mixer.soloed(5));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(mixer.soloed(i)) << i;
  stem_rows(window)[5]->btn_solo->click();
  EXPECT_FALSE(mixer.soloed(5));
  // Indices outside the rows are ignored rather than thrown at the mixer.
  window.apply_mute(6, true);
  window.apply_gain(-1, 50);
}

TEST(WindowTransport, PlayPauseAndStop) {
  app();
  MainWindow window;
  const QString status_before = window.status_text();
  {
    SCOPED_TRACE("without stems the transport does nothing");
    window.on_play_clicked();
    window.on_stop_clicked();
    window.on_seek_requested(0.5);
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
    EXPECT_EQ(window.status_text(), status_before);
    EXPECT_FALSE(window.document().player()->is_playing());
  }
  install_minute_of_stems(window);
  window.on_play_clicked();
  if (window.document().player()->is_playing()) {
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("‖"));
    window.on_play_clicked();
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
    EXPECT_FALSE(window.document().player()->is_playing());
  } else {
    // No audio output here: the player's reason in the status line, the
    // window usable.
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
    EXPECT_TRUE(window.status_text().startsWith(audio_output_failure_text(QString())))
        << window.status_text().toStdString();
    EXPECT_TRUE(child<QPushButton>(window, "btn_play")->isEnabled());
  }
  child<QPushButton>(window, "btn_play")->setText(QStringLiteral("‖"));
  window.on_stop_clicked();
  EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  child<QPushButton>(window, "btn_play")->setText(QStringLiteral("‖"));
  window.on_playback_stopped();
  EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
}

TEST(WindowTransport, SpaceTogglesPlayWhereverTheFocusIs) {
  app();
  MainWindow window;
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const QString status_before = window.status_text();
  QTest::keyClick(&window, Qt::Key_Space);  // no stems: nothing to play
  EXPECT_FALSE(window.document().player()->is_playing());
  EXPECT_EQ(window.status_text(), status_before);

  install_minute_of_stems(window);
  // The user clicked M (mute on, focus on M) and then M again (mute off).
  QPushButton* mute = stem_rows(window)[1]->btn_mute;
  QTest::mouseClick(mute, Qt::LeftButton);
  QTest::mouseClick(mute, Qt::LeftButton);
  ASSERT_FALSE(mute->isChecked());
  mute->setFocus();
  ASSERT_TRUE(mute->hasFocus());

  QTest::keyClick(mute, Qt::Key_Space);
  EXPECT_FALSE(mute->isChecked()) << "space pressed the focused button";
  EXPECT_FALSE(window.document().mixer()->muted(1));
  if (window.document().player()->is_playing()) {
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("‖"));
    QTest::keyClick(mute, Qt::Key_Space);
    EXPECT_FALSE(window.document().player()->is_playing());
    EXPECT_EQ(child<QPushButton>(window, "btn_play")->text(), QStringLiteral("▶"));
  } else {
    // No audio output here: play was asked for and said why it cannot.
    EXPECT_TRUE(window.status_text().startsWith(audio_output_failure_text(QString())))
        << window.status_text().toStdString();
  }
  EXPECT_FALSE(mute->isChecked());

  // While the transport is disabled (a separation runs) space does nothing.
  window.set_status(QStringLiteral("分離中..."));
  child<QFrame>(window, "stems_frame")->setEnabled(false);
  child<QPushButton>(window, "btn_play")->setEnabled(false);
  QTest::keyClick(&window, Qt::Key_Space);
  EXPECT_FALSE(window.document().player()->is_playing());
  EXPECT_EQ(window.status_text(), QStringLiteral("分離中..."));
}

// The rows' waveforms are made a slice at a time; they must equal the peaks
// of the whole stem, also across slice borders and for a partial last block.
TEST(WindowTransport, StemWaveformsShowTheStemsPeaks) {
  app();
  MainWindow window;
  const std::size_t frames = 262144 * 2 + 5000;
  StemList stems;
  for (int s = 0; s < 6; ++s) {
    auto stem = std::make_shared<ChannelMajor>(2, frames);
    for (std::size_t i = 0; i < stem->data.size(); ++i) {
      stem->data[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) * (s + 1)) * (1.0 + (i % 7919) / 7919.0));
    }
    stems.push_back(std::move(stem));
  }
  window.on_finished(stems);
  for (std::size_t s = 0; s < 6; ++s) {
    const PeakPyramid want = generate_peaks(to_frame_major(*stems[s]));
    const auto& got = stem_rows(window)[s]->waveform->peaks();
    ASSERT_TRUE(got) << s;
    for (std::size_t l = 0; l < ZOOM_LEVELS.size(); ++l) {
      EXPECT_EQ(got->levels[l].block_size, want.levels[l].block_size) << s << " " << l;
      EXPECT_EQ(got->levels[l].blocks, want.levels[l].blocks) << s << " " << l;
      EXPECT_EQ(got->levels[l].channels, 2u) << s << " " << l;
      EXPECT_EQ(got->levels[l].data, want.levels[l].data) << s << " " << l;
    }
  }
}

}  // namespace
}  // namespace morvelin::gui
