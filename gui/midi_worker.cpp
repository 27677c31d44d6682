#include "gui/midi_worker.h"

#include <string>

#include "core/transcription/midi_export.h"

namespace morvelin::gui {

namespace {

QStringList to_qt(const std::vector<std::string>& texts) {
  QStringList list;
  list.reserve(static_cast<int>(texts.size()));
  for (const std::string& text : texts) list.append(QString::fromStdString(text));
  return list;
}

}  // namespace

MidiWorker::MidiWorker(NamedStems stems, QString output_dir, QString song_name, int sample_rate,
                       SharedChannels drums, double quantize_strength, std::shared_ptr<NoteRecognizer> transcriber,
                       std::optional<QStringList> only, std::optional<QString> merged_other_into, QObject* parent)
    : QThread(parent),
      stems_(std::move(stems)),
      output_dir_(std::move(output_dir)),
      song_name_(std::move(song_name)),
      sample_rate_(sample_rate),
      drums_(std::move(drums)),
      quantize_strength_(quantize_strength),
      transcriber_(std::move(transcriber)),
      only_(std::move(only)),
      merged_other_into_(std::move(merged_other_into)) {}

MidiWorker::~MidiWorker() {
  cancel();
  wait();
}

void MidiWorker::run() {
  MidiExportResult result;
  try {
    MidiExportJob job;
    job.stems.reserve(stems_.size());
    for (const auto& [name, audio] : stems_) job.stems.emplace_back(name.toStdString(), audio);
    job.output_dir = output_dir_.toStdString();
    job.song_name = song_name_.toStdString();
    job.sample_rate = sample_rate_;
    job.drums = drums_;
    job.quantize_strength = quantize_strength_;
    job.recognizer = transcriber_.get();
    if (only_) {
      std::vector<std::string> names;
      for (const QString& name : *only_) names.push_back(name.toStdString());
      job.only = std::move(names);
    }
    if (merged_other_into_) job.merged_other_into = merged_other_into_->toStdString();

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
