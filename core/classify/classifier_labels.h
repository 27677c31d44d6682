// The instrument classifier's labels file: the feature normalisation (mean,
// std), the model's frame count (max_length) and the class names by output
// index (id2label). Read once when a classifier is built; plain functions
// without state, any thread.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

namespace morvelin {

// Deepest nesting of arrays and objects the reader accepts. The real file
// nests two levels; the limit keeps a hostile file from exhausting the stack.
constexpr int MAX_LABELS_DEPTH = 64;
// Largest max_length accepted: 64 times the real model's 1024 frames, far
// below what a feature buffer (max_length x 128 floats per window) could not
// hold.
constexpr long long MAX_LABELS_FRAMES = 65536;

// Any fault of a labels file's content. what() is
// "labels file <path>: <what is wrong>".
class LabelsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClassifierLabels {
  double mean = 0.0;
  double std_dev = 1.0;
  std::size_t max_length = 0;
  // Output index of every class name; when a name occurs under several ids
  // the last one in the file wins.
  std::map<std::string, std::size_t> ids;
};

// Parses a labels file's text; `path` only names the file in messages.
// Requires mean and std (numbers, std > 0), max_length (a whole number from
// 1 to MAX_LABELS_FRAMES) and id2label (an object of decimal ids to texts);
// other keys are ignored. Throws LabelsFileError for anything else.
ClassifierLabels parse_labels(const std::string& text, const std::string& path);

// Reads and parses the file at `path` (UTF-8). A file that cannot be opened
// fails with std::system_error carrying the file system's reason and the
// path; its content with LabelsFileError.
ClassifierLabels read_labels_file(const std::string& path);

}  // namespace morvelin
