#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/onnx/onnx.h"
#include "core/onnx/onnx_graph.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

std::string nmp_bytes() { return test::read_file(test::shared_dir() + "/models/basic_pitch/nmp.onnx"); }

const char* const STACK_INPUT = "serving_default_input_2:0";

TEST(OnnxGraph, ReadsNodesWeightsAndOutputsOfTheNoteModel) {
  MORVELIN_NEEDS_SHARED();
  const OnnxGraph g = read_onnx_graph(nmp_bytes());
  EXPECT_EQ(g.outputs.size(), 3u);
  EXPECT_EQ(g.nodes.size(), 248u);
  // The wide contour convolution: its weight, attributes and consumers.
  const OnnxNode* wide = nullptr;
  for (const OnnxNode& n : g.nodes)
    if (n.op_type == "Conv" && n.ints.count("kernel_shape") && n.ints.at("kernel_shape") == std::vector<std::int64_t>{3, 39})
      wide = &n;
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->ints.at("pads"), (std::vector<std::int64_t>{1, 19, 1, 19}));
  const OnnxWeight* w = g.weight(wide->inputs[1]);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->dims, (std::vector<std::int64_t>{8, 8, 3, 39}));
  EXPECT_EQ(w->values.size(), 8u * 8 * 3 * 39);
  EXPECT_EQ(g.producer(wide->outputs[0]), wide);
  EXPECT_FALSE(g.consumers(wide->outputs[0]).empty());
  EXPECT_EQ(g.producer(STACK_INPUT), nullptr);  // a graph input
  // Int64 constants (reshape shapes, pads) are read too.
  bool any_int = false;
  for (const OnnxNode& n : g.nodes)
    if (n.op_type == "Reshape" && g.int_weight(n.inputs[1])) any_int = true;
  EXPECT_TRUE(any_int);
}

TEST(OnnxGraph, CutModelRunsUpToTheAskedTensorOnly) {
  MORVELIN_NEEDS_SHARED();
  const std::string bytes = nmp_bytes();
  const OnnxGraph g = read_onnx_graph(bytes);
  // Cut at the first convolution's output.
  std::string first_conv;
  for (const OnnxNode& n : g.nodes)
    if (n.op_type == "Conv" && first_conv.empty()) first_conv = n.outputs[0];
  const std::string cut = model_cut_at(bytes, {first_conv});
  EXPECT_LT(cut.size(), bytes.size());
  const OnnxGraph h = read_onnx_graph(cut);
  EXPECT_EQ(h.outputs, std::vector<std::string>{first_conv});
  EXPECT_LT(h.nodes.size(), 12u);
  const OnnxSession session = OnnxSession::from_bytes(cut, "cut");
  ASSERT_EQ(session.outputs().size(), 1u);
  EXPECT_EQ(session.outputs()[0].name, first_conv);
  const std::vector<float> window(43844, 0.25f);
  const auto out = session.run(STACK_INPUT, window.data(), window.size(), {1, 43844, 1}, {first_conv});
  EXPECT_FALSE(out[0].data.empty());

  try {
    model_cut_at(bytes, {"no such tensor"});
    FAIL() << "cut at an unknown tensor";
  } catch (const OnnxError& e) {
    EXPECT_EQ(e.code(), OnnxErrorCode::INVALID_ARGUMENT);
    EXPECT_NE(std::string(e.what()).find("no such tensor"), std::string::npos);
  }
}

// Damaged bytes give an error naming the problem, never a read past the end.
TEST(OnnxGraph, MalformedBytesAreRefused) {
  struct Case { const char* what; std::string bytes; };
  const Case cases[] = {
      {"empty", std::string()},
      {"graph longer than the file", std::string("\x3a\x05" "ab", 4)},
      {"number without its end", std::string("\x08\xff\xff", 3)},
      {"field number zero", std::string("\x00\x01", 2)},
      {"group wire type", std::string("\x3b", 1)},
      {"node longer than its graph", std::string("\x3a\x03\x0a\x09z", 5)},
      {"weight with the wrong count", std::string("\x3a\x0a\x2a\x08\x08\x03\x10\x01\x4a\x02zz", 12)},
  };
  for (const Case& c : cases) {
    try {
      read_onnx_graph(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const OnnxError& e) {
      EXPECT_EQ(e.code(), OnnxErrorCode::INVALID_PROTOBUF) << c.what;
    }
  }
  // A message field given twice is one field merged from both, as protocol
  // buffers (and so the runtime) read it: two graph fields are one graph.
  const std::string node = std::string("\x0a\x05\x0a\x01x\x22\x00", 7);  // NodeProto { input: "x", op_type: "" }
  const std::string twice = std::string("\x3a\x07", 2) + node + std::string("\x3a\x07", 2) + node;
  EXPECT_EQ(read_onnx_graph(twice).nodes.size(), 2u);
  if (!test::have_shared()) return;
  // Every truncation of a real model fails cleanly or still parses.
  const std::string bytes = nmp_bytes();
  for (std::size_t cut = 1; cut < bytes.size(); cut += 997) {
    try {
      read_onnx_graph(bytes.substr(0, cut));
    } catch (const OnnxError& e) {
      EXPECT_EQ(e.code(), OnnxErrorCode::INVALID_PROTOBUF) << cut;
    }
  }
}

// Tensors with a zero in their shape hold no values, whichever way the file
// stores them (empty raw data, an empty packed run): read as empty weights.
TEST(OnnxGraph, ZeroSizedTensorsAreEmptyWeights) {
  // TensorProto { dims: 0, data_type, name, <empty data field> }.
  const auto tensor = [](char type, char name, char data_key) {
    return std::string("\x2a\x09\x08\x00\x10", 5) + type + std::string("\x42\x01", 2) + name + data_key + '\0';
  };
  const std::string graph = tensor('\x01', 'w', '\x4a') + tensor('\x07', 'i', '\x4a') + tensor('\x01', 'f', '\x22');
  const OnnxGraph g = read_onnx_graph(std::string("\x3a", 1) + static_cast<char>(graph.size()) + graph);
  for (const char* name : {"w", "f"}) {
    ASSERT_NE(g.weight(name), nullptr) << name;
    EXPECT_EQ(g.weight(name)->dims, std::vector<std::int64_t>{0});
    EXPECT_TRUE(g.weight(name)->values.empty());
  }
  ASSERT_NE(g.int_weight("i"), nullptr);
  EXPECT_TRUE(g.int_weight("i")->empty());
}

}  // namespace
}  // namespace morvelin
