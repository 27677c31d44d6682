// StatusLine: the line that says what the program is doing. It keeps the
// full text and shows it cut in the middle to the width it is given (the
// tooltip keeps it whole), coloured by its kind, and can show a passing
// notice that steps aside for the status it replaced.
// Thread-safety: GUI thread only.
#pragma once

#include <optional>
#include <utility>

#include <QLabel>
#include <QString>

namespace morvelin::gui {

// What a status message is: ordinary progress and results, a warning
// (something was left undone), or a failure. Warnings and failures are drawn
// in the theme's WARNING_COLOR and ERROR_COLOR.
enum class StatusKind { Normal, Warning, Error };

class StatusLine : public QLabel {
  Q_OBJECT

 public:
  // Shows `text` whole until the line is first laid out.
  explicit StatusLine(const QString& text, QWidget* parent = nullptr);

  // Makes `text` the full status text (ending a notice) and fits it in.
  void set_status(const QString& text, StatusKind kind = StatusKind::Normal);
  // The full status text, not the shortened one shown.
  const QString& full_text() const { return full_; }
  StatusKind kind() const { return kind_; }

  // A passing notice ("書き出しを中止しました"): the status it replaced comes
  // back at end_notice().
  void show_notice(const QString& text);
  void end_notice();

  // Cuts the full text to the line's present width.
  void fit();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString full_;
  StatusKind kind_ = StatusKind::Normal;
  // The status a passing notice replaced, while the notice shows.
  std::optional<std::pair<QString, StatusKind>> before_notice_;
};

}  // namespace morvelin::gui
