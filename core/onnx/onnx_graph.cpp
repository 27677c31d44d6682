/*
 * Decodes a serialized ONNX ModelProto into plain OnnxGraph values, and rewrites a model down to
 * the nodes that feed chosen outputs. parse_model rejects damaged bytes or a missing graph;
 * graph_of then copies nodes through node_of and initializers through add_weight, which checks
 * shapes with value_count and raw bytes with raw_values. The OnnxGraph lookups scan nodes linearly
 * or search the weight maps. model_cut_at builds an OnnxGraph from the same GraphProto it later
 * rewrites, and matches kept node pointers back to file positions, which relies on graph.nodes
 * holding one entry per proto node in the same order.
 */
#include "core/onnx/onnx_graph.h"

#include <climits>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <onnx/onnx_pb.h>

#include "core/onnx/onnx.h"

namespace morvelin {

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw OnnxError("Malformed ONNX model: " + what, OnnxErrorCode::INVALID_PROTOBUF);
}

// The file's ModelProto, read the way the runtime reads it (protobuf
// refuses damaged bytes and bounds nesting), with a graph.
onnx::ModelProto parse_model(const std::string& model_bytes) {
  onnx::ModelProto model;
  // ParseFromArray takes an int length, so larger inputs are rejected before the cast could
  // truncate the size.
  if (model_bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !model.ParseFromArray(model_bytes.data(), static_cast<int>(model_bytes.size())))
    malformed("the protocol buffer is damaged");
  if (!model.has_graph()) malformed("no graph");
  return model;
}

OnnxNode node_of(const onnx::NodeProto& proto) {
  OnnxNode node;
  node.op_type = proto.op_type();
  node.name = proto.name();
  node.inputs.assign(proto.input().begin(), proto.input().end());
  node.outputs.assign(proto.output().begin(), proto.output().end());
  for (const onnx::AttributeProto& a : proto.attribute()) {
    // An unnamed attribute has no key to be stored under, so it is dropped.
    if (a.name().empty()) continue;
    // When both a single int and an int list are set, they are concatenated with the single value
    // first: i=3 and ints=[4,5] give [3,4,5]. A repeated name appends to the same list, while a
    // repeated string attribute replaces the earlier one. Attributes of other kinds are not
    // copied.
    if (a.has_i() || a.ints_size() > 0) {
      std::vector<std::int64_t>& ints = node.ints[a.name()];
      if (a.has_i()) ints.push_back(a.i());
      ints.insert(ints.end(), a.ints().begin(), a.ints().end());
    }
    if (a.has_s()) node.strings[a.name()] = a.s();
  }
  return node;
}

// Checks a shape and gives its number of values.
std::uint64_t value_count(const std::vector<std::int64_t>& dims, const std::string& name) {
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    // The product is kept at or below 2^32-1 by checking before each multiply: dims [70000, 70000]
    // fail at the second, since 70000 exceeds 4294967295/70000 = 61356. A zero dimension skips the
    // check and makes the count 0; empty dims (a scalar) give 1.
    if (d < 0 || (d > 0 && count > std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint64_t>(d)))
      malformed("tensor '" + name + "' has an impossible shape");
    count *= static_cast<std::uint64_t>(d);
  }
  return count;
}

// Raw tensor data (little-endian, like the file) as `count` values of T. A
// tensor with a zero in its shape has nothing to copy.
template <typename T>
std::vector<T> raw_values(const std::string& raw, std::uint64_t count, const std::string& name) {
  // count is at most 2^32-1, so count * sizeof(T) cannot overflow 64 bits.
  if (raw.size() != count * sizeof(T)) malformed("tensor '" + name + "' holds the wrong number of values");
  std::vector<T> values(static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(values.data(), raw.data(), raw.size());
  return values;
}

// A float32 or int64 initializer held in the file itself (others, and data
// kept in an external file, are passed over).
void add_weight(const onnx::TensorProto& t, OnnxGraph& graph) {
  // Such a tensor is absent from both maps, so weight() and int_weight() return nullptr for it.
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return;
  const bool is_float = t.data_type() == onnx::TensorProto::FLOAT;
  if (!is_float && t.data_type() != onnx::TensorProto::INT64) return;
  const std::string& name = t.name();
  std::vector<std::int64_t> dims(t.dims().begin(), t.dims().end());
  const std::uint64_t count = value_count(dims, name);
  if (is_float) {
    std::vector<float> values = t.has_raw_data() ? raw_values<float>(t.raw_data(), count, name)
                                                 : std::vector<float>(t.float_data().begin(), t.float_data().end());
    // The raw path already checked its size; this catches typed float_data of the wrong length.
    if (values.size() != count) malformed("tensor '" + name + "' holds the wrong number of values");
    // An initializer name that appears twice keeps the later tensor.
    graph.weights[name] = OnnxWeight{std::move(dims), std::move(values)};
  } else {
    std::vector<std::int64_t> values = t.has_raw_data()
                                           ? raw_values<std::int64_t>(t.raw_data(), count, name)
                                           : std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end());
    if (values.size() != count) malformed("tensor '" + name + "' holds the wrong number of values");
    // Only the flattened values are kept; the shape is checked but dropped.
    graph.int_weights[name] = std::move(values);
  }
}

OnnxGraph graph_of(const onnx::GraphProto& proto) {
  OnnxGraph graph;
  for (const onnx::NodeProto& n : proto.node()) graph.nodes.push_back(node_of(n));
  for (const onnx::TensorProto& t : proto.initializer()) add_weight(t, graph);
  for (const onnx::ValueInfoProto& v : proto.output()) graph.outputs.push_back(v.name());
  return graph;
}

}  // namespace

// The first node in file order that lists the tensor among its outputs wins.
const OnnxNode* OnnxGraph::producer(const std::string& tensor) const {
  for (const OnnxNode& n : nodes)
    for (const std::string& out : n.outputs)
      if (out == tensor) return &n;
  return nullptr;
}

const OnnxNode* OnnxGraph::producer(const std::string& tensor, const char* op_type) const {
  const OnnxNode* n = producer(tensor);
  // Requiring an input lets callers read inputs[0] from the result without checking it.
  return n && n->op_type == op_type && !n->inputs.empty() ? n : nullptr;
}

std::vector<std::int64_t> OnnxNode::ints_or(const std::string& name, std::vector<std::int64_t> fallback) const {
  const auto it = ints.find(name);
  return it == ints.end() ? fallback : it->second;
}

std::vector<const OnnxNode*> OnnxGraph::consumers(const std::string& tensor) const {
  std::vector<const OnnxNode*> found;
  for (const OnnxNode& n : nodes)
    for (const std::string& in : n.inputs)
      if (in == tensor) {
        found.push_back(&n);
        // The break means a node that reads the tensor more than once is listed only once.
        break;
      }
  return found;
}

const OnnxWeight* OnnxGraph::weight(const std::string& name) const {
  const auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

const std::vector<std::int64_t>* OnnxGraph::int_weight(const std::string& name) const {
  const auto it = int_weights.find(name);
  return it == int_weights.end() ? nullptr : &it->second;
}

// graph_of copies every string and value out, so nothing refers to the temporary ModelProto once
// it is gone.
OnnxGraph read_onnx_graph(const std::string& model_bytes) { return graph_of(parse_model(model_bytes).graph()); }

std::string model_cut_at(const std::string& model_bytes, const std::vector<std::string>& outputs) {
  onnx::ModelProto model = parse_model(model_bytes);
  const OnnxGraph graph = graph_of(model.graph());

  // Every tensor the outputs depend on, walking back from them. (Nodes with
  // sub-graphs reading outer tensors do not occur in the models we cut.)
  std::set<std::string> needed;
  std::set<const OnnxNode*> kept;
  std::vector<std::string> pending;
  for (const std::string& out : outputs) {
    // Every output is checked before the walk starts, so a graph input or initializer named as an
    // output throws INVALID_ARGUMENT and nothing is cut.
    if (!graph.producer(out)) throw OnnxError("No node computes '" + out + "'", OnnxErrorCode::INVALID_ARGUMENT);
    pending.push_back(out);
  }
  // Depth-first walk over an explicit stack. needed stops a tensor from being visited twice, and
  // kept stops a node with several needed outputs from pushing its inputs again. Tensors with no
  // producer end the walk but still enter needed, so their initializers and input entries survive.
  while (!pending.empty()) {
    const std::string tensor = std::move(pending.back());
    pending.pop_back();
    if (!needed.insert(tensor).second) continue;
    // Empty input names mark omitted optional inputs and are not followed.
    if (const OnnxNode* node = graph.producer(tensor); node && kept.insert(node).second)
      for (const std::string& in : node->inputs)
        if (!in.empty()) pending.push_back(in);
  }

  // The graph again, in file order, without what is not needed; everything
  // else (its name, opset, metadata) as it stands.
  const onnx::GraphProto all = model.graph();
  // The clears below empty the same GraphProto, which is why all was taken as a full copy above.
  onnx::GraphProto& g = *model.mutable_graph();
  g.clear_node();
  g.clear_initializer();
  g.clear_input();
  g.clear_value_info();
  g.clear_output();
  for (int i = 0; i < all.node_size(); ++i)
    if (kept.count(&graph.nodes[static_cast<std::size_t>(i)])) *g.add_node() = all.node(i);
  for (const onnx::TensorProto& t : all.initializer())
    if (needed.count(t.name())) *g.add_initializer() = t;
  for (const onnx::ValueInfoProto& v : all.input())
    if (needed.count(v.name())) *g.add_input() = v;
  for (const onnx::ValueInfoProto& v : all.value_info())
    if (needed.count(v.name())) *g.add_value_info() = v;
  // The new outputs are float tensors; their shapes are left open, the
  // runtime infers them.
  for (const std::string& out : outputs) {
    // Outputs follow the caller's order; a name listed twice is added twice.
    onnx::ValueInfoProto& v = *g.add_output();
    v.set_name(out);
    v.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  std::string cut;
  // A serialization failure is reported as FAIL, not as a malformed model.
  if (!model.SerializeToString(&cut)) throw OnnxError("Cannot write the cut model", OnnxErrorCode::FAIL);
  return cut;
}

}  // namespace morvelin
