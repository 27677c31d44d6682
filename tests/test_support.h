// Helpers for tests: the shared reference folder and its raw float fixtures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace morvelin::test {

// ../shared beside the repository (models/ and fixtures/), or where
// MORVELIN_SHARED_DIR pointed at configure time, or the environment variable
// MORVELIN_SHARED_DIR when set.
std::string shared_dir();
// Whether that folder is there. A clone without it still passes the tests:
// the ones that need it skip themselves (MORVELIN_NEEDS_SHARED).
bool have_shared();
std::string fixture_path(const std::string& relative);  // shared_dir()/fixtures/<relative>
std::string source_dir();                               // the repository root
// The tiny random-weight separation network of the fixtures (its file).
inline std::string tiny_model() { return fixture_path("demucs/htdemucs_tiny_random.th"); }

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

// A whole file's bytes ("" when it cannot be read).
std::string read_file(const std::string& path);

// Microseconds per quarter note of the last tempo event in a MIDI file (the
// song's tempo, after any lead-in), -1 when it has none.
long midi_tempo_us(const std::string& path);

// morvelin-cli beside the running test program in bin/ (the build tree is
// laid out like an installation); tests skip when it has not been built.
std::string cli_path();

struct CliResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};
// Runs morvelin-cli with `arguments` (already quoted for the shell), its
// output and errors captured in files of `dir`.
CliResult run_cli(const std::string& arguments, const TempDir& dir);

}  // namespace morvelin::test

// First statement of a test (or of a fixture's SetUp) that reads ../shared:
// without the folder the test is skipped with one line saying why.
#define MORVELIN_NEEDS_SHARED()                                                                   \
  do {                                                                                            \
    if (!::morvelin::test::have_shared())                                                         \
      GTEST_SKIP() << "reference data not found at " << ::morvelin::test::shared_dir()            \
                   << " (../shared beside the repository, or -DMORVELIN_SHARED_DIR=...)";          \
  } while (0)
