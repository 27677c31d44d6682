// Helpers for tests: the shared reference folder and its raw float fixtures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvelin::test {

// ../shared beside the repository (models/ and fixtures/).
std::string shared_dir();
std::string fixture_path(const std::string& relative);  // shared_dir()/fixtures/<relative>
std::string source_dir();                               // the repository root

// Raw little-endian float32 file, as the fixtures store arrays.
std::vector<float> read_f32(const std::string& path);
nlohmann::json read_json(const std::string& path);

// A fresh, empty temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Largest absolute difference; sizes must match (checked by the caller).
double max_abs_diff(const float* a, const float* b, std::size_t n);

}  // namespace morvelin::test
