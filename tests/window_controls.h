// The window's controls as tests and scripts reach them: by object name, the
// way the window names them, never through its members.
#pragma once

#include <vector>

#include <QObject>
#include <QString>

#include "gui/song_document.h"
#include "gui/stem_strip.h"

namespace morvelin::gui::window_test {

// The control of `window` named `name`, or null.
template <typename T>
T* child(const QObject& window, const char* name) {
  return window.findChild<T*>(QString::fromLatin1(name));
}

// The stem rows of `window` in stem order ("stem_drums", ..., "stem_piano").
inline std::vector<StemRow*> stem_rows(const QObject& window) {
  std::vector<StemRow*> rows;
  for (int i = 0; i < SongDocument::STEM_COUNT; ++i) {
    rows.push_back(window.findChild<StemRow*>(QStringLiteral("stem_") + SongDocument::stem_name(i)));
  }
  return rows;
}

}  // namespace morvelin::gui::window_test
