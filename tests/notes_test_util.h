// Helpers for tests of the note pipeline: notes as comparable text, and a
// recogniser that answers from a script instead of the network.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/notes_model/notes.h"
#include "core/notes_model/transcriber.h"

namespace morvelin::test {

// One line per note ("start-end pitch velocity"): a failed comparison shows
// which note differs.
inline std::vector<std::string> describe(const Notes& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) out.push_back(to_string(n));
  return out;
}

// Returns the notes scripted for each stem and records the stems asked for,
// in order; `on_call` runs before each answer (to cancel, or to throw).
class ScriptedRecognizer : public NoteRecognizer {
 public:
  std::map<std::string, Notes> script;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;

  Notes recognize(const ChannelMajor&, const std::string& stem, int) override {
    calls.push_back(stem);
    if (on_call) on_call(stem);
    return script[stem];
  }
};

}  // namespace morvelin::test
