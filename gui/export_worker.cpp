/*
 * Runs one stem export on the worker thread. export_all() makes the output folder, then writes
 * each stem that has a name, with a progress text before each file. It either ends with
 * finished_successfully or throws, and run() turns any throw into error_occurred, so each run
 * sends one final signal.
 */
#include "gui/export_worker.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <QDir>

namespace fs = std::filesystem;

namespace morvelin::gui {

ExportWorker::ExportWorker(std::vector<SharedChannels> stems, QString output_dir, QString song_name,
                           QStringList stem_names, ExportFormat format_option, bool keep_original_sr,
                           int original_sr, std::size_t original_samples, QObject* parent)
    : QThread(parent),
      stems_(std::move(stems)),
      output_dir_(std::move(output_dir)),
      song_name_(std::move(song_name)),
      stem_names_(std::move(stem_names)),
      format_option_(format_option),
      keep_original_sr_(keep_original_sr),
      original_sr_(original_sr),
      original_samples_(original_samples) {}

// Blocks until run() returns, because the thread reads this object's stems and names.
ExportWorker::~ExportWorker() { wait(); }

void ExportWorker::run() {
  // Every failure ends the run here, as the one error signal.
  try {
    export_all();
  } catch (const std::exception& e) {
    Q_EMIT error_occurred(QString::fromStdString(e.what()));
  } catch (...) {
    Q_EMIT error_occurred(QStringLiteral("unknown failure while writing the stems"));
  }
}

void ExportWorker::export_all() {
  const std::string dir = output_dir_.toStdString();
  std::error_code ec;
  fs::create_directories(fs::u8path(dir), ec);
  // create_directories reports no error when a file already holds that path, so is_directory is
  // checked as well, and that case gets its own message.
  if (ec || !fs::is_directory(fs::u8path(dir)))
    throw std::runtime_error("Cannot create folder '" + dir + "': " +
                             (ec ? ec.message() : std::string("a file of that name is in the way")));

  // total counts every stem, even when fewer names limit the loop to count, so with 6 stems and 4
  // names the texts run (1/6) to (4/6).
  const int total = static_cast<int>(stems_.size());
  const QString extension = QString::fromLatin1(export_format_extension(format_option_));
  const std::size_t count = std::min<std::size_t>(stems_.size(), static_cast<std::size_t>(stem_names_.size()));
  const QDir folder(output_dir_);

  for (std::size_t i = 0; i < count; ++i) {
    Q_EMIT progress_changed(QStringLiteral("書き出し中... (%1/%2)").arg(static_cast<int>(i) + 1).arg(total));
    const QString& name = stem_names_[static_cast<int>(i)];
    if (!stems_[i]) throw std::invalid_argument("No audio for the stem " + name.toStdString());

    const FrameMajor frames = to_frame_major(*stems_[i]);
    const std::string path = folder.filePath(song_name_ + "_" + name + "." + extension).toStdString();
    // The 44100 Hz frames are converted back to original_sr_ and cut or padded to
    // original_samples_ frames.
    if (keep_original_sr_) {
      save_audio(path, resample_to_original(frames, original_sr_, original_samples_), original_sr_, format_option_);
    } else {
      save_audio(path, frames, MODEL_SAMPLERATE, format_option_);
    }
  }
  Q_EMIT finished_successfully(QDir::cleanPath(QDir::current().absoluteFilePath(output_dir_)));
}

}  // namespace morvelin::gui
