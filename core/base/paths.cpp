/*
 * Finds the installation root as the grandparent of the running executable's file, keeps it for
 * the process, and builds the assets and models directories from it with join_path. On Linux the
 * executable's path is read from the /proc/self/exe link, on Windows from the module file name.
 * Path texts convert to and from file-system paths as UTF-8.
 */
#include "core/base/paths.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvelin {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& text) { return fs::u8path(text); }

std::string path_utf8(const fs::path& path) { return path.u8string(); }

std::string paths_internal::root_from_executable_link(const std::string& exe_link) {
  std::error_code ec;
  // With an error code, read_symlink reports failure instead of throwing, so the message can name
  // the link and the system's reason.
  const fs::path exe = fs::read_symlink(utf8_path(exe_link), ec);
  if (ec || exe.empty())
    throw InstallationRootError("cannot find the installation folder: " + exe_link + ": " +
                                (ec ? ec.message() : std::string("empty link")));
  // <root>/bin/<program>
  return path_utf8(exe.parent_path().parent_path());
}

namespace {

std::string find_root() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW fills the whole buffer when the name is cut short, so n < size means the
    // full name fit; otherwise the buffer doubles (260, 520, ...) and the call repeats.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      throw InstallationRootError("cannot find the installation folder: " +
                                  std::system_category().message(static_cast<int>(GetLastError())));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return path_utf8(fs::path(buffer).parent_path().parent_path());
#else
  return paths_internal::root_from_executable_link("/proc/self/exe");
#endif
}

}  // namespace

std::string installation_root() {
  // A failure is not cached: the static is initialised by the first call
  // that succeeds.
  static const std::string root = find_root();
  return root;
}

std::string join_path(const std::string& a, const std::string& b) {
  // An empty piece returns the other unchanged.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool a_slash = a.back() == '/';
  const bool b_slash = b.front() == '/';
  // Only one slash is dropped: ("a/", "/b") gives "a/b", ("a", "b") gives "a/b", but ("a//", "/b")
  // gives "a//b".
  if (a_slash && b_slash) return a + b.substr(1);
  if (a_slash || b_slash) return a + b;
  return a + "/" + b;
}

std::string assets_dir() { return join_path(installation_root(), "assets"); }

std::string models_dir() { return join_path(assets_dir(), "models"); }

}  // namespace morvelin
