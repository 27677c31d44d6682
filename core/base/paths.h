// Where the program's files lie: the installation root and the asset paths
// formed from it. The root is found from the running executable's own
// location (bin/ sits directly under it), never from the working directory.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace morvelin {

// Directory that holds assets/ beside bin/ (the parent of the executable's
// directory). Computed once per process.
std::string installation_root();

// installation_root() + "/assets".
std::string assets_dir();

// installation_root() + "/assets/models".
std::string models_dir();

// Joins two path pieces with exactly one '/'.
std::string join_path(const std::string& a, const std::string& b);

}  // namespace morvelin
