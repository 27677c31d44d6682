#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>

#include "gui/current_run.h"
#include "gui/export_worker.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"

namespace morvelin::gui {
namespace {

// QThread and queued delivery want an application object for the tests.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new test::QtCoreAppEnvironment);

// Runs started back to back, the first let go of while it still runs: only
// the current run is heard, the one let go of stays its owner's, and a
// released run goes once the event loop deletes it.
TEST(CurrentRun, OnlyTheCurrentRunIsHeard) {
  const test::TempDir dir;
  QObject owner;
  CurrentRun<ExportWorker> current;
  std::vector<QString> heard;
  const auto start = [&](const char* name) {
    // No stems: the run only makes its folder and reports it.
    auto* run = new ExportWorker({}, QString::fromStdString(dir.file(name)), QStringLiteral("song"), {},
                                 ExportFormat::WAV_24, false, 44100, 0, &owner);
    current.begin(run);
    current.hear(&ExportWorker::finished_successfully, &owner, [&heard](const QString& out) { heard.push_back(out); });
    run->start();
    return run;
  };

  const QPointer<ExportWorker> first = start("first");
  EXPECT_TRUE(current.get() == first);
  EXPECT_EQ(current.let_go(), first.data());
  EXPECT_FALSE(current);
  EXPECT_FALSE(current.running());
  const QPointer<ExportWorker> second = start("second");
  EXPECT_TRUE(current.get() == second);

  first->wait();
  second->wait();
  QCoreApplication::processEvents();  // the queued ends of both runs
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].endsWith(QStringLiteral("/second"))) << heard[0].toStdString();

  current.release();
  EXPECT_FALSE(current);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(second);
  ASSERT_TRUE(first);  // let go of, not released
  delete first.data();
}

}  // namespace
}  // namespace morvelin::gui
