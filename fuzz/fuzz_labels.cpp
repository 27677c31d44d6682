// Fuzz target for the classifier's labels reader: any byte string, parsed as
// a labels file, must give either labels or a LabelsFileError. Anything else
// (a crash, a stack overflow, a sanitizer report, another exception, a giant
// allocation) is a bug.
//
// With clang and -DMORVELIN_FUZZ=ON this builds as a libFuzzer program with
// address and undefined-behaviour sanitizers:
//   fuzz_labels -rss_limit_mb=2048 fuzz/corpus/labels/
// With any compiler the same file builds the replay driver:
//   fuzz_labels_replay FILE_OR_FOLDER...
#include <cstdint>
#include <string>

#include "core/classify/classifier_labels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const morvelin::ClassifierLabels labels =
        morvelin::parse_labels(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json");
    // What the classifier relies on.
    if (labels.max_length < 1 || labels.max_length > static_cast<std::size_t>(morvelin::MAX_LABELS_FRAMES) ||
        !(labels.std_dev > 0.0))
      __builtin_trap();
  } catch (const morvelin::LabelsFileError&) {
  }
  return 0;
}

#ifndef MORVELIN_LIBFUZZER
#include <iostream>

#include "fuzz/replay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE_OR_FOLDER...\n";
    return 2;
  }
  return morvelin::fuzz::replay_inputs(argc, argv, 1);
}
#endif
