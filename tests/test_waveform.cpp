// WaveformWidget: what a repaint puts on screen (columns, level choice,
// cursor, the empty views) and how clicks and set_position move the cursor.
#include "gui/waveform.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include "tests/qt_test_app.h"

namespace morvelin::gui {
namespace {

// Without the theme: the tests apply it themselves where they need it.
QApplication& app() { return test::gui_app(false); }

const QRgb BG = QColor("#0d1218").rgb();
const QRgb WAVE = QColor("#c5f636").rgb();

std::shared_ptr<const PeakPyramid> constant_stereo(std::size_t frames, float left, float right) {
  FrameMajor audio(frames, 2);
  for (std::size_t f = 0; f < frames; ++f) {
    audio.at(f, 0) = left;
    audio.at(f, 1) = right;
  }
  return std::make_shared<const PeakPyramid>(generate_peaks(audio));
}

// A pyramid whose levels are told apart by their height: every block of the
// level with block size s spans -a(s) .. +a(s).
std::shared_ptr<const PeakPyramid> marked_levels(std::size_t frames) {
  PeakPyramid pyramid = generate_peaks(FrameMajor(frames, 1));
  for (PeakLevel& level : pyramid.levels) {
    const float a = level.block_size == 4096 ? 0.5f : level.block_size == 1024 ? 0.25f : 0.75f;
    for (std::size_t b = 0; b < level.blocks; ++b) {
      level.data[2 * b] = -a;
      level.data[2 * b + 1] = a;
    }
  }
  return std::make_shared<const PeakPyramid>(std::move(pyramid));
}

QImage render(WaveformWidget& widget, int w, int h) {
  widget.resize(w, h);
  return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Rows of column x drawn in `color`, as [first, last]; {-1, -1} when none.
std::pair<int, int> painted_span(const QImage& image, int x, QRgb color) {
  int first = -1, last = -1;
  for (int y = 0; y < image.height(); ++y) {
    if (image.pixel(x, y) == color) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return {first, last};
}

bool only_background(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != BG) return false;
    }
  }
  return true;
}

void click_at(WaveformWidget& widget, double x) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, 5), widget.mapToGlobal(QPointF(x, 5)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
}

TEST(WaveformWidget, StartsEmpty) {
  app();
  WaveformWidget widget;
  EXPECT_EQ(widget.peaks(), nullptr);
  EXPECT_EQ(widget.color(), QColor("#ffffff"));
  EXPECT_EQ(widget.bg_color(), QColor("#0d1218"));
  EXPECT_EQ(widget.cursor_pos(), 0.0);
  EXPECT_EQ(widget.minimumHeight(), 40);
  EXPECT_TRUE(only_background(render(widget, 200, 60)));
}

TEST(WaveformWidget, ConstantStereoColumnsSpanBothChannels) {
  app();
  WaveformWidget widget;
  widget.set_data(constant_stereo(44100, 0.8f, -0.3f), "#c5f636");
  widget.set_position(1.0);  // cursor at x = w, outside the image
  const int w = 200, h = 100;
  const QImage image = render(widget, w, h);
  // Same arithmetic as the drawing: the float peaks widened to double.
  const int top = static_cast<int>((1.0 - static_cast<double>(0.8f)) * h / 2.0);
  const int bottom = static_cast<int>((1.0 - static_cast<double>(-0.3f)) * h / 2.0);
  for (int x = 0; x < w - 2; ++x) {
    ASSERT_EQ(painted_span(image, x, WAVE), std::make_pair(top, bottom)) << "column " << x;
    ASSERT_EQ(image.pixel(x, top - 1), BG) << x;
    ASSERT_EQ(image.pixel(x, bottom + 1), BG) << x;
  }
}

TEST(WaveformWidget, DrawsFromTheLevelThatSuitsItsWidth) {
  app();
  // 3 minutes at 44.1 kHz: 1937 blocks of 4096, 7751 of 1024.
  WaveformWidget widget;
  widget.set_data(marked_levels(180 * 44100), "#c5f636");
  widget.set_position(1.0);
  struct Case {
    int width;
    double amplitude;  // of the level expected
  };
  const Case cases[] = {{800, 0.5}, {2000, 0.25}, {8000, 0.75}};
  const int h = 80;
  for (const Case& c : cases) {
    const QImage image = render(widget, c.width, h);
    const int top = static_cast<int>((1.0 - c.amplitude) * h / 2.0);
    EXPECT_EQ(painted_span(image, c.width / 2, WAVE).first, top) << c.width;
  }
}

TEST(WaveformWidget, ShortAudioSpreadsBlocksOverColumns) {
  app();
  // 3 blocks of 256 at 1000 samples, drawn over 90 columns: every column
  // shows a block.
  WaveformWidget widget;
  widget.set_data(constant_stereo(1000, 0.5f, -0.5f), "#c5f636");
  widget.set_position(1.0);
  const QImage image = render(widget, 90, 40);
  for (int x = 0; x < 88; ++x) {
    ASSERT_NE(painted_span(image, x, WAVE).first, -1) << x;
  }
}

TEST(WaveformWidget, NothingButBackgroundWithoutDrawableData) {
  app();
  struct Case {
    const char* what;
    std::shared_ptr<const PeakPyramid> peaks;
  };
  const Case cases[] = {
      {"no pyramid", nullptr},
      {"no whole block", constant_stereo(255, 0.5f, -0.5f)},
      {"no samples", constant_stereo(0, 0.5f, -0.5f)},
  };
  for (const Case& c : cases) {
    WaveformWidget widget;
    widget.set_data(c.peaks, "#c5f636");
    widget.set_position(0.5);  // not even the cursor is drawn
    EXPECT_TRUE(only_background(render(widget, 120, 50))) << c.what;
  }
}

TEST(WaveformWidget, CursorIsWhiteOverADarkHalo) {
  app();
  WaveformWidget widget;
  widget.set_data(constant_stereo(44100, 0.0f, 0.0f), "#c5f636");
  widget.set_position(0.5);
  const QImage image = render(widget, 200, 60);
  const int cx = 100;
  for (int y = 0; y < 60; ++y) ASSERT_EQ(image.pixel(cx, y), qRgb(255, 255, 255)) << y;
  // Beside it the halo darkens the background (alpha 170 of black).
  const QColor halo = image.pixelColor(cx - 1, 5);
  EXPECT_LT(halo.red(), QColor(BG).red() + 1);
  EXPECT_LT(halo.blue(), QColor(BG).blue());
  EXPECT_EQ(image.pixel(cx - 3, 5), BG);
}

TEST(WaveformWidget, SetPositionClamps) {
  app();
  WaveformWidget widget;
  const std::pair<double, double> cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {1.0, 1.0}};
  int emitted = 0;
  QObject::connect(&widget, &WaveformWidget::seek_requested, [&](double) { ++emitted; });
  for (const auto& [in, out] : cases) {
    widget.set_position(in);
    EXPECT_EQ(widget.cursor_pos(), out) << in;
  }
  EXPECT_EQ(emitted, 0);  // set_position emits nothing
}

TEST(WaveformWidget, ClickRequestsSeekThenMovesItsCursor) {
  app();
  for (bool with_data : {false, true}) {
    SCOPED_TRACE(with_data);
    WaveformWidget widget;
    if (with_data) widget.set_data(constant_stereo(44100, 0.5f, -0.5f), "#c5f636");
    widget.resize(400, 50);
    std::vector<std::pair<double, double>> seen;  // (requested, cursor at emission)
    QObject::connect(&widget, &WaveformWidget::seek_requested,
                     [&](double pos) { seen.emplace_back(pos, widget.cursor_pos()); });
    widget.set_position(0.9);
    click_at(widget, 100.0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].first, 0.25);
    EXPECT_DOUBLE_EQ(seen[0].second, 0.9);  // the signal goes out before the move
    EXPECT_DOUBLE_EQ(widget.cursor_pos(), 0.25);
    // Positions past the edges are clamped.
    click_at(widget, 450.0);
    click_at(widget, -8.0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].first, 1.0);
    EXPECT_EQ(seen[2].first, 0.0);
    EXPECT_EQ(widget.cursor_pos(), 0.0);
  }
}

TEST(WaveformWidget, KeepsThePyramidItIsGiven) {
  app();
  WaveformWidget widget;
  const auto peaks = constant_stereo(4096, 0.1f, 0.1f);
  widget.set_position(0.4);
  widget.set_data(peaks, "#a78bfa");
  EXPECT_EQ(widget.peaks().get(), peaks.get());  // shared, not copied
  EXPECT_EQ(widget.color(), QColor("#a78bfa"));
  EXPECT_EQ(widget.cursor_pos(), 0.4);  // the cursor survives set_data
  widget.set_data(nullptr, "#a78bfa");
  EXPECT_EQ(widget.peaks(), nullptr);
}

}  // namespace
}  // namespace morvelin::gui
