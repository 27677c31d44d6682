// The replay half shared by the fuzz targets: each argument is a file, or a
// folder whose files (recursively, in name order) are each one input, as a
// libFuzzer corpus is laid out. Every input goes to LLVMFuzzerTestOneInput.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace morvelin::fuzz {

// Replays every input named by argv[first..argc); returns the exit status
// (2 when a named path does not exist or is empty of inputs).
inline int replay_inputs(int argc, char** argv, int first) {
  namespace fs = std::filesystem;
  int status = 0;
  for (int i = first; i < argc; ++i) {
    const fs::path arg = fs::u8path(argv[i]);
    std::vector<fs::path> inputs;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg, ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      std::sort(inputs.begin(), inputs.end());
      if (inputs.empty()) {
        std::cerr << argv[i] << ": no inputs in this folder\n";
        status = 2;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::cerr << argv[i] << ": no such file or folder\n";
      status = 2;
    }
    for (const fs::path& input : inputs) {
      std::ifstream in(input, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      std::cout << "replayed " << input.u8string() << " (" << bytes.size() << " bytes)\n";
    }
  }
  return status;
}

}  // namespace morvelin::fuzz
