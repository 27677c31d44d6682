// Draws the window with a separated song to a PNG, for the README: the song
// is loaded as from the command line and separated through the network file
// given (the tiny fixture network separates in seconds).
//   window_screenshot SONG WEIGHTS OUTPUT.png
// Runs on any Qt platform; scripts/screenshot.sh starts it offscreen.
#include <cstdio>
#include <exception>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>

#include "gui/main_window.h"
#include "tests/window_controls.h"
#include "gui/stem_strip.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_screenshot SONG WEIGHTS OUTPUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  try {
    morvelin::gui::register_fonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  morvelin::gui::apply_theme(app);
  morvelin::gui::MainWindow window;
  window.document().set_model_path(argv[2]);
  window.show();
  window.load_file(morvelin::gui::MainWindow::song_argument({QStringLiteral("morvelin"), QString::fromLocal8Bit(argv[1])}));
  morvelin::gui::window_test::child<QPushButton>(window, "btn_action")->click();
  QElapsedTimer clock;
  clock.start();
  while (window.document().separation_run() != nullptr && clock.elapsed() < 600000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(5);
  }
  if (!window.document().stems()) {
    std::fprintf(stderr, "window_screenshot: no stems: %s\n", window.status_text().toUtf8().constData());
    return 1;
  }
  // A moment into the song, with the cursor, the slider and the readout there.
  window.on_seek_requested(0.3);
  morvelin::gui::window_test::stem_rows(window)[3]->btn_solo->setChecked(true);
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  if (!window.grab().save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "window_screenshot: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("window_screenshot: %s\n", argv[3]);
  return 0;
}
