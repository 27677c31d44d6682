/*
 * Holds what the batch commands share. A process-wide flag is set by a SIGINT/SIGTERM handler that
 * InterruptGuard installs on an alternate stack of its own and takes down again. Other helpers
 * turn command-line inputs into a sorted song list, check or create the output folder, and
 * validate --threads. file_identity fingerprints an input by its size and a hash of its head, so a
 * later run can match stems to the file they came from. The globals serve one guard at a time: the
 * flag can only become set while a guard is alive, and never goes back to false.
 */
#include "cli/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/audio/output_file.h"
#include "core/separation/models.h"
#include "core/separation/separation_job.h"

namespace morvelin::cli {

namespace fs = std::filesystem;

namespace {

// Written only by on_interrupt and never cleared, so every later interrupted() check in the run
// sees a stop request.
std::atomic<bool> g_interrupted{false};
// The dispositions in place before the guard, saved by sigaction and put back by the destructor.
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

// The handler runs on a stack of its own. The kernel otherwise writes the
// signal frame below the interrupted code's stack pointer, and oneDNN's
// matrix kernels run with theirs moved into a heap block: a Ctrl-C landing
// there overwrote the allocator's bookkeeping next to that block.
constexpr std::size_t HANDLER_STACK_BYTES = std::size_t{1} << 16;
// Memory of the alternate signal stack; it must outlive the sigaltstack registration, so it is
// global and freed only after the previous stack is back.
std::vector<char> g_handler_stack;
// The alternate stack that was active before the guard, as returned by sigaltstack, restored by
// the destructor.
stack_t g_previous_stack{};

// exchange returns the old value, so only the first signal writes the message; later ones find the
// flag already set and do nothing.
void on_interrupt(int) {
  // Only async-signal-safe work: a lock-free store and one write(2).
  if (!g_interrupted.exchange(true)) {
    static const char message[] = "\ninterrupted: stopping...\n";
    // sizeof counts the terminating NUL, hence the minus one; the write's result is not used.
    const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
  }
}

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  // At least SIGSTKSZ, so a platform whose minimum exceeds 64 KiB still gets a stack it accepts.
  g_handler_stack.assign(std::max<std::size_t>(HANDLER_STACK_BYTES, static_cast<std::size_t>(SIGSTKSZ)), 0);
  stack_t stack{};
  stack.ss_sp = g_handler_stack.data();
  stack.ss_size = g_handler_stack.size();
  // When the stack cannot be registered, the handler is still installed, only without SA_ONSTACK.
  const bool own_stack = sigaltstack(&stack, &g_previous_stack) == 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes in progress carry on
  if (own_stack) action.sa_flags |= SA_ONSTACK;
  // Both signals share one handler; the old dispositions are kept so the destructor restores
  // exactly what was there.
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
}

InterruptGuard::~InterruptGuard() {
  std::cout.flush();
  // The C stdio buffer is flushed as well as std::cout, since output may have gone through either.
  std::fflush(stdout);
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
  // The previous alternate stack (usually none) once no handler needs ours.
  if (!g_handler_stack.empty()) {
    // The previous stack is put back before the vector is freed, so the kernel is never left
    // pointing at released memory.
    sigaltstack(&g_previous_stack, nullptr);
    g_handler_stack.clear();
    g_handler_stack.shrink_to_fit();
  }
}

// Only a const reference leaves this file: callers can read the flag but never set or clear it.
const std::atomic<bool>& interrupt_flag() { return g_interrupted; }

bool is_audio_file_name(const fs::path& path) {
  static const char* const EXTENSIONS[] = {".wav", ".flac", ".mp3", ".aiff", ".aif", ".ogg"};
  const std::string ext = lower(path.extension().u8string());
  // Compares the lowercased last extension exactly, so "Song.WAV" matches while "song.wav.part"
  // and a name without an extension do not.
  return std::any_of(std::begin(EXTENSIONS), std::end(EXTENSIONS), [&](const char* e) { return ext == e; });
}

std::vector<fs::path> expand_song_inputs(const std::vector<std::string>& inputs) {
  std::vector<fs::path> songs;
  for (const std::string& input : inputs) {
    const fs::path path = fs::u8path(input);
    std::error_code ec;
    // With an error_code, is_directory returns false instead of throwing, so a missing or
    // unreadable path is passed on as a song and fails later on its own.
    if (!fs::is_directory(path, ec)) {
      songs.push_back(path);
      continue;
    }
    std::vector<fs::path> found;
    // A folder that cannot be opened gives an empty iteration and sets ec, which is checked once
    // the loop is done.
    for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
      const fs::path& p = entry.path();
      // rfind with position 0 only looks at the first character, so this is a starts-with-dot
      // test.
      if (p.filename().u8string().rfind('.', 0) == 0) continue;  // hidden, or a file being written
      std::error_code type_ec;
      // An entry whose type cannot be read counts as not a folder and is kept when its extension
      // matches.
      if (!entry.is_directory(type_ec) && is_audio_file_name(p)) found.push_back(p);
    }
    if (ec) throw std::invalid_argument("cannot list the folder " + input + ": " + ec.message());
    // Sorted so that each run sees a folder's songs in the same order, whatever order the listing
    // gave; folders keep the order they were named in.
    std::sort(found.begin(), found.end());
    songs.insert(songs.end(), found.begin(), found.end());
  }
  return songs;
}

bool prepare_output_dir(const fs::path& dir) {
  const std::string name = dir.u8string();
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  bool created = false;
  // A path that does not exist or cannot be queried goes to the create branch, where
  // create_directories reports any error.
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw std::invalid_argument("output folder " + name + " exists and is not a folder");
  } else {
    created = fs::create_directories(dir, ec);
    if (ec) throw std::invalid_argument("cannot create the output folder " + name + ": " + ec.message());
  }
  // Adding entries to a folder needs both write and search permission, so both are tested.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // errno is captured at once, before remove_if_empty can change it.
    const std::error_code why(errno, std::generic_category());
    // Only a folder this call made is removed, so a folder that already existed is left alone.
    if (created) remove_if_empty(dir);
    throw std::invalid_argument("cannot write into the output folder " + name + ": " + why.message());
  }
  return created;
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  // Each test short-circuits, so remove runs only on a folder found to be empty, and with an
  // error_code it never throws.
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

int parse_threads(bool given, const std::string& text) {
  const int cores = available_cores();
  if (!given) return 0;  // the engine's default, which adapts to the load
  // The accepted range scales with the machine, e.g. 8 available cores give 1 to 32.
  const int most = 4 * cores;
  const std::string range = "--threads takes 1 to " + std::to_string(most) + " (4 x the " + std::to_string(cores) +
                            " cores available), got '" + text + "'";
  long n = 0;
  try {
    std::size_t used = 0;
    // stol's own failures (no digits, out of long range) and leftover text such as "4x" all end in
    // the same range message through the catch.
    n = std::stol(text, &used);
    if (used != text.size()) throw std::invalid_argument(range);
  } catch (const std::exception&) {
    throw std::invalid_argument(range);
  }
  if (n < 1 || n > most) throw std::invalid_argument(range);
  // n lies within 1..most here, so it fits an int.
  return static_cast<int>(n);
}

// stem() drops only the last extension: "a.b.wav" gives "a.b".
std::string song_name_of(const fs::path& input) { return input.stem().u8string(); }

std::string file_identity(const fs::path& file) {
  constexpr std::size_t HEAD_BYTES = std::size_t{1} << 20;
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  // The size is taken separately, so two files with the same first MiB but different lengths still
  // differ.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!in || ec) throw std::runtime_error("cannot read " + file.u8string());
  std::vector<char> head(HEAD_BYTES);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // gcount is what was actually read, so a file shorter than 1 MiB hashes only its own bytes, not
  // the zero padding.
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (const char c : head) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  // Zero-padded to exactly 16 hex digits; the 17th char holds the terminating NUL.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // E.g. a 5000000-byte file gives "5000000:" followed by its 16 hex digits.
  return std::to_string(size) + ":" + hex;
}

namespace {

// ".<song>_<stem>.f32-<digits>": the held stems of versions before the
// temporary files were locked.
bool is_old_float_file(const std::string& name) {
  // rfind takes the last ".f32-", so only what follows it must be digits.
  const std::size_t mark = name.rfind(".f32-");
  // Rejects names without a leading dot, without the mark, or ending right after ".f32-" with no
  // digits.
  if (name.empty() || name[0] != '.' || mark == std::string::npos || mark + 5 == name.size()) return false;
  for (std::size_t i = mark + 5; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  // Only these three stem suffixes, directly before the mark, qualify: ".song_piano.f32-12" has
  // its mark at 11, and the 6 chars from 5 are "_piano".
  for (const char* stem : {"_other", "_piano", "_guitar"}) {
    const std::size_t n = std::char_traits<char>::length(stem);
    // mark >= n keeps mark - n from wrapping around below zero.
    if (mark >= n && name.compare(mark - n, n, stem) == 0) return true;
  }
  return false;
}

}  // namespace

// The matcher is handed to the shared temporary-file sweep, which applies it to the folder's
// entries.
void remove_stale_files(const fs::path& folder) { remove_stale_temporaries(folder, is_old_float_file); }

}  // namespace morvelin::cli
