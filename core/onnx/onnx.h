// Running ONNX models on the CPU with ONNX Runtime: a session over one model
// file, the names and shapes of its inputs and outputs, and runs over float32
// tensors that the caller owns. Every failure of the runtime surfaces as an
// OnnxError carrying the runtime's own message.
//
// Thread-safety: construct, move and destroy a session on one thread at a
// time. Once built, a session is immutable on our side and the runtime lets
// several runs proceed at once, so the const members (run, run_into, the
// accessors) may be called from any number of threads concurrently.
// onnx_runtime_version() and require_onnx_api() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvelin {

// The runtime's error categories (OrtErrorCode), plus ours: the checks this
// wrapper makes before calling the runtime report INVALID_ARGUMENT.
enum class OnnxErrorCode : int {
  FAIL = 1,
  INVALID_ARGUMENT = 2,
  NO_SUCHFILE = 3,
  NO_MODEL = 4,
  ENGINE_ERROR = 5,
  RUNTIME_EXCEPTION = 6,
  INVALID_PROTOBUF = 7,
  MODEL_LOADED = 8,
  NOT_IMPLEMENTED = 9,
  INVALID_GRAPH = 10,
  EP_FAIL = 11,
};

// what() is the runtime's message unchanged (or ours for our own checks).
class OnnxError : public std::runtime_error {
 public:
  explicit OnnxError(const std::string& message, OnnxErrorCode code = OnnxErrorCode::FAIL)
      : std::runtime_error(message), code_(code) {}
  OnnxErrorCode code() const noexcept { return code_; }

 private:
  OnnxErrorCode code_;
};

// The C API version we ask the runtime for (API version N ships with
// ONNX Runtime 1.N).
std::uint32_t onnx_api_version_requested();

// The loaded runtime's release, e.g. "1.20.1".
std::string onnx_runtime_version();

// Throws OnnxError when the loaded runtime does not serve C API `version`
// (it is older than that). Used with onnx_api_version_requested() before
// anything else touches the runtime.
void require_onnx_api(std::uint32_t version);

struct OnnxSessionOptions {
  int intra_op_threads = 0;  // threads inside one operator; 0: the runtime's default
  int inter_op_threads = 0;  // threads running operators side by side; 0: the runtime's default
};

// One input or output as the model declares it.
struct OnnxTensorInfo {
  std::string name;
  bool is_float = false;             // element type float32 (the only kind we feed or read)
  std::string element_type;          // "float32", "int64", ... for messages
  std::vector<std::int64_t> shape;   // -1 where the model leaves the size open
};

// A float32 input the caller owns: `size` values, row-major, in `shape`.
// The runtime reads it in place; it must stay alive for the call.
struct OnnxInput {
  std::string name;
  const float* data = nullptr;
  std::size_t size = 0;
  std::vector<std::int64_t> shape;
};

// A caller-owned buffer the runtime writes an output into, in place.
struct OnnxOutputBuffer {
  std::string name;
  float* data = nullptr;
  std::size_t size = 0;
  std::vector<std::int64_t> shape;
};

// An output copied out of the runtime.
struct OnnxOutput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// Text of a shape for messages: "[1, 1024, 128]" ("?" for an open size).
std::string shape_text(const std::vector<std::int64_t>& shape);

class OnnxSession {
 public:
  // Opens the model on the CPU execution provider only. Throws OnnxError
  // with the runtime's message for a missing or unreadable file.
  explicit OnnxSession(const std::string& model_path, const OnnxSessionOptions& options = {});
  // Opens a model held in memory (a serialized ModelProto); `label` stands
  // for it in model_path() and messages.
  static OnnxSession from_bytes(const std::string& model_bytes, const std::string& label,
                                const OnnxSessionOptions& options = {});
  ~OnnxSession();
  OnnxSession(OnnxSession&& other) noexcept;
  OnnxSession& operator=(OnnxSession&& other) noexcept;
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::string& model_path() const;
  const std::vector<OnnxTensorInfo>& inputs() const;
  const std::vector<OnnxTensorInfo>& outputs() const;
  // The declared input/output of that name; throws OnnxError if none.
  const OnnxTensorInfo& input(const std::string& name) const;
  const OnnxTensorInfo& output(const std::string& name) const;

  // Runs the model and returns the outputs asked for, in the order asked.
  // Names, element types and every size the model fixes are checked first,
  // so a wrong name or shape is an OnnxError naming it, not a crash.
  std::vector<OnnxOutput> run(const std::vector<OnnxInput>& inputs,
                              const std::vector<std::string>& output_names) const;

  // The common case: one float input, several outputs.
  std::vector<OnnxOutput> run(const std::string& input_name, const float* data, std::size_t size,
                              const std::vector<std::int64_t>& shape,
                              const std::vector<std::string>& output_names) const;

  // Runs with the outputs written straight into the caller's buffers; each
  // buffer's shape must be the exact shape the model produces for it.
  void run_into(const std::vector<OnnxInput>& inputs, const std::vector<OnnxOutputBuffer>& outputs) const;

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvelin
