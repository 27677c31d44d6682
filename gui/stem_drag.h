// Dragging a stem out of the window into a DAW or a file manager: the drag
// carries the stem as an audio file, the last exported one when it exists,
// otherwise a temporary WAV 24-bit at the song's rate and length. That file
// is written on demand on a thread of its own; the drag's data names it at
// once and, when a drop target asks for it, waits until it is complete.
// Thread-safety: GUI thread, except the writing, which only reads the stem.
#pragma once

#include <cstddef>
#include <future>
#include <memory>

#include <QMimeData>
#include <QString>
#include <QUrl>

#include "core/base/audio_types.h"

namespace morvelin::gui {

// A file on its way: the path, and the write that makes it (ready at once
// for a file that exists).
struct DragFile {
  QString path;
  std::shared_future<void> written;
};

// Starts writing `stem` (channel-major, 44100 Hz) to `path` as WAV 24-bit at
// `sample_rate` with exactly `frames` frames, on a thread of its own.
DragFile write_stem_for_drag(SharedChannels stem, const QString& path, int sample_rate, std::size_t frames);

// The drag's data: the file's URL, handed over only once it is written (a
// write that failed hands over nothing).
class StemDragData : public QMimeData {
  Q_OBJECT

 public:
  explicit StemDragData(DragFile file);
  const DragFile& file() const { return file_; }

  QStringList formats() const override;
  bool hasFormat(const QString& mime_type) const override;

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType type) const override;

 private:
  DragFile file_;
};

}  // namespace morvelin::gui
