#include "core/onnx/onnx_graph.h"

#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "core/onnx/onnx.h"

namespace morvelin {

namespace {

// Field numbers of onnx.proto that we read or rewrite.
namespace model_field {
constexpr std::uint32_t GRAPH = 7;
}
namespace graph_field {
constexpr std::uint32_t NODE = 1, INITIALIZER = 5, INPUT = 11, OUTPUT = 12, VALUE_INFO = 13;
}
namespace node_field {
constexpr std::uint32_t INPUT = 1, OUTPUT = 2, NAME = 3, OP_TYPE = 4, ATTRIBUTE = 5;
}
namespace attribute_field {
constexpr std::uint32_t NAME = 1, I = 3, S = 4, INTS = 8;
}
namespace tensor_field {
constexpr std::uint32_t DIMS = 1, DATA_TYPE = 2, FLOAT_DATA = 4, INT64_DATA = 7, NAME = 8, RAW_DATA = 9,
                        DATA_LOCATION = 14;
}
constexpr std::uint64_t TENSOR_FLOAT = 1;  // TensorProto.DataType.FLOAT
constexpr std::uint64_t TENSOR_INT64 = 7;
constexpr std::uint64_t LOCATION_EXTERNAL = 1;

enum Wire : int { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

[[noreturn]] void malformed(const std::string& what) {
  throw OnnxError("Malformed ONNX model: " + what, OnnxErrorCode::INVALID_PROTOBUF);
}

// One field of a message: its number, wire type, and either its integer
// value or the bytes it spans. `record` is the whole field, key included, as
// it stands in the message (for copying it unchanged).
struct Field {
  std::uint32_t number = 0;
  int wire = 0;
  std::uint64_t value = 0;
  const char* data = nullptr;
  std::size_t size = 0;
  const char* record = nullptr;
  std::size_t record_size = 0;

  std::string text() const { return std::string(data, size); }
};

class Reader {
 public:
  Reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}

  bool next(Field& f) {
    if (p_ == end_) return false;
    f.record = p_;
    const std::uint64_t key = varint();
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    if (f.number == 0 || key >> 32) malformed("bad field key");
    switch (f.wire) {
      case VARINT:
        f.value = varint();
        break;
      case FIXED64:
        f.data = take(8);
        f.size = 8;
        break;
      case FIXED32:
        f.data = take(4);
        f.size = 4;
        break;
      case LENGTH: {
        const std::uint64_t n = varint();
        if (n > static_cast<std::uint64_t>(end_ - p_)) malformed("field longer than its message");
        f.size = static_cast<std::size_t>(n);
        f.data = take(f.size);
        break;
      }
      default:
        malformed("unsupported wire type");
    }
    f.record_size = static_cast<std::size_t>(p_ - f.record);
    return true;
  }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) malformed("truncated number");
      const auto byte = static_cast<unsigned char>(*p_++);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    malformed("number longer than ten bytes");
  }

  bool done() const { return p_ == end_; }

 private:
  const char* take(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) malformed("truncated field");
    const char* at = p_;
    p_ += n;
    return at;
  }

  const char* p_;
  const char* end_;
};

Reader reader_of(const Field& f) {
  if (f.wire != LENGTH) malformed("field " + std::to_string(f.number) + " is not a message or text");
  return Reader(f.data, f.size);
}

// Repeated int64: packed (one length-delimited run) or one varint per field.
void append_ints(const Field& f, std::vector<std::int64_t>& out) {
  if (f.wire == VARINT) {
    out.push_back(static_cast<std::int64_t>(f.value));
    return;
  }
  Reader r = reader_of(f);
  while (!r.done()) out.push_back(static_cast<std::int64_t>(r.varint()));
}

void append_floats(const Field& f, std::vector<float>& out) {
  if (f.wire != FIXED32 && f.wire != LENGTH) malformed("float data of the wrong wire type");
  if (f.size % 4) malformed("float data not a whole number of floats");
  if (f.size == 0) return;  // nothing to copy (and no buffer to copy it to)
  const std::size_t at = out.size();
  out.resize(at + f.size / 4);
  std::memcpy(out.data() + at, f.data, f.size);  // little-endian, like the file
}

std::string text_of(const Field& f) {
  if (f.wire != LENGTH) malformed("field " + std::to_string(f.number) + " is not text");
  return f.text();
}

OnnxNode read_node(const Field& field) {
  OnnxNode node;
  Reader r = reader_of(field);
  Field f;
  while (r.next(f)) {
    if (f.number == node_field::INPUT) {
      node.inputs.push_back(text_of(f));
    } else if (f.number == node_field::OUTPUT) {
      node.outputs.push_back(text_of(f));
    } else if (f.number == node_field::NAME) {
      node.name = text_of(f);
    } else if (f.number == node_field::OP_TYPE) {
      node.op_type = text_of(f);
    } else if (f.number == node_field::ATTRIBUTE) {
      std::string name, text;
      std::vector<std::int64_t> ints;
      bool has_ints = false, has_text = false;
      Reader a = reader_of(f);
      Field g;
      while (a.next(g)) {
        if (g.number == attribute_field::NAME) {
          name = text_of(g);
        } else if (g.number == attribute_field::I && g.wire == VARINT) {
          ints.assign(1, static_cast<std::int64_t>(g.value));
          has_ints = true;
        } else if (g.number == attribute_field::INTS) {
          append_ints(g, ints);
          has_ints = true;
        } else if (g.number == attribute_field::S) {
          text = text_of(g);
          has_text = true;
        }
      }
      if (has_ints && !name.empty()) node.ints[name] = std::move(ints);
      if (has_text && !name.empty()) node.strings[name] = std::move(text);
    }
  }
  return node;
}

// Checks a shape and gives its number of values.
std::uint64_t value_count(const std::vector<std::int64_t>& dims, const std::string& name) {
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    if (d < 0 || (d > 0 && count > std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint64_t>(d)))
      malformed("tensor '" + name + "' has an impossible shape");
    count *= static_cast<std::uint64_t>(d);
  }
  return count;
}

// A float32 or int64 initializer held in the file itself (others, and data
// kept in an external file, are passed over).
void read_weight(const Field& field, OnnxGraph& graph) {
  Reader r = reader_of(field);
  Field f;
  std::string name;
  std::uint64_t type = 0;
  bool external = false;
  std::vector<std::int64_t> dims;
  const char* raw = nullptr;
  std::size_t raw_size = 0;
  bool has_raw = false;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  while (r.next(f)) {
    if (f.number == tensor_field::DIMS) {
      append_ints(f, dims);
    } else if (f.number == tensor_field::DATA_TYPE && f.wire == VARINT) {
      type = f.value;
    } else if (f.number == tensor_field::NAME) {
      name = text_of(f);
    } else if (f.number == tensor_field::RAW_DATA) {
      if (f.wire != LENGTH) malformed("raw tensor data of the wrong wire type");
      raw = f.data;
      raw_size = f.size;
      has_raw = true;
    } else if (f.number == tensor_field::FLOAT_DATA) {
      append_floats(f, floats);
    } else if (f.number == tensor_field::INT64_DATA) {
      append_ints(f, ints);
    } else if (f.number == tensor_field::DATA_LOCATION && f.wire == VARINT) {
      external = f.value == LOCATION_EXTERNAL;
    }
  }
  if (external || (type != TENSOR_FLOAT && type != TENSOR_INT64)) return;
  const std::uint64_t count = value_count(dims, name);
  const std::size_t width = type == TENSOR_FLOAT ? sizeof(float) : sizeof(std::int64_t);
  if (has_raw && raw_size != count * width) malformed("tensor '" + name + "' holds the wrong number of values");
  // A tensor with a zero in its shape holds no values: there is nothing to
  // copy, and an empty vector may have no buffer to copy into.
  if (type == TENSOR_FLOAT) {
    if (has_raw && raw_size > 0) {
      floats.resize(count);
      std::memcpy(floats.data(), raw, raw_size);  // little-endian, like the file
    }
    if (floats.size() != count) malformed("tensor '" + name + "' holds the wrong number of values");
    graph.weights[name] = OnnxWeight{std::move(dims), std::move(floats)};
  } else {
    if (has_raw && raw_size > 0) {
      ints.resize(count);
      std::memcpy(ints.data(), raw, raw_size);
    }
    if (ints.size() != count) malformed("tensor '" + name + "' holds the wrong number of values");
    graph.int_weights[name] = std::move(ints);
  }
}

std::string value_info_name(const Field& field) {
  Reader r = reader_of(field);
  Field f;
  std::string name;
  while (r.next(f))
    if (f.number == 1) name = text_of(f);
  return name;
}

// The one graph field of a model.
Field graph_of(const std::string& model_bytes) {
  Reader r(model_bytes.data(), model_bytes.size());
  Field f, graph;
  bool found = false;
  while (r.next(f)) {
    if (f.number != model_field::GRAPH) continue;
    if (found) malformed("more than one graph");
    graph = f;
    found = true;
  }
  if (!found || graph.wire != LENGTH) malformed("no graph");
  return graph;
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes(std::string& out, std::uint32_t number, const std::string& bytes) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | LENGTH);
  put_varint(out, bytes.size());
  out += bytes;
}

// ValueInfoProto { name, type { tensor_type { elem_type: FLOAT } } }: the
// shape is left open, the runtime infers it.
std::string float_value_info(const std::string& name) {
  std::string tensor, type, info;
  put_varint(tensor, (1u << 3) | VARINT);
  put_varint(tensor, TENSOR_FLOAT);
  put_bytes(type, 1, tensor);
  put_bytes(info, 1, name);
  put_bytes(info, 2, type);
  return info;
}

}  // namespace

const OnnxNode* OnnxGraph::producer(const std::string& tensor) const {
  for (const OnnxNode& n : nodes)
    for (const std::string& out : n.outputs)
      if (out == tensor) return &n;
  return nullptr;
}

const OnnxNode* OnnxGraph::producer(const std::string& tensor, const char* op_type) const {
  const OnnxNode* n = producer(tensor);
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

OnnxGraph read_onnx_graph(const std::string& model_bytes) {
  const Field graph_field_ = graph_of(model_bytes);
  OnnxGraph graph;
  Reader r(graph_field_.data, graph_field_.size);
  Field f;
  while (r.next(f)) {
    if (f.number == graph_field::NODE) {
      graph.nodes.push_back(read_node(f));
    } else if (f.number == graph_field::INITIALIZER) {
      read_weight(f, graph);
    } else if (f.number == graph_field::OUTPUT) {
      graph.outputs.push_back(value_info_name(f));
    }
  }
  return graph;
}

std::string model_cut_at(const std::string& model_bytes, const std::vector<std::string>& outputs) {
  const Field graph_field_ = graph_of(model_bytes);
  const OnnxGraph graph = read_onnx_graph(model_bytes);

  // Every tensor the outputs depend on, walking back from them. (Nodes with
  // sub-graphs reading outer tensors do not occur in the models we cut.)
  std::set<std::string> needed;
  std::set<const OnnxNode*> kept;
  std::vector<std::string> pending;
  for (const std::string& out : outputs) {
    if (!graph.producer(out)) throw OnnxError("No node computes '" + out + "'", OnnxErrorCode::INVALID_ARGUMENT);
    pending.push_back(out);
  }
  while (!pending.empty()) {
    const std::string tensor = std::move(pending.back());
    pending.pop_back();
    if (!needed.insert(tensor).second) continue;
    if (const OnnxNode* node = graph.producer(tensor); node && kept.insert(node).second)
      for (const std::string& in : node->inputs)
        if (!in.empty()) pending.push_back(in);
  }

  // The graph again, field by field in file order, without what is not needed.
  std::string cut;
  std::size_t node_index = 0;
  Reader r(graph_field_.data, graph_field_.size);
  Field f;
  while (r.next(f)) {
    bool keep = true;
    if (f.number == graph_field::NODE) {
      keep = kept.count(&graph.nodes[node_index++]) > 0;
    } else if (f.number == graph_field::INITIALIZER) {
      Reader t = reader_of(f);
      Field g;
      std::string name;
      while (t.next(g))
        if (g.number == tensor_field::NAME) name = text_of(g);
      keep = needed.count(name) > 0;
    } else if (f.number == graph_field::INPUT || f.number == graph_field::VALUE_INFO) {
      keep = needed.count(value_info_name(f)) > 0;
    } else if (f.number == graph_field::OUTPUT) {
      keep = false;
    }
    if (keep) cut.append(f.record, f.record_size);
  }
  for (const std::string& out : outputs) put_bytes(cut, graph_field::OUTPUT, float_value_info(out));

  std::string model;
  Reader m(model_bytes.data(), model_bytes.size());
  while (m.next(f)) {
    if (f.number == model_field::GRAPH)
      put_bytes(model, model_field::GRAPH, cut);
    else
      model.append(f.record, f.record_size);
  }
  return model;
}

}  // namespace morvelin
