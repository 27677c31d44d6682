/*
 * Tests SeparationWorker end to end on the tiny network on the CPU. Each run goes through
 * run_worker, which connects every worker signal to a receiver on the test thread, starts the
 * worker thread and spins an event loop until the thread's finished signal arrives, recording each
 * delivery in a Seen. The cases cover the device mapping, the job as held, plain runs with and
 * without a handed-in separator, failure messages, cancels at each stage, and the repair that
 * moves the other stem into piano. Tests swap the shared classifier's factory so they can check
 * whether it was ever built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include "core/separation/models.h"
#include "gui/worker.h"
#include "tests/qt_test_app.h"
#include "tests/classifier_test_util.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace morvelin::gui {
namespace {

using Strings = std::vector<std::string>;

// QThread and queued delivery want an application object for the tests; the
// shared classifier goes before it.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(
    new test::QtCoreAppEnvironment([] { instrument_testing::reset_shared_classifier(); }));

// Frames of the shortest song the classifier judges (10.24 s at 44100 Hz).
constexpr std::size_t JUDGEABLE_FRAMES = 451584;

using test::tiny_model;

// The first `frames` frames of a channel-major stereo fixture.
SharedChannels read_mix(const std::string& name, std::size_t total_frames, std::size_t frames) {
  // The fixture stores channel 0's total_frames floats and then channel 1's.
  const std::vector<float> raw = test::read_f32(test::fixture_path("demucs/" + name));
  auto mix = std::make_shared<ChannelMajor>(2, frames);
  // Channel c starts at c * total_frames in the file, and only its first `frames` values are
  // copied. For example, judgeable_mix takes 451584 of the 551250 values in each channel.
  for (std::size_t c = 0; c < 2; ++c)
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(c * total_frames), frames, mix->channel(c));
  return mix;
}
// The whole 2.5 s fixture (110250 frames at 44100 Hz), which is shorter than JUDGEABLE_FRAMES, so
// the repair never judges it.
SharedChannels short_mix() { return read_mix("mix_2p5s.f32", 110250, 110250); }
// Cut from a 12.5 s fixture (551250 frames per channel) to exactly the shortest length the
// classifier judges.
SharedChannels judgeable_mix() { return read_mix("mix_12p5s.f32", 551250, JUDGEABLE_FRAMES); }

// Each call loads the tiny weights again on the CPU and wraps them in a fresh Separator.
SeparatorHandle tiny_separator() { return std::make_shared<Separator>(load_demucs_model(tiny_model(), "cpu")); }

using test::keys_classifier;

// Everything a run said, as the receiving (GUI) thread saw it, in order.
struct Seen {
  // Consecutive progress reports collapse into one "progress" entry, so a normal run reads
  // "ready", "progress", "finished".
  Strings events;  // "ready", "progress", "finished", "cancelled", "error:..."
  std::vector<double> progress;
  StemList stems;
  SeparatorHandle ready;
  // Read inside the finished handler, to show the worker set the field before emitting the signal.
  std::optional<QString> merged_at_finish;  // the worker's field when finished_successfully was handled
  // Starts true and is ANDed at every delivery, so a single delivery on another thread leaves it
  // false.
  bool on_receiver_thread = true;
};

// Starts the worker and runs the event loop until its thread has ended and
// every signal queued before that end has been delivered.
Seen run_worker(SeparationWorker& worker, const std::function<void()>& before_start = {}) {
  Seen seen;
  QObject receiver;  // lives on this thread: every delivery is queued
  const auto here = [&seen, &receiver] { seen.on_receiver_thread &= QThread::currentThread() == receiver.thread(); };
  QObject::connect(&worker, &SeparationWorker::separator_ready, &receiver, [&](const SeparatorHandle& s) {
    here();
    seen.events.push_back("ready");
    seen.ready = s;
  });
  QObject::connect(&worker, &SeparationWorker::progress_changed, &receiver, [&](double f) {
    here();
    // Only the first of a run of progress reports adds an event, but every value is kept in
    // `progress` for the ordering checks.
    if (seen.events.empty() || seen.events.back() != "progress") seen.events.push_back("progress");
    seen.progress.push_back(f);
  });
  QObject::connect(&worker, &SeparationWorker::finished_successfully, &receiver, [&](const StemList& stems) {
    here();
    seen.events.push_back("finished");
    seen.stems = stems;
    // This runs on the test thread while the worker thread may still be ending, so it records the
    // value that was visible when the signal was handled.
    seen.merged_at_finish = worker.merged_other_into();
  });
  QObject::connect(&worker, &SeparationWorker::cancelled, &receiver, [&] {
    here();
    seen.events.push_back("cancelled");
  });
  QObject::connect(&worker, &SeparationWorker::error_occurred, &receiver, [&](const QString& message) {
    here();
    seen.events.push_back("error:" + message.toStdString());
  });
  QEventLoop loop;
  // The connection is queued, so the quit is posted behind every delivery the worker queued before
  // its thread ended, and the loop handles those first.
  QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  // Runs on this thread before the worker thread exists, so anything it connects is in place for
  // the first signal.
  if (before_start) before_start();
  worker.start();
  // Returns only after the queued quit, so every Seen field is final once this call returns.
  loop.exec();
  return seen;
}

void expect_same_stems(const StemList& got, const std::vector<ChannelMajor>& want) {
  // The ASSERTs end this helper early on a count mismatch or a null stem, so the element checks
  // never dereference a missing stem.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->channels, want[i].channels);
    EXPECT_EQ(got[i]->frames, want[i].frames);
    // This compares exactly with no tolerance, so it only fits stems that were meant to pass
    // through untouched.
    EXPECT_EQ(got[i]->data, want[i].data) << "stem " << i;
  }
}

// A job on the CPU: the weights file is the tiny network's unless a run
// is handed a separator or told otherwise.
SeparationJob cpu_job(SharedChannels mix, SeparatorHandle separator = nullptr, int shifts = 0,
                      double overlap = 0.25) {
  SeparationJob job;
  job.mix = std::move(mix);
  job.separator = std::move(separator);
  job.device = "cpu";
  job.shifts = shifts;
  job.overlap = overlap;
  // Always the tiny weights; tests that need another path overwrite model_path after the call.
  job.model_path = tiny_model();
  return job;
}

TEST(SeparationWorker, DeviceChoiceBecomesTheLoadersDevice) {
  struct Case {
    std::optional<QString> choice;
    std::optional<std::string> device;
  };
  // An absent choice and "Auto" both leave the device unset, and the other choices are lowercased,
  // for example "Cuda:1" becomes "cuda:1".
  const Case cases[] = {{std::nullopt, std::nullopt}, {QString("Auto"), std::nullopt}, {QString("CUDA"), "cuda"},
                        {QString("CPU"), "cpu"},      {QString("Cuda:1"), "cuda:1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(device_from_choice(c.choice), c.device) << (c.choice ? c.choice->toStdString() : "absent");
  }
}

TEST(SeparationWorker, KeepsItsJobAsHandedIn) {
  auto mix = std::make_shared<ChannelMajor>(2, 16);
  const SeparatorHandle separator = std::make_shared<Separator>();
  SeparationJob job = cpu_job(mix, separator, 2, 0.5);
  job.threads = 3;
  job.repair_other = false;
  // Constructing the worker does no work, so every accessor reflects the job, with no merge and no
  // cancel recorded yet.
  const SeparationWorker worker(job);
  EXPECT_EQ(worker.job().mix, mix);
  EXPECT_EQ(worker.job().device, std::string("cpu"));
  EXPECT_EQ(worker.job().shifts, 2);
  EXPECT_EQ(worker.job().overlap, 0.5);
  EXPECT_EQ(worker.job().threads, 3);
  EXPECT_FALSE(worker.job().repair_other);
  EXPECT_EQ(worker.job().model_path, tiny_model());
  EXPECT_EQ(worker.separator(), separator);
  EXPECT_FALSE(worker.merged_other_into());
  EXPECT_FALSE(worker.cancel_requested());
}

// A short song: the worker builds its separator when it has none, separates
// with the given shifts and overlap, and delivers the six stems in order;
// the classifier is never built for it.
TEST(SeparationWorker, RunsDeliverTheSeparatorsStemsWithOneFinalSignal) {
  MORVELIN_NEEDS_SHARED();
  bool classifier_built = false;
  // The factory records the attempt and throws, so any build of the shared classifier during these
  // runs shows up in classifier_built.
  instrument_testing::reset_shared_classifier([&classifier_built]() -> std::shared_ptr<const InstrumentClassifier> {
    classifier_built = true;
    throw std::runtime_error("no classifier in this test");
  });
  const std::vector<float> reference = test::read_f32(test::fixture_path("demucs/separator_tiny_ov25.f32"));
  std::vector<ChannelMajor> want(6, ChannelMajor(2, 110250));
  // The reference holds six stems back to back, each 2 * 110250 channel-major floats, so stem s
  // starts at s * 2 * 110250.
  for (std::size_t s = 0; s < 6; ++s) std::copy_n(reference.begin() + s * 2 * 110250, 2 * 110250, want[s].data.begin());

  SeparatorHandle kept;
  {
    SCOPED_TRACE("no separator handed in: ready, progress up to 1.0, finished");
    SeparationWorker worker(cpu_job(short_mix()));
    const Seen seen = run_worker(worker);
    // "ready" comes first because the worker had to load its own separator, and that separator is
    // the one it keeps.
    EXPECT_EQ(seen.events, (Strings{"ready", "progress", "finished"}));
    EXPECT_TRUE(seen.on_receiver_thread);
    ASSERT_TRUE(seen.ready);
    EXPECT_EQ(seen.ready, worker.separator());
    ASSERT_TRUE(seen.ready->model());
    EXPECT_EQ(seen.ready->model()->device, "cpu");
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back(), 1.0);
    // Progress must never go back and must end at exactly 1.0.
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    ASSERT_EQ(seen.stems.size(), 6u);
    for (std::size_t s = 0; s < 6; ++s) {
      ASSERT_EQ(seen.stems[s]->data.size(), want[s].data.size());
      EXPECT_LT(test::max_abs_diff(seen.stems[s]->data.data(), want[s].data.data(), want[s].data.size()), 1e-5)
          << SOURCES[s];
    }
    // A 2.5 s song is too short to judge, so nothing is merged.
    EXPECT_FALSE(seen.merged_at_finish);
    kept = seen.ready;
  }
  {
    SCOPED_TRACE("the kept separator handed in: no ready, the same stems");
    SeparationJob job = cpu_job(short_mix(), kept);
    // Any attempt to load would fail on this path, so a clean finish shows the handed-in separator
    // was used.
    job.model_path = "/nonexistent/weights.th";  // nothing may be loaded
    SeparationWorker worker(std::move(job));
    const Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events, (Strings{"progress", "finished"}));
    EXPECT_EQ(worker.separator(), kept);
    ASSERT_EQ(seen.stems.size(), 6u);
    for (std::size_t s = 0; s < 6; ++s)
      EXPECT_LT(test::max_abs_diff(seen.stems[s]->data.data(), want[s].data.data(), want[s].data.size()), 1e-5);
  }
  {
    SCOPED_TRACE("an ended worker released during the next run leaves that run alone");
    auto ended = std::make_unique<SeparationWorker>(cpu_job(short_mix(), kept));
    ASSERT_EQ(run_worker(*ended).events, (Strings{"progress", "finished"}));
    SeparationWorker next(cpu_job(short_mix(), kept));
    QObject receiver;
    // The reset is queued to this thread and happens inside run_worker's loop while `next` is
    // still running, so it destroys the ended worker mid-run.
    QObject::connect(&next, &SeparationWorker::progress_changed, &receiver, [&ended] { ended.reset(); });
    const Seen seen = run_worker(next);
    // Confirms the reset actually ran during the second run.
    EXPECT_FALSE(ended);
    EXPECT_EQ(seen.events, (Strings{"progress", "finished"}));
  }
  // Neither the factory nor any other route built the shared classifier for these short songs.
  EXPECT_FALSE(classifier_built);
  EXPECT_FALSE(instrument_testing::shared_classifier_built());
}

TEST(SeparationWorker, FailuresEndWithTheirMessage) {
  MORVELIN_NEEDS_SHARED();
  struct Case {
    const char* label;
    std::optional<std::string> device;
    std::string model_path;
    SharedChannels mix;
    std::string message;  // empty: any non-empty message
  };
  auto mono = std::make_shared<ChannelMajor>(1, 44100);
  const std::string missing = "/nonexistent/weights.th";
  // The missing-weights message wins even when CUDA is requested.
  std::vector<Case> cases = {
      {"missing weights, even when CUDA is asked for", "cuda", missing, short_mix(),
       "Model weight file not found: " + missing},
      {"a mix the network cannot take", "cpu", tiny_model(), mono, ""},
      {"no mix at all", "cpu", tiny_model(), nullptr, "No audio to separate"},
  };
  // The CUDA case is added only where CUDA is absent, because elsewhere the same job would
  // succeed.
  if (!cuda_available())
    cases.push_back({"CUDA asked for on a machine without it", "cuda", tiny_model(), short_mix(),
                     CUDA_UNAVAILABLE_MESSAGE});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SeparationJob job = cpu_job(c.mix);
    job.device = c.device;
    job.model_path = c.model_path;
    SeparationWorker worker(std::move(job));
    const Seen seen = run_worker(worker);
    ASSERT_FALSE(seen.events.empty());
    const std::string& last = seen.events.back();
    // rfind with position 0 is a starts-with check on the last event.
    ASSERT_EQ(last.rfind("error:", 0), 0u) << last;
    if (c.message.empty()) {
      // An empty expected message only requires that some text follows "error:".
      EXPECT_GT(last.size(), std::string("error:").size());
    } else {
      EXPECT_EQ(last, "error:" + c.message);
    }
    // A failed run must end with the error alone, with no "finished" or "cancelled" as well.
    EXPECT_EQ(std::count_if(seen.events.begin(), seen.events.end(),
                            [](const std::string& e) { return e == "finished" || e == "cancelled"; }),
              0);
  }
}

// Cancels at the worst moment: after the run's own last check, before the
// separator clears its flag at the start of the separation.
class CancelJustBeforeSeparating : public SeparationWorker {
 public:
  using SeparationWorker::SeparationWorker;

 protected:
  // Runs on the worker thread right before separate(), so the cancel lands where neither the run's
  // check nor the separator's own start can see it first.
  void about_to_separate() override { cancel(); }
};

TEST(SeparationWorker, CancelRequestsAreNeverLost) {
  MORVELIN_NEEDS_SHARED();
  const SeparatorHandle separator = tiny_separator();
  {
    SCOPED_TRACE("cancel before start: only cancelled, nothing loaded");
    SeparationWorker worker(cpu_job(short_mix()));
    worker.cancel();
    const Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events, (Strings{"cancelled"}));
    // A cancel before start ends the run before any load, so no separator is kept.
    EXPECT_FALSE(worker.separator());
  }
  {
    SCOPED_TRACE("cancel before start with a separator handed in");
    SeparationWorker worker(cpu_job(short_mix(), separator));
    worker.cancel();
    EXPECT_EQ(run_worker(worker).events, (Strings{"cancelled"}));
  }
  {
    SCOPED_TRACE("cancel during the load: the new separator is still handed out");
    SeparationWorker worker(cpu_job(short_mix()));
    // Direct: runs on the worker thread right after the load, before the check.
    QObject::connect(&worker, &SeparationWorker::separator_ready, &worker, [&worker] { worker.cancel(); },
                     Qt::DirectConnection);
    const Seen seen = run_worker(worker);
    // The load finished before the cancel was seen, so "ready" is still delivered, followed only
    // by "cancelled".
    EXPECT_EQ(seen.events, (Strings{"ready", "cancelled"}));
    EXPECT_TRUE(seen.ready);
  }
  {
    SCOPED_TRACE("cancel between the run's check and the separator's start");
    CancelJustBeforeSeparating worker(cpu_job(short_mix(), separator));
    // No progress event appears, so the separation stopped before reporting anything.
    EXPECT_EQ(run_worker(worker).events, (Strings{"cancelled"}));
  }
  {
    SCOPED_TRACE("cancel during the separation, after its first segment");
    SeparationWorker worker(cpu_job(short_mix(), separator));
    std::atomic<int> reports{0};
    QObject::connect(&worker, &SeparationWorker::progress_changed, &worker, [&](double) {
      // The counter is atomic because this handler runs on the worker thread and is read on the
      // test thread. The first report cancels the run.
      if (++reports == 1) worker.cancel();
    }, Qt::DirectConnection);
    const Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events, (Strings{"progress", "cancelled"}));
    // Exactly one report was emitted, so the cancel stopped the separation before a second one.
    EXPECT_EQ(reports.load(), 1);
  }
  {
    SCOPED_TRACE("after a cancelled run the same separator serves the next one");
    // A separator whose earlier runs were cancelled still completes a full run.
    SeparationWorker worker(cpu_job(short_mix(), separator));
    const Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events, (Strings{"progress", "finished"}));
  }
}

// Songs long enough to judge: the repair hands "other" to piano when the
// classifier hears keys, and otherwise the stems are the separator's own.
TEST(SeparationWorker, RepairOfTheOtherStem) {
  MORVELIN_NEEDS_SHARED();
  const test::TempDir dir;
  // The keys classifier is built from files in dir, and the repair merges the other stem into
  // piano whenever it judges with it.
  const auto keys = keys_classifier(dir);
  const SharedChannels mix = judgeable_mix();
  const SeparatorHandle separator = tiny_separator();
  // shifts 0: one unshifted pass, the same stems for the same mix.
  const auto run = [&](std::shared_ptr<const InstrumentClassifier> classifier, bool repair) {
    // The same mix and separator for every run, with shifts 0 and overlap 0.1, so the runs can be
    // compared stem by stem.
    SeparationJob job = cpu_job(mix, separator, 0, 0.1);
    job.classifier = std::move(classifier);
    job.repair_other = repair;
    // One fixed count for every run: the default adapts to the machine's
    // load between segments, and the stems depend on it within rounding.
    job.threads = 1;
    SeparationWorker worker(std::move(job));
    Seen seen = run_worker(worker);
    EXPECT_EQ(seen.events, (Strings{"progress", "finished"}));
    // The value seen when finished was handled matches the worker's field afterwards, so the field
    // is set before the signal.
    EXPECT_EQ(seen.merged_at_finish, worker.merged_other_into());
    if (!repair) {  // the run says why the check did not run
      EXPECT_FALSE(worker.repair_ran());
      EXPECT_EQ(worker.repair_skipped(), QString("repair turned off"));
    }
    return seen;
  };

  // Repair switched off, with a classifier that would merge: the separator's
  // stems as they came (the short-song test matches them to the reference).
  const Seen unrepaired = run(keys, false);
  // With repair off, even a classifier that would merge leaves the stems as separated. These
  // become the baseline for the checks below.
  EXPECT_FALSE(unrepaired.merged_at_finish);
  ASSERT_EQ(unrepaired.stems.size(), 6u);
  std::vector<ChannelMajor> separated;
  for (const SharedChannels& stem : unrepaired.stems) separated.push_back(*stem);
  // Stem 2, the one the repair empties, must carry signal, otherwise the merge checks below would
  // prove nothing.
  ASSERT_TRUE(std::any_of(separated[2].data.begin(), separated[2].data.end(), [](float v) { return v != 0.0f; }));

  {
    SCOPED_TRACE("keys heard: other goes to piano, the sum is kept");
    const Seen seen = run(keys, true);
    EXPECT_EQ(seen.merged_at_finish, QString("piano"));
    ASSERT_EQ(seen.stems.size(), 6u);
    // The stems the repair does not touch stay bit-for-bit identical.
    for (std::size_t s : {0, 1, 3, 4}) EXPECT_EQ(seen.stems[s]->data, separated[s].data) << SOURCES[s];
    // After the repair, stem 2 is all zeros.
    EXPECT_TRUE(std::all_of(seen.stems[2]->data.begin(), seen.stems[2]->data.end(), [](float v) { return v == 0.0f; }));
    for (std::size_t i = 0; i < separated[5].data.size(); ++i) {
      // Each piano sample becomes exactly its float sum with the old other sample.
      ASSERT_EQ(seen.stems[5]->data[i], separated[5].data[i] + separated[2].data[i]) << i;
      double before = 0.0, after = 0.0;
      for (std::size_t s = 0; s < 6; ++s) {
        before += separated[s].data[i];
        after += seen.stems[s]->data[i];
      }
      // Summed over all six stems in double, each sample keeps the mix total within 1e-6.
      ASSERT_NEAR(after, before, 1e-6) << i;
    }
  }
  {
    SCOPED_TRACE("classifier files missing: finished, stems as separated");
    // With no classifier in the job the worker may turn to the shared one, whose factory here
    // points at missing files. The run must still finish with the stems unchanged.
    instrument_testing::reset_shared_classifier([] {
      return std::make_shared<InstrumentClassifier>("/nonexistent/ast.onnx", "/nonexistent/labels.json");
    });
    const Seen seen = run(nullptr, true);
    EXPECT_FALSE(seen.merged_at_finish);
    expect_same_stems(seen.stems, separated);
    // No shared classifier is left built after the run.
    EXPECT_FALSE(instrument_testing::shared_classifier_built());
  }
}

// The repair step on its own, with stems made up for the purpose.
TEST(SeparationWorker, RepairStepKeepsWhatItCannotJudge) {
  MORVELIN_NEEDS_SHARED();
  const test::TempDir dir;
  const auto keys = keys_classifier(dir);
  auto stems_of = [](std::size_t count, std::size_t frames) {
    std::vector<ChannelMajor> stems;
    for (std::size_t s = 0; s < count; ++s) {
      ChannelMajor stem(2, frames);
      // Each stem gets its own nonzero pattern, for example sample 3 is 0.03 in stem 0 and 0.09 in
      // stem 2, so an unintended merge would change the values.
      for (std::size_t i = 0; i < stem.data.size(); ++i) stem.data[i] = 0.01f * float(s + 1) * float(i % 7);
      stems.push_back(std::move(stem));
    }
    return stems;
  };
  struct Case {
    const char* label;
    std::size_t count, frames;
    bool repair;
    std::optional<std::string> merged;
  };
  // One frame below JUDGEABLE_FRAMES is never judged. A four-stem result has no stem to repair and
  // comes back with the same four stems.
  const Case cases[] = {
      {"six stems, long enough: merged", 6, JUDGEABLE_FRAMES, true, "piano"},
      {"one frame too short: never judged", 6, JUDGEABLE_FRAMES - 1, true, std::nullopt},
      {"four sources: no repair, four stems", 4, JUDGEABLE_FRAMES, true, std::nullopt},
      {"repair off", 6, JUDGEABLE_FRAMES, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<ChannelMajor> input = stems_of(c.count, c.frames);
    const RepairedStems out = repair_separated_stems(input, c.repair, keys.get());
    EXPECT_EQ(out.merged_other_into, c.merged);
    ASSERT_EQ(out.stems.size(), c.count);
    // When nothing is merged, the output must equal the input exactly.
    if (!c.merged) expect_same_stems(out.stems, input);
  }
  {
    SCOPED_TRACE("a short song never asks for the shared classifier");
    bool asked = false;
    // The factory only records that it was asked. A short song with no classifier given must not
    // reach it.
    instrument_testing::reset_shared_classifier([&asked] {
      asked = true;
      return std::shared_ptr<const InstrumentClassifier>();
    });
    const RepairedStems out = repair_separated_stems(stems_of(6, JUDGEABLE_FRAMES - 1), true, nullptr);
    EXPECT_FALSE(out.merged_other_into);
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace morvelin::gui
