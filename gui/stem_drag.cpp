/*
 * Writes a stem to a temporary WAV file on a thread of its own and wraps that pending write as
 * drag data. write_stem_for_drag starts the write, which resamples the stem to the song's rate and
 * length. StemDragData offers only a URI list and, when a target asks for it, waits for that write
 * to finish.
 */
#include "gui/stem_drag.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "core/audio/audio_io.h"

namespace morvelin::gui {

namespace {

const QString URI_LIST = QStringLiteral("text/uri-list");

}  // namespace

DragFile write_stem_for_drag(SharedChannels stem, const QString& path, int sample_rate, std::size_t frames) {
  const std::string target = path.toStdString();
  // Shared so the write can be copied into several drags, each able to wait on it.
  std::shared_future<void> written =
      std::async(std::launch::async, [stem = std::move(stem), target, sample_rate, frames] {
        std::filesystem::create_directories(std::filesystem::u8path(target).parent_path());
        const FrameMajor at_source = resample_to_original(to_frame_major(*stem), sample_rate, frames);
        save_audio(target, at_source, sample_rate, ExportFormat::WAV_24);
      }).share();
  return DragFile{path, std::move(written)};
}

StemDragData::StemDragData(DragFile file) : file_(std::move(file)) {}

QStringList StemDragData::formats() const { return {URI_LIST}; }

bool StemDragData::hasFormat(const QString& mime_type) const { return mime_type == URI_LIST; }

QVariant StemDragData::retrieveData(const QString& mime_type, QMetaType type) const {
  if (mime_type != URI_LIST) return QMimeData::retrieveData(mime_type, type);
  // A drop target reads the file right after asking: it must be complete.
  if (file_.written.valid()) {
    try {
      // Waits for the write and rethrows any failure from it; a failed write hands over an empty
      // value, so no URL is offered.
      file_.written.get();
    } catch (const std::exception&) {
      return QVariant();
    }
  }
  return QVariant(QList<QVariant>{QUrl::fromLocalFile(file_.path)});
}

}  // namespace morvelin::gui
