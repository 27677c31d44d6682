#include <string>
#include <vector>

#include "core/onnx/onnx.h"

namespace morvelin::cli {

// Lines printed under the version: the ONNX Runtime library actually loaded
// and the C API version this program asks it for.
std::vector<std::string> version_details() {
  const std::string requested = std::to_string(onnx_api_version_requested());
  std::string served = "served";
  try {
    require_onnx_api(onnx_api_version_requested());
  } catch (const OnnxError& e) {
    served = std::string("NOT served: ") + e.what();
  }
  return {"ONNX Runtime " + onnx_runtime_version(),
          "ONNX Runtime C API version " + requested + " requested (" + served + ")"};
}

}  // namespace morvelin::cli
