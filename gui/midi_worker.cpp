#include "gui/midi_worker.h"

#include <cerrno>
#include <string>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/midi/midi_export.h"

namespace morvelin::gui {

namespace {

QStringList to_qt(const std::vector<std::string>& texts) {
  QStringList list;
  list.reserve(static_cast<int>(texts.size()));
  for (const std::string& text : texts) list.append(QString::fromStdString(text));
  return list;
}

// Lets the GUI thread win the CPU over this one and the helper threads it
// starts (Linux threads inherit their creator's niceness): on a machine with
// fewer cores than busy threads the window otherwise waits behind the export.
void yield_to_gui_thread() {
#ifdef __linux__
  constexpr int NICER_BY = 5;
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, now + NICER_BY);
#endif
}

}  // namespace

MidiWorker::MidiWorker(MidiJob job, QObject* parent) : QThread(parent), job_(std::move(job)) {}

MidiWorker::~MidiWorker() {
  cancel();
  wait();
}

void MidiWorker::run() {
  yield_to_gui_thread();
  MidiExportResult result;
  try {
    MidiExportJob job;
    job.stems.reserve(job_.stems.size());
    for (const auto& [name, audio] : job_.stems) job.stems.emplace_back(name.toStdString(), audio);
    job.output_dir = job_.output_dir.toStdString();
    job.song_name = job_.song_name.toStdString();
    job.sample_rate = job_.sample_rate;
    job.drums = job_.drums;
    job.quantize_strength = job_.quantize_strength;
    job.recognizer = job_.transcriber.get();
    if (job_.only) {
      std::vector<std::string> names;
      for (const QString& name : *job_.only) names.push_back(name.toStdString());
      job.only = std::move(names);
    }
    if (job_.merged_other_into) job.merged_other_into = job_.merged_other_into->toStdString();
    job.fraction_done = [this](double fraction) { Q_EMIT fraction_changed(fraction); };

    result = export_midi(
        job, [this](const std::string& text) { Q_EMIT progress_changed(QString::fromStdString(text)); }, cancel_);
  } catch (const std::exception& e) {
    // export_midi reports its own failures; this catches the job's set-up.
    result.end = MidiExportEnd::failed;
    result.text = e.what();
  } catch (...) {
    result.end = MidiExportEnd::failed;
    result.text = "Unknown error";
  }

  // The lists are complete before the final signal and never touched after.
  skipped_ = to_qt(result.skipped);
  no_notes_ = to_qt(result.no_notes);
  written_ = to_qt(result.written);
  exported_ = to_qt(result.exported);

  switch (result.end) {
    case MidiExportEnd::finished:
      Q_EMIT finished_successfully(QString::fromStdString(result.text));
      break;
    case MidiExportEnd::failed:
      Q_EMIT error_occurred(QString::fromStdString(result.text));
      break;
    case MidiExportEnd::cancelled:
      break;  // a cancelled export says nothing; QThread's finished() ends it
  }
}

}  // namespace morvelin::gui
