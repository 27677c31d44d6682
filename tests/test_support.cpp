/*
 * Helpers shared by the test programs. They find the shared fixtures and the source tree, read raw
 * float and JSON fixtures, provide a temporary directory that is removed on destruction, and
 * compare float buffers. They also read the tempo from a MIDI file and run the command-line
 * program with its stdout and stderr captured in files inside a TempDir.
 */
#include "tests/test_support.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>

namespace morvelin::test {

// The configured folder, unless the environment names another one (handy to
// see which tests skip without it: MORVELIN_SHARED_DIR=/nonexistent ctest ...).
std::string shared_dir() {
  const char* from_environment = std::getenv("MORVELIN_SHARED_DIR");
  // An empty variable counts as unset and falls back to the compile-time folder.
  return from_environment && *from_environment ? from_environment : MORVELIN_SHARED_DIR;
}
std::string source_dir() { return MORVELIN_SOURCE_DIR; }

bool have_shared() {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  return std::filesystem::is_directory(std::filesystem::path(shared_dir()) / "fixtures", ec);
}

std::string fixture_path(const std::string& relative) {
  return shared_dir() + "/fixtures/" + relative;
}

std::vector<float> read_f32(const std::string& path) {
  // Opening at the end makes tellg the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  const auto size = static_cast<std::size_t>(in.tellg());
  // Trailing bytes short of a whole float are dropped, for example 10 bytes give 2 floats. Values
  // are read in host byte order.
  std::vector<float> data(size / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
  return data;
}

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  return nlohmann::json::parse(in);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvelin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the pattern then holds the created directory's path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

double max_abs_diff(const float* a, const float* b, std::size_t n) {
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
  return worst;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

long midi_tempo_us(const std::string& path) {
  const std::string bytes = read_file(path);
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  long us = -1;
  // Scans for the Standard MIDI File set-tempo meta event (FF 51 03). The last match wins, and -1
  // means none was found. The three bytes that follow are big-endian microseconds per quarter
  // note, for example 07 A1 20 gives 500000.
  for (std::size_t i = 0; i + 5 < bytes.size(); ++i)
    if (at(i) == 0xFF && at(i + 1) == 0x51 && at(i + 2) == 0x03)
      us = (long(at(i + 3)) << 16) | (long(at(i + 4)) << 8) | long(at(i + 5));
  return us;
}

std::string cli_path() {
  // Expects the CLI binary to sit next to the running test binary, located through Linux's
  // /proc/self/exe.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morvelin-cli").string();
}

CliResult run_cli(const std::string& arguments, const TempDir& dir) {
  const std::string out = dir.file("cli.out"), err = dir.file("cli.err");
  // Both output paths are single-quoted in the shell command, and the arguments are passed through
  // unquoted.
  const int raw = std::system((cli_path() + " " + arguments + " > '" + out + "' 2> '" + err + "'").c_str());
  // Gives the exit status when the program exited normally, and -1 otherwise, for example when it
  // was killed by a signal.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

}  // namespace morvelin::test
