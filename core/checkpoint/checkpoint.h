// Reads the separation network's `.th` weights files: a PyTorch zip archive
// holding a pickled dict {klass, args, kwargs, state, ...} as demucs saves it.
// Only plain values and float tensors come out; the few globals such files
// name are accepted as opaque names from a fixed list, anything else is
// refused, and nothing in the file is ever executed. Every size, offset and
// count is checked, so a damaged or foreign file gives a CheckpointError that
// names the path instead of a crash or a giant allocation.
// Thread-safety: load_checkpoint may be called from any thread; each call is
// independent. A loaded Checkpoint is a plain value.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvelin {

// A tensor as contiguous row-major float32, whatever its stored precision.
struct CheckpointTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

struct Checkpoint {
  std::string klass;      // the model class as "module.Name", e.g. "demucs.htdemucs.HTDemucs"
  nlohmann::json args;    // positional arguments (an array)
  nlohmann::json kwargs;  // keyword arguments (an object) as plain values; a
                          // fractions.Fraction becomes {"numerator": n, "denominator": d}
  std::vector<std::pair<std::string, CheckpointTensor>> state;  // in stored order

  const CheckpointTensor* find(const std::string& name) const;  // nullptr when absent
};

class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the whole checkpoint. `training_args`, `metrics` and any other
// top-level entries are skipped. Throws CheckpointError.
Checkpoint load_checkpoint(const std::string& path);

}  // namespace morvelin
