#include "core/audio/output_file.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/base/paths.h"

namespace fs = std::filesystem;

namespace morvelin {

namespace {

constexpr const char* TEMPORARY_PREFIX = ".morvelin-";
constexpr const char* TEMPORARY_SUFFIX = ".part";
// Previous files kept while a set of files is committed. Never removed as
// stale: if a run dies in the middle of a commit, one of them may be the
// only copy of a replaced file.
constexpr const char* BACKUP_SUFFIX = ".old";
constexpr std::size_t RANDOM_HEX_DIGITS = 8;

std::runtime_error writing_failed(const std::string& path, const std::error_code& ec) {
  return std::runtime_error("Error writing '" + path + "': " + ec.message());
}

// A short hidden name in `folder` that nothing uses yet (when checked): of
// fixed length whatever the final name's, so that a name near the system's
// 255-byte limit stays writable; unique per process and call.
fs::path unused_sibling_name(const fs::path& folder, const char* suffix) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    char hex[RANDOM_HEX_DIGITS + 1];
    std::snprintf(hex, sizeof hex, "%08x", entropy() ^ (counter++ * 0x9e3779b9u));
    fs::path candidate = folder / (std::string(TEMPORARY_PREFIX) + hex + suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec)) || attempt > 100) return candidate;
  }
}

// ---- platform calls, one small function each

constexpr int CREATE_FAILED = -1;
constexpr int NO_LOCK = -2;

// Creates `path` (it must not exist) and takes an exclusive lock on it that
// lasts until release_lock(). Returns the descriptor holding the lock, or
// CREATE_FAILED with errno set. Where files cannot be locked, the file is
// created and closed again (an open file cannot be removed there anyway)
// and NO_LOCK returned.
int create_locked(const fs::path& path) {
#ifdef _WIN32
  const int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return CREATE_FAILED;
  _close(fd);
  return NO_LOCK;
#else
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return CREATE_FAILED;
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else can hold it
  return fd;
#endif
}

void release_lock(int fd) {
#ifndef _WIN32
  if (fd >= 0) ::close(fd);
#else
  (void)fd;
#endif
}

// Removes `path` unless a writer holds its lock; true when it is gone.
bool remove_unless_locked(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  return fs::remove(path, ec);  // an open file cannot be removed here
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {}, named {};
  // Held while the name is removed, so no writer can take it in between.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
#endif
}

// The longest file name, in bytes, that `folder` (or, while it does not
// exist yet, its nearest existing parent) can hold.
std::size_t longest_name_in(fs::path folder) {
  constexpr std::size_t USUAL = 255;
#ifdef _WIN32
  (void)folder;
  return USUAL;
#else
  if (folder.empty()) folder = ".";
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.has_parent_path() && folder.parent_path() != folder)
    folder = folder.parent_path();
  errno = 0;
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : USUAL;
#endif
}

// Keeps a replaced file's content under a hidden name while a set is
// committed: a second link to it when the file system has them (the file
// never leaves its name), else the file itself moved aside.
struct Backup {
  fs::path path;
  bool moved = false;  // the target was renamed away (no hard links)
};

Backup keep_previous(const fs::path& target, const std::string& name) {
  const fs::path backup = unused_sibling_name(target.parent_path(), BACKUP_SUFFIX);
  std::error_code ec;
  fs::create_hard_link(target, backup, ec);
  if (!ec) return {backup, false};
  fs::rename(target, backup, ec);
  if (ec) throw writing_failed(name, ec);
  return {backup, true};
}

}  // namespace

fs::path final_target(const fs::path& path) {
  constexpr int MAX_LINKS = 40;
  fs::path current = path;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    const fs::path to = fs::read_symlink(current, ec);
    if (ec) return current;
    current = to.is_absolute() ? to : current.parent_path() / to;
  }
  throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), path_utf8(path));
}

// ---------------------------------------------------------------- TemporaryFile

TemporaryFile::TemporaryFile(const fs::path& folder, const std::string& what) {
  for (int attempt = 0;; ++attempt) {
    path_ = unused_sibling_name(folder, TEMPORARY_SUFFIX);
    lock_ = create_locked(path_);
    if (lock_ != CREATE_FAILED) return;
    const int error = errno;
    if (error != EEXIST || attempt > 100)
      throw std::runtime_error("Error opening '" + what + "': " + std::generic_category().message(error));
  }
}

TemporaryFile::~TemporaryFile() {
  if (!released_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  release_lock(lock_);
}

void TemporaryFile::release() {
  released_ = true;
  release_lock(lock_);
  lock_ = NO_LOCK;
}

// ---------------------------------------------------------------- OutputFile

OutputFile::OutputFile(const std::string& path)
    : path_(path), target_(final_target(utf8_path(path))), temporary_(target_.parent_path(), path) {}

OutputFile::~OutputFile() = default;

void OutputFile::commit() { commit_together({this}); }

void commit_together(const std::vector<OutputFile*>& files) {
  struct Placed {
    OutputFile* file;
    std::optional<Backup> previous;
  };
  std::vector<Placed> placed;
  const auto take_back = [&placed]() -> std::string {
    std::string lost;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      std::error_code ec;
      if (it->previous)
        fs::rename(it->previous->path, it->file->target_, ec);
      else
        fs::remove(it->file->target_, ec);
      if (ec && it->previous) lost += "; the previous " + it->file->path_ + " is kept as " + path_utf8(it->previous->path);
    }
    return lost;
  };
  for (OutputFile* file : files) {
    if (file == nullptr || file->committed_) continue;
    std::error_code ec;
    std::optional<Backup> previous;
    try {
      const fs::file_status status = fs::status(file->target_, ec);
      if (!ec && fs::is_regular_file(status)) {
        fs::permissions(file->temporary(), status.permissions() & fs::perms::mask, ec);
        if (ec) throw writing_failed(file->path_, ec);
        previous = keep_previous(file->target_, file->path_);
      }
      ec.clear();
      fs::rename(file->temporary(), file->target_, ec);
      if (ec) {
        std::error_code ignored;
        if (previous && previous->moved)
          fs::rename(previous->path, file->target_, ignored);
        else if (previous)
          fs::remove(previous->path, ignored);
        throw writing_failed(file->path_, ec);
      }
    } catch (const std::runtime_error& e) {
      const std::string lost = take_back();
      throw std::runtime_error(e.what() + lost);
    }
    file->temporary_.release();
    placed.push_back({file, previous});
  }
  for (Placed& p : placed) {
    p.file->committed_ = true;
    std::error_code ec;
    if (p.previous) fs::remove(p.previous->path, ec);
  }
}

void replace_file(const std::string& path, const std::function<void(const fs::path& temporary)>& write) {
  OutputFile file(path);
  write(file.temporary());
  file.commit();
}

void write_bytes(const fs::path& file, const std::string& name, const std::string& bytes) {
#ifdef _WIN32
  std::FILE* out = _wfopen(file.c_str(), L"wb");
#else
  std::FILE* out = std::fopen(file.c_str(), "wb");
#endif
  if (!out) throw writing_failed(name, std::error_code(errno, std::generic_category()));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  const int error = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed)
    throw writing_failed(name, std::error_code(!written ? error : errno, std::generic_category()));
}

void check_output_name(const std::string& path) {
  const fs::path target = final_target(utf8_path(path));
  const std::string name = path_utf8(target.filename());
  if (name.size() > longest_name_in(target.parent_path()))
    throw writing_failed(path, std::make_error_code(std::errc::filename_too_long));
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec)))
    throw writing_failed(path, std::make_error_code(std::errc::is_a_directory));
}

bool is_temporary_name(const std::string& name) {
  const std::string prefix = TEMPORARY_PREFIX, suffix = TEMPORARY_SUFFIX;
  if (name.size() != prefix.size() + RANDOM_HEX_DIGITS + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + RANDOM_HEX_DIGITS; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& folder, const std::function<bool(const std::string&)>& also_stale) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path_utf8(path.filename());
    if (!is_temporary_name(name) && !(also_stale && also_stale(name))) continue;
    std::error_code file_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, file_ec))) continue;
    const auto written = fs::last_write_time(path, file_ec);
    if (file_ec || now - written < STALE_TEMPORARY_AGE) continue;  // perhaps just created, lock not yet taken
    if (remove_unless_locked(path)) ++removed;
  }
  return removed;
}

}  // namespace morvelin
