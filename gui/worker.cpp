#include "gui/worker.h"

#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/audio/audio_io.h"
#include "core/separation/models.h"

namespace morvelin::gui {

namespace {

constexpr std::size_t OTHER_INDEX = 2;  // SOURCES[2] == "other"

// "Auto" (and no choice at all) lets the loader pick CUDA when usable.
std::optional<std::string> device_from_choice(const std::optional<QString>& choice) {
  if (!choice || *choice == QLatin1String("Auto")) return std::nullopt;
  std::string device = choice->toStdString();
  for (char& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return device;
}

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

RepairedStems repair_separated_stems(std::vector<ChannelMajor> separated, bool repair_other,
                                     const InstrumentClassifier* classifier) {
  RepairedStems out;
  out.stems.reserve(separated.size());
  for (ChannelMajor& stem : separated) out.stems.push_back(std::make_shared<const ChannelMajor>(std::move(stem)));

  // Only the six-source network has an "other" stem to hand on.
  if (!repair_other || out.stems.size() != SOURCES.size()) return out;
  // Checked here as well as in the classifier, so that a classifier handed
  // in is not even asked about a short song.
  if (too_short_to_judge(*out.stems[OTHER_INDEX], MODEL_SAMPLERATE)) return out;

  try {
    StemMap named;
    for (std::size_t i = 0; i < SOURCES.size(); ++i) named[SOURCES[i]] = out.stems[i];
    MergeResult merged = merge_leaked_other(named, MODEL_SAMPLERATE, classifier);
    if (merged.target) {
      StemList repaired;
      repaired.reserve(SOURCES.size());
      for (const char* name : SOURCES) repaired.push_back(merged.stems.at(name));
      out.stems = std::move(repaired);
      out.merged_other_into = merged.target;
    }
  } catch (...) {
    // A missing or broken classifier only means no repair: the stems go out
    // exactly as separated.
  }
  return out;
}

SeparationWorker::SeparationWorker(SharedChannels mix_audio, SeparatorHandle separator,
                                   const std::optional<QString>& device, int shifts, double overlap,
                                   std::shared_ptr<const InstrumentClassifier> classifier, bool repair_other,
                                   QObject* parent)
    : QThread(parent),
      mix_audio_(std::move(mix_audio)),
      device_(device_from_choice(device)),
      shifts_(shifts),
      overlap_(overlap),
      classifier_(std::move(classifier)),
      repair_other_(repair_other),
      separator_(std::move(separator)) {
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

SeparatorHandle SeparationWorker::build_separator() {
  auto separator = std::make_shared<Separator>(load_demucs_model(model_path_, device_));
  set_separator(separator);
  return separator;
}

void SeparationWorker::run() {
  enum class End { finished, cancelled, failed };
  End end = End::failed;
  QString message;
  StemList stems;

  try {
    if (cancel_requested_.load()) throw SeparationCancelled();
    if (!mix_audio_) throw std::invalid_argument("No audio to separate");

    SeparatorHandle separator = this->separator();
    if (!separator) {
      separator = build_separator();
      Q_EMIT separator_ready(separator);
    }
    // A cancel during the load takes effect here; the new separator has been
    // handed out already.
    if (cancel_requested_.load()) throw SeparationCancelled();

    // The separator clears its own cancel flag when separate() begins, so a
    // request arriving between the check above and that moment would be lost
    // there. The worker's flag is tested again at every progress report
    // (once per segment) and once more when the separation has returned.
    const auto on_progress = [this](double fraction) {
      if (cancel_requested_.load()) throw SeparationCancelled();
      Q_EMIT progress_changed(fraction);
    };
    about_to_separate();
    std::vector<ChannelMajor> separated = separator->separate(*mix_audio_, shifts_, overlap_, on_progress);
    if (cancel_requested_.load()) throw SeparationCancelled();

    // From here on a cancel has no effect: the stems are delivered.
    RepairedStems repaired = repair_separated_stems(std::move(separated), repair_other_, classifier_.get());
    if (repaired.merged_other_into) merged_other_into_ = QString::fromStdString(*repaired.merged_other_into);
    stems = std::move(repaired.stems);
    end = End::finished;
  } catch (const SeparationCancelled&) {
    end = End::cancelled;
  } catch (const std::exception& e) {
    message = QString::fromStdString(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error");
  }

  // The one final signal, as the run's last act.
  switch (end) {
    case End::finished:
      Q_EMIT finished_successfully(stems);
      break;
    case End::cancelled:
      Q_EMIT cancelled();
      break;
    case End::failed:
      Q_EMIT error_occurred(message);
      break;
  }
}

}  // namespace morvelin::gui
