#include "core/base/paths.h"

#include <filesystem>
#include <system_error>

namespace morvelin {

namespace {

std::string find_root() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path().string();
  // <root>/bin/<program>
  return exe.parent_path().parent_path().string();
}

}  // namespace

std::string installation_root() {
  static const std::string root = find_root();
  return root;
}

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool a_slash = a.back() == '/';
  const bool b_slash = b.front() == '/';
  if (a_slash && b_slash) return a + b.substr(1);
  if (a_slash || b_slash) return a + b;
  return a + "/" + b;
}

std::string assets_dir() { return join_path(installation_root(), "assets"); }

std::string models_dir() { return join_path(assets_dir(), "models"); }

}  // namespace morvelin
