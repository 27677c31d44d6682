// The stand-in classifier of the fixtures, for tests of the "other" repair.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/classify/instrument_id.h"
#include "tests/test_support.h"

namespace morvelin::test {

// The stand-in classifier with a labels file of our own that names the
// stand-in's input-independent classes (137 and 0..3) as keyboards and no
// strings or guitars: every judgeable other stem is heard as leaked keys.
inline std::shared_ptr<const InstrumentClassifier> keys_classifier(const TempDir& dir) {
  nlohmann::json labels = read_json(shared_dir() + "/models/ast/ast_audioset_labels.json");
  labels["id2label"] = {{"137", "Electric piano"}, {"0", "Organ"}, {"1", "Electronic organ"},
                        {"2", "Hammond organ"}, {"3", "Harpsichord"}};
  const std::string path = dir.file("keys_labels.json");
  std::ofstream(path) << labels.dump();
  return std::make_shared<InstrumentClassifier>(fixture_path("ast/ast_stand_in.onnx"), path);
}

}  // namespace morvelin::test
