// What the batch commands (separate, midi) share: interrupt handling for the
// whole run, the list of songs from files and folders, the output folder
// checked and created before any work, and the --threads range.
// Thread-safety: the interrupt flag may be read from any thread; everything
// else runs on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace morvelin::cli {

// Exit status of a run stopped by SIGINT or SIGTERM (128 + SIGINT, as a
// shell reports Ctrl-C).
constexpr int EXIT_INTERRUPTED = 130;

// From construction to destruction, SIGINT and SIGTERM only set a flag (and
// print one line): the command stops at its next check, cleans up what it
// was writing and says what it kept. The previous handlers come back at the
// end, after standard output was flushed: a signal arriving then ends the
// process at once, and the report printed before must not die with it in a
// buffer. One guard at a time.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Set by the handler; stays set until the process ends.
const std::atomic<bool>& interrupt_flag();
inline bool interrupted() { return interrupt_flag().load(); }

// Audio files the program reads, by extension (wav, flac, mp3, aiff, aif,
// ogg; any letter case).
bool is_audio_file_name(const std::filesystem::path& path);

// The songs named by `inputs`: a file stands for itself (whatever its name:
// a bad one fails later, on its own); a folder for its audio files (not its
// subfolders, not hidden files), sorted by name. A missing path is kept, so
// that it fails on its own without stopping the batch.
std::vector<std::filesystem::path> expand_song_inputs(const std::vector<std::string>& inputs);

// Checks `dir` and creates it with missing parents; returns whether this call
// created it. Throws std::invalid_argument when it exists and is no folder,
// cannot be created, or cannot be written to.
bool prepare_output_dir(const std::filesystem::path& dir);

// Removes `dir` when it is empty; ignores every failure.
void remove_if_empty(const std::filesystem::path& dir);

// The --threads value: absent gives 0, the engine's default (the available
// cores, fewer while other processes keep cores busy); otherwise a whole
// number from 1 to 4 x available_cores(), or std::invalid_argument saying the
// range.
int parse_threads(bool given, const std::string& text);

// A song's name: its file name without the extension, as UTF-8.
std::string song_name_of(const std::filesystem::path& input);

// What a file is, to tell it from another of the same name without reading
// it whole: its size and an FNV-1a hash of its first MiB, as
// "<size>:<16 hex digits>". Throws std::runtime_error when it cannot be read.
std::string file_identity(const std::filesystem::path& file);

// Removes what killed runs left in an output folder: the program's
// temporary files that no running writer holds, and the hidden float files
// of earlier versions (".<song>_<stem>.f32-<digits>"). Every failure is
// ignored.
void remove_stale_files(const std::filesystem::path& folder);

}  // namespace morvelin::cli
