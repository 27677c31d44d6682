/*
 * Turns a labels file's JSON text into ClassifierLabels. read_labels_file loads the whole file as
 * bytes and passes it to parse_labels, which parses under a depth guard and then pulls mean, std,
 * max_length and id2label through member and number, checking each value's range. fault gives
 * every content problem the path prefix; problems opening or reading the file stay
 * std::system_error.
 */
#include "core/classify/classifier_labels.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/paths.h"

namespace morvelin {

namespace {

using Json = nlohmann::ordered_json;  // the file's own key order matters for id2label

LabelsFileError fault(const std::string& path, const std::string& what) {
  return LabelsFileError("labels file " + path + ": " + what);
}

// The JSON reader's text without its "[json.exception.parse_error.101] " tag.
std::string reader_text(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Only a message that starts with the library's "[json.exception." tag is cut, up to and
  // including the first "] "; any other text is returned whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    const std::size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

const Json& member(const Json& json, const char* key, const std::string& path) {
  const auto it = json.find(key);
  if (it == json.end()) throw fault(path, std::string("key '") + key + "' not found");
  return *it;
}

double number(const Json& json, const char* key, const std::string& path) {
  const Json& value = member(json, key, path);
  if (!value.is_number()) throw fault(path, std::string("'") + key + "' must be a number");
  return value.get<double>();
}

}  // namespace

ClassifierLabels parse_labels(const std::string& text, const std::string& path) {
  Json json;
  try {
    // Deep nesting stops at the limit instead of at the end of the stack.
    json = Json::parse(text, [&](int depth, Json::parse_event_t, Json&) {
      if (depth > MAX_LABELS_DEPTH)
        throw fault(path, "nested deeper than " + std::to_string(MAX_LABELS_DEPTH) + " levels");
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    throw fault(path, reader_text(e));
  }
  if (!json.is_object()) throw fault(path, "not a JSON object");

  ClassifierLabels labels;
  labels.mean = number(json, "mean", path);
  labels.std_dev = number(json, "std", path);
  if (!std::isfinite(labels.mean)) throw fault(path, "'mean' must be finite");
  // The negated comparison rejects NaN as well as zero and negative values.
  if (!(labels.std_dev > 0.0) || !std::isfinite(labels.std_dev)) throw fault(path, "'std' must be positive");

  const double max_length = number(json, "max_length", path);
  // The negated range test also rejects NaN, and the floor test rejects fractions such as 2.5, so
  // the cast below is exact.
  if (!(max_length >= 1.0 && max_length <= static_cast<double>(MAX_LABELS_FRAMES)) ||
      max_length != std::floor(max_length))
    throw fault(path, "'max_length' must be a whole number from 1 to " + std::to_string(MAX_LABELS_FRAMES));
  labels.max_length = static_cast<std::size_t>(max_length);

  const Json& id2label = member(json, "id2label", path);
  if (!id2label.is_object()) throw fault(path, "'id2label' must be an object");
  for (const auto& [key, value] : id2label.items()) {
    std::size_t id = 0;
    // At most nine characters keeps id below 10^9, so the sum cannot overflow. Non-digits still
    // enter the sum, but the key is refused afterwards. "007" is accepted as id 7.
    bool digits = !key.empty() && key.size() < 10;
    for (char c : key) {
      if (c < '0' || c > '9') digits = false;
      id = id * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!digits) throw fault(path, "id2label key '" + key + "' is not a decimal id");
    if (!value.is_string()) throw fault(path, "id2label '" + key + "' must be a text");
    // ordered_json iterates in file order, so a name repeated later overwrites the id stored for
    // it earlier.
    labels.ids[value.get<std::string>()] = id;
  }
  return labels;
}

ClassifierLabels read_labels_file(const std::string& path) {
  const std::filesystem::path file = utf8_path(path);
  std::error_code ec;
  // The error_code overload does not throw. A directory gets EISDIR here instead of whatever the
  // stream would report.
  if (std::filesystem::is_directory(file, ec)) throw std::system_error(EISDIR, std::generic_category(), path);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eof and fail, which is normal here; only bad() marks a failed read.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
  return parse_labels(text, path);
}

}  // namespace morvelin
