// The one Qt application object of a test process, made the same way by
// every Qt test: offscreen platform (unless the environment names another),
// the test program's own name, created on first use.
//
//   core_app()        a QCoreApplication, for tests of worker threads and the
//                     player (programs that link Qt Core only);
//   gui_app(themed)   a QApplication, for widget tests; `themed` registers
//                     the bundled fonts and applies the program's theme, as
//                     the program does at start-up.
//
// Both live until the process exits. A test whose objects must go before the
// application (threads, shared engine objects) adds
// QtCoreAppEnvironment instead, which destroys the application after the
// last test, running its `before_exit` first.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>

#if __has_include(<QApplication>)
#include <QApplication>

#include "gui/theme.h"
#define MORVELIN_TEST_HAVE_WIDGETS 1
#endif

namespace morvelin::test {

namespace qt_detail {

inline int& argc() {
  static int count = 1;
  return count;
}

// argv[0] is the test program's name (test_theme, test_player, ...).
inline char** argv() {
  static std::string name = program_invocation_short_name;
  static char* values[] = {name.data(), nullptr};
  return values;
}

inline void prefer_offscreen() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace qt_detail

inline QCoreApplication& core_app() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  qt_detail::prefer_offscreen();
  return *new QCoreApplication(qt_detail::argc(), qt_detail::argv());  // lives until exit
}

// Owns the application for the whole test run and destroys it after the last
// test, after `before_exit`.
class QtCoreAppEnvironment : public ::testing::Environment {
 public:
  explicit QtCoreAppEnvironment(std::function<void()> before_exit = {}) : before_exit_(std::move(before_exit)) {}
  void SetUp() override {
    qt_detail::prefer_offscreen();
    app_ = std::make_unique<QCoreApplication>(qt_detail::argc(), qt_detail::argv());
  }
  void TearDown() override {
    if (before_exit_) before_exit_();
    app_.reset();
  }

 private:
  std::function<void()> before_exit_;
  std::unique_ptr<QCoreApplication> app_;
};

#ifdef MORVELIN_TEST_HAVE_WIDGETS
// The widget application; `themed` is honoured by the call that creates it
// (a program's tests either all want the theme or all do without).
inline QApplication& gui_app(bool themed = true) {
  static QApplication* instance = [themed] {
    qt_detail::prefer_offscreen();
    auto* a = new QApplication(qt_detail::argc(), qt_detail::argv());  // lives until exit
    if (themed) {
      gui::register_fonts();
      gui::apply_theme(*a);
    }
    return a;
  }();
  return *instance;
}
#endif

}  // namespace morvelin::test
