// Entry point of the desktop program: the window, or the console self-test
// when "--selftest" is anywhere among the arguments. Qt takes its own
// options; a file named among the rest is opened once the window shows, so a
// file manager can open a song with the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <QApplication>
#include <QTimer>

#include "gui/main_window.h"
#include "gui/selftest.h"
#include "gui/theme.h"

namespace {

bool wants_selftest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (wants_selftest(argc, argv)) {
    const int status = morvelin::gui::selftest();
    // The window's classifier warm-up may still be loading in its detached
    // thread. It is abandoned, not awaited: the process ends here without
    // running static destructors (the shared classifier's lock, the ONNX
    // environment) underneath it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }

  QApplication app(argc, argv);
  // Fonts first: every widget takes its font when it is built. A missing font
  // is fatal rather than silently replaced by a system one, which would only
  // ever be noticed by eye.
  try {
    morvelin::gui::register_fonts();
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  morvelin::gui::apply_theme(app);
  // Standard dialogs in Japanese like the rest of the window; without the
  // catalogue they stay in English.
  morvelin::gui::install_qt_translations(app);
  morvelin::gui::MainWindow window;
  window.show();
  const QString song = morvelin::gui::MainWindow::song_argument(QCoreApplication::arguments());
  // Loaded from the event loop, after the window has painted its first frame.
  if (!song.isEmpty()) QTimer::singleShot(0, &window, [&window, song] { window.load_file(song); });
  return app.exec();
}
