// How every file the program writes reaches its final name: complete or not
// at all. A file is written under a short hidden temporary name beside its
// target and renamed over it only once complete; several files (a song's
// stems, its MIDI files) can replace their targets together, the previous
// files coming back when one of them cannot. A symbolic link is written
// through (the file it names gets the new content, the link stays), and a
// replaced file's permissions carry over to the new one.
//
// While a temporary file exists its writer holds a lock on it, so that
// remove_stale_temporaries can tell the leftovers of a killed run from the
// files of a run still going.
// Thread-safety: an OutputFile belongs to one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvelin {

// The file a write to `path` really changes: symbolic links followed (up to
// the system's usual 40), a dangling link giving the path its target would
// have. Throws std::system_error for a loop of links.
std::filesystem::path final_target(const std::filesystem::path& path);

// A hidden file of this program in `folder` (".morvelin-<8 hex>.part"),
// created empty and locked, removed when dropped unless released (after it
// was renamed away). For data that only lives while a job runs, and the
// first half of an OutputFile.
class TemporaryFile {
 public:
  // Throws std::runtime_error "Error opening '<what>': <reason>" when no file
  // can be created in `folder`.
  TemporaryFile(const std::filesystem::path& folder, const std::string& what);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The file has another name now: nothing to remove, the lock goes.
  void release();

 private:
  std::filesystem::path path_;
  int lock_ = -1;  // an open descriptor holding the lock (none where the system has no locks)
  bool released_ = false;
};

// One file on its way to its final name. The constructor creates the
// temporary file (empty, locked) in the target's folder; the writer opens
// temporary() by its path and fills it, and closes it again before commit().
// Destroyed uncommitted, it removes the temporary file and leaves the target
// as it was.
class OutputFile {
 public:
  // `path`: the final name, UTF-8. Throws std::runtime_error
  // "Error opening '<path>': <reason>" when the temporary cannot be created.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }           // as named
  const std::filesystem::path& target() const { return target_; }  // links followed
  const std::filesystem::path& temporary() const { return temporary_.path(); }
  bool committed() const { return committed_; }

  // Renames the temporary over the target (commit_together with this file
  // alone).
  void commit();

 private:
  friend void commit_together(const std::vector<OutputFile*>& files);
  std::string path_;
  std::filesystem::path target_;
  TemporaryFile temporary_;
  bool committed_ = false;
};

// Gives every file its final name, in order, or none: when a rename fails,
// the files renamed before it are taken back (a target that existed gets its
// previous content again, a new one disappears), and std::runtime_error
// "Error writing '<path>': <reason>" names the file that failed. Each
// replaced file's permissions pass to its successor. Files already committed
// are passed over.
void commit_together(const std::vector<OutputFile*>& files);

// Writes or replaces `path`: `write` fills the temporary file (it receives
// its path), which then takes the final name. If `write` throws, or the
// rename fails, the temporary is removed, the exception (or a
// std::runtime_error naming the path) reaches the caller, and any earlier
// file at `path` is left as it was.
void replace_file(const std::string& path, const std::function<void(const std::filesystem::path& temporary)>& write);

// Writes `bytes` into `file` (a temporary of an OutputFile, say), replacing
// its content; std::runtime_error "Error writing '<name>': <reason>" when
// not every byte reached it.
void write_bytes(const std::filesystem::path& file, const std::string& name, const std::string& bytes);

// Throws std::runtime_error "Error writing '<path>': <reason>" when `path`
// cannot become a file: its name is longer than its folder allows, or a
// folder stands at that name. Lets a long job check its output names before
// it starts rather than fail at the end.
void check_output_name(const std::string& path);

// Whether a file name is one of this program's temporary files.
bool is_temporary_name(const std::string& file_name);

// A temporary file left behind is removed when it is older than this and no
// writer holds its lock.
constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

// Removes, in `folder` (not its subfolders), the temporary files of this
// program that no running writer holds (a run killed before it could clean
// up leaves them), and the files for which `also_stale` answers true under
// the same conditions (names of earlier versions). Returns how many were
// removed; every failure is ignored.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::function<bool(const std::string& file_name)>& also_stale = {});

}  // namespace morvelin
