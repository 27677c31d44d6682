#include "gui/worker.h"

#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/audio/audio_io.h"
#include "core/separation/models.h"
#include "core/separation/separation_job.h"

namespace morvelin::gui {

std::optional<std::string> device_from_choice(const std::optional<QString>& choice) {
  if (!choice || *choice == QLatin1String("Auto")) return std::nullopt;
  std::string device = choice->toStdString();
  for (char& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return device;
}

namespace {

// Queued delivery needs the payload types known to the meta-type system.
void register_payload_types() {
  static const bool registered = [] {
    qRegisterMetaType<StemList>("morvelin::gui::StemList");
    qRegisterMetaType<SeparatorHandle>("morvelin::gui::SeparatorHandle");
    return true;
  }();
  (void)registered;
}

}  // namespace

SeparationWorker::SeparationWorker(SeparationJob job, QObject* parent)
    : QThread(parent), job_(std::move(job)), separator_(job_.separator) {
  register_payload_types();
}

SeparationWorker::~SeparationWorker() {
  // Only the worker's own flag: the separator may already serve a later run
  // by the time an ended worker is released. A run still separating sees the
  // flag at its next progress report.
  cancel_requested_.store(true);
  wait();
}

SeparatorHandle SeparationWorker::separator() const {
  std::lock_guard<std::mutex> lock(separator_mutex_);
  return separator_;
}

void SeparationWorker::set_separator(SeparatorHandle separator) {
  std::lock_guard<std::mutex> lock(separator_mutex_);
  separator_ = std::move(separator);
}

void SeparationWorker::cancel() {
  // The flag first, the separator second: either this call sees the
  // separator the run is storing, or the run sees the flag after storing it.
  cancel_requested_.store(true);
  if (const SeparatorHandle separator = this->separator()) separator->cancel();
}

void SeparationWorker::run() {
  SeparationJob job = job_;
  job.separator = separator();

  SeparationEvents events;
  events.progress = [this](double fraction) { Q_EMIT progress_changed(fraction); };
  events.separator_ready = [this](const SeparatorHandle& built) {
    // Stored before it is handed out, so that cancel() reaches it from now on.
    set_separator(built);
    Q_EMIT separator_ready(built);
  };
  events.about_to_separate = [this] { about_to_separate(); };

  // The job tests the worker's own flag before the load, after it, at every
  // segment and when the separation has returned.
  SeparationResult result = run_separation(std::move(job), events, cancel_requested_);

  // The one final signal, as the run's last act.
  switch (result.end) {
    case SeparationEnd::finished:
      if (result.merged_other_into) merged_other_into_ = QString::fromStdString(*result.merged_other_into);
      repair_ran_ = result.repair_ran;
      repair_skipped_ = QString::fromStdString(result.repair_skipped);
      Q_EMIT finished_successfully(result.stems);
      break;
    case SeparationEnd::cancelled:
      Q_EMIT cancelled();
      break;
    case SeparationEnd::failed:
      Q_EMIT error_occurred(QString::fromStdString(result.error));
      break;
  }
}

}  // namespace morvelin::gui
