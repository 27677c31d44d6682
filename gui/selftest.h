// The console self-test behind "--selftest": checks that an installed build
// really works. It looks for every asset at the paths the program itself
// uses, registers the fonts, builds the window without showing it, and runs
// each engine once on a generated signal (classifier, separation, note
// recognition, tempo, MIDI writing), printing one line per check to standard
// output and a closing "result: PASS" or "result: FAIL".
// Thread-safety: main thread only, like every widget; it uses the running
// QApplication or creates one.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morvelin::gui {

// Runs every check and returns the exit status: 0 when all passed, 1 when
// one failed. A failed check never stops the checks after it. A failure
// outside the guarded classifier step (a font that does not register, a
// network that does not load, a separation, transcription or MIDI write that
// fails) ends the report where it happened, without a result line: its
// description ("<type>: <message>") goes to standard error and 1 is returned.
int selftest();

// True when the program runs from an installed tree rather than from a CMake
// build tree, which always holds CMakeCache.txt beside bin/.
bool running_installed();

// The report's text forms, Python-like so the report reads the same on every
// platform.
namespace selftest_text {

// A text in single quotes, with backslashes, the quote and control characters
// escaped; in double quotes when it holds a single quote and no double quote.
std::string quoted(const std::string& text);

// True or False.
std::string truth(bool value);

// Items between square brackets, separated by ", " (texts quoted, numbers plain).
std::string list(const std::vector<std::string>& texts);
std::string list(const std::vector<int>& numbers);

// {key: value, ...} with quoted keys and values already in their text form.
std::string map(const std::vector<std::pair<std::string, std::string>>& entries);

// A value with exactly `decimals` digits after the point (120.0, 3.1).
std::string fixed(double value, int decimals);

// The shortest text of the value rounded to `decimals` places: trailing
// zeros dropped, at least one digit after the point (0.0, 0.12, 1.5).
std::string rounded(double value, int decimals);

// A file system path in the platform's native form.
std::string native_path(const std::string& path);

}  // namespace selftest_text

}  // namespace morvelin::gui
