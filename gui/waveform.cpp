#include "gui/waveform.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace morvelin::gui {

namespace {

constexpr int MIN_HEIGHT_PX = 40;
// The cursor: a dark halo under a white line reads on light and dark waves.
constexpr int CURSOR_HALO_ALPHA = 170;
constexpr int CURSOR_HALO_WIDTH = 3;

// The drop prompt's text and frame: readable, but quieter than a waveform.
constexpr const char* PLACEHOLDER_COLOR = "#8a95a3";

// A stem that is not heard keeps its colour at a quarter of its strength.
constexpr float DIMMED_ALPHA = 0.25f;

double clamp_unit(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

WaveformWidget::WaveformWidget(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(MIN_HEIGHT_PX);
}

void WaveformWidget::set_data(std::shared_ptr<const PeakPyramid> peaks, const QString& color) {
  peaks_ = std::move(peaks);
  color_ = QColor(color);
  update();
}

void WaveformWidget::set_placeholder(const QString& text) {
  placeholder_ = text;
  update();
}

void WaveformWidget::set_dimmed(bool dimmed) {
  if (dimmed_ == dimmed) return;
  dimmed_ = dimmed;
  update();
}

void WaveformWidget::set_position(double pos) {
  cursor_pos_ = clamp_unit(pos);
  update();
}

void WaveformWidget::mousePressEvent(QMouseEvent* event) {
  const int w = width();
  if (w > 0) {
    const double pos = clamp_unit(event->position().x() / w);
    // The request goes out first: a handler that moves every cursor leaves
    // this one at `pos` too.
    Q_EMIT seek_requested(pos);
    set_position(pos);
  }
  QWidget::mousePressEvent(event);
}

void WaveformWidget::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), bg_color_);
  if (!peaks_) {
    if (!placeholder_.isEmpty()) {
      // A dashed frame marks the drop area around its prompt.
      painter.setPen(QPen(QColor(PLACEHOLDER_COLOR), 1, Qt::DashLine));
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
      painter.drawText(rect(), Qt::AlignCenter, placeholder_);
    }
    return;
  }
  const int w = width();
  const int h = height();
  if (w <= 0 || h <= 0) return;
  const PeakLevel& level = choose_zoom_level(*peaks_, w);
  const std::size_t blocks = level.blocks;
  if (blocks == 0) return;

  QColor wave = color_;
  if (dimmed_) wave.setAlphaF(DIMMED_ALPHA);
  painter.setPen(QPen(wave, 1));
  for (int x = 0; x < w; ++x) {
    // Blocks [start, end) fall into column x; every column shows at least one.
    std::size_t start = static_cast<std::size_t>(static_cast<double>(x) * blocks / w);
    std::size_t end = static_cast<std::size_t>(static_cast<double>(x + 1) * blocks / w);
    if (start == end) end = start + 1;
    if (start >= blocks) break;
    end = std::min(end, blocks);
    // Channels are overlaid into one line per column.
    float lo = level.min(start, 0);
    float hi = level.max(start, 0);
    for (std::size_t b = start; b < end; ++b) {
      for (std::size_t c = 0; c < level.channels; ++c) {
        lo = std::min(lo, level.min(b, c));
        hi = std::max(hi, level.max(b, c));
      }
    }
    // +1 maps to the top edge, -1 to the bottom; beyond that is clipped.
    const int y_top = static_cast<int>((1.0 - hi) * h / 2.0);
    const int y_bottom = static_cast<int>((1.0 - lo) * h / 2.0);
    painter.drawLine(x, y_top, x, y_bottom);
  }

  const int cx = static_cast<int>(cursor_pos_ * w);
  painter.setPen(QPen(QColor(0, 0, 0, CURSOR_HALO_ALPHA), CURSOR_HALO_WIDTH));
  painter.drawLine(cx, 0, cx, h);
  painter.setPen(QPen(QColor(255, 255, 255), 1));
  painter.drawLine(cx, 0, cx, h);
}

}  // namespace morvelin::gui
