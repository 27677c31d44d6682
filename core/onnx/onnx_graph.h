// Reading an ONNX model file's graph without the runtime: its nodes (operator,
// tensor names, integer attributes) and its float32 weights. This is what a
// caller needs to run part of a network with its own kernels; the runtime
// still runs the rest, from a copy of the model cut down to the part it keeps
// (model_cut_at()).
//
// The file is read as ONNX's own ModelProto (libonnx's generated protobuf
// classes, the same definition the runtime reads), so a damaged or hostile
// file gives an OnnxError, never a read past the buffer; shapes and value
// counts of the weights are checked against each other.
// Thread-safety: pure functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morvelin {

struct OnnxNode {
  std::string op_type;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, std::vector<std::int64_t>> ints;  // INT and INTS attributes
  std::map<std::string, std::string> strings;            // STRING attributes

  // The INT or INTS attribute of that name, or `fallback` when absent.
  std::vector<std::int64_t> ints_or(const std::string& name, std::vector<std::int64_t> fallback) const;
};

struct OnnxWeight {
  std::vector<std::int64_t> dims;
  std::vector<float> values;  // row-major
};

struct OnnxGraph {
  std::vector<OnnxNode> nodes;             // in file order (topological in a valid model)
  std::map<std::string, OnnxWeight> weights;  // float32 initializers by name
  std::map<std::string, std::vector<std::int64_t>> int_weights;  // int64 initializers by name (flattened)
  std::vector<std::string> outputs;        // graph output names, in file order

  // The node that writes `tensor`, or nullptr (a graph input or a weight).
  const OnnxNode* producer(const std::string& tensor) const;
  // The same when it is an `op_type` node with at least one input, else nullptr.
  const OnnxNode* producer(const std::string& tensor, const char* op_type) const;
  // The nodes that read `tensor`, in file order.
  std::vector<const OnnxNode*> consumers(const std::string& tensor) const;
  // The float weight of that name, or nullptr.
  const OnnxWeight* weight(const std::string& name) const;
  // The int64 weight of that name, or nullptr.
  const std::vector<std::int64_t>* int_weight(const std::string& name) const;
};

// Decodes the graph of a serialized ModelProto. Throws OnnxError
// (INVALID_PROTOBUF) on malformed bytes.
OnnxGraph read_onnx_graph(const std::string& model_bytes);

// The model cut down to what computes `outputs`: those tensors become the
// graph's only (float32) outputs, nodes that do not lead to them are dropped,
// with the weights only they used. Everything else is copied as it stands.
// Throws OnnxError when the bytes are malformed or an output is produced by
// no node.
std::string model_cut_at(const std::string& model_bytes, const std::vector<std::string>& outputs);

}  // namespace morvelin
