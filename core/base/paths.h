// Where the program's files lie: the installation root and the asset paths
// formed from it, and the one conversion between the program's path texts
// (UTF-8 everywhere) and file-system paths. The root is found from the
// running executable's own location (bin/ sits directly under it), never
// from the working directory.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace morvelin {

// A path text of the program (UTF-8) as a file-system path, and back. Every
// path the engine opens, creates or names goes through these two, so that a
// non-ASCII name means the same file on every system.
std::filesystem::path utf8_path(const std::string& text);
std::string path_utf8(const std::filesystem::path& path);

// The executable's own location cannot be read: no asset can be found.
class InstallationRootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Directory that holds assets/ beside bin/ (the parent of the executable's
// directory). Computed once per process; throws InstallationRootError when
// the executable's location cannot be read (each call tries again).
std::string installation_root();

// installation_root() + "/assets".
std::string assets_dir();

// installation_root() + "/assets/models".
std::string models_dir();

// Joins two path pieces with exactly one '/'.
std::string join_path(const std::string& a, const std::string& b);

namespace paths_internal {
// The installation root for an executable named by the symbolic link
// `exe_link` (/proc/self/exe in the program): <root>/bin/<program>.
// Throws InstallationRootError naming the link and the system's reason.
std::string root_from_executable_link(const std::string& exe_link);
}  // namespace paths_internal

}  // namespace morvelin
