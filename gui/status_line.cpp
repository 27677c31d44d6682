#include "gui/status_line.h"

#include <QFontMetrics>
#include <QResizeEvent>

#include "gui/theme.h"

namespace morvelin::gui {

namespace {
// The text is cut this much narrower than the line.
constexpr int SLACK_PX = 4;
}  // namespace

StatusLine::StatusLine(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {}

void StatusLine::set_status(const QString& text, StatusKind kind) {
  before_notice_.reset();
  full_ = text;
  if (kind != kind_) {
    const char* color = kind == StatusKind::Error ? ERROR_COLOR : kind == StatusKind::Warning ? WARNING_COLOR : nullptr;
    setStyleSheet(color != nullptr ? QStringLiteral("color: %1;").arg(QLatin1String(color)) : QString());
  }
  kind_ = kind;
  fit();
}

void StatusLine::show_notice(const QString& text) {
  if (!before_notice_) before_notice_ = std::make_pair(full_, kind_);
  const auto before = before_notice_;
  set_status(text);
  before_notice_ = before;
}

void StatusLine::end_notice() {
  if (!before_notice_) return;
  const auto [text, kind] = *before_notice_;
  set_status(text, kind);
}

void StatusLine::fit() {
  // The middle is cut: the end of the longest messages (a folder path) is the
  // part worth reading.
  const QFontMetrics metrics(font());
  setText(metrics.elidedText(full_, Qt::ElideMiddle, width() - SLACK_PX));
  setToolTip(full_);
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // The line gets its final width from the layout only after the window's
  // own first resize, so it is fitted again whenever its width changes.
  fit();
}

}  // namespace morvelin::gui
