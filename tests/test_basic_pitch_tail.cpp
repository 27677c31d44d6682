#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <random>
#include <vector>

#include "core/onnx/onnx.h"
#include "core/onnx/onnx_graph.h"
#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/basic_pitch_cqt.h"
#include "core/notes_model/basic_pitch_tail.h"
#include "core/notes_model/fft_row_conv.h"
#include "tests/test_support.h"

namespace morvelin::basic_pitch {
namespace {

// The convolution written out plainly, channels last, ReLU after the bias.
std::vector<float> direct(const ConvWeights& k, const std::vector<float>& in, int height, int width) {
  const int c_in = k.in_channels, c_out = k.out_channels;
  std::vector<float> out(static_cast<std::size_t>(height) * width * c_out);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int o = 0; o < c_out; ++o) {
        double sum = k.bias[o];
        for (int ky = 0; ky < k.kernel_h; ++ky)
          for (int kx = 0; kx < k.kernel_w; ++kx) {
            const int sy = y + ky - k.pad_top, sx = x + kx - k.pad_left;
            if (sy < 0 || sy >= height || sx < 0 || sx >= width) continue;
            for (int c = 0; c < c_in; ++c)
              sum += static_cast<double>(in[(static_cast<std::size_t>(sy) * width + sx) * c_in + c]) *
                     k.packed[((static_cast<std::size_t>(ky) * k.kernel_w + kx) * c_in + c) * c_out + o];
          }
        out[(static_cast<std::size_t>(y) * width + x) * c_out + o] = static_cast<float>(std::max(sum, 0.0));
      }
  return out;
}

// Odd and even row counts (rows go through the transforms in pairs), rows
// narrower than the kernel, kernels reaching only one way.
TEST(FftRowConv, MatchesTheDirectConvolution) {
  if (!fft_row_conv_available()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Case { int height, width, kernel_h, kernel_w, pad_top, pad_left; };
  const Case cases[] = {{172, 264, 3, 39, 1, 19}, {1, 264, 3, 39, 1, 19}, {7, 40, 3, 9, 1, 4},
                        {6, 17, 1, 11, 0, 0},     {5, 30, 2, 15, 1, 14}, {4, 8, 3, 39, 1, 19}};
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    std::vector<float> w(static_cast<std::size_t>(8) * 8 * c.kernel_h * c.kernel_w), bias(8);
    for (float& v : w) v = normal(rng) * 0.1f;
    for (float& v : bias) v = normal(rng) * 0.1f;
    const ConvWeights k = ConvWeights::from_onnx(w, 8, 8, c.kernel_h, c.kernel_w, 0, 8, bias, 1, c.pad_top, c.pad_left);
    ASSERT_TRUE(FftRowConv::suits(k));
    std::vector<float> in(static_cast<std::size_t>(c.height) * c.width * 8);
    for (float& v : in) v = std::max(normal(rng), 0.0f);
    const std::vector<float> want = direct(k, in, c.height, c.width);

    // Strided rows: the input and output rows sit inside wider storage.
    const std::ptrdiff_t in_stride = (c.width + 5) * 8, out_stride = (c.width + 3) * 8;
    std::vector<float> in_rows(static_cast<std::size_t>(c.height) * in_stride, 1e6f);
    std::vector<float> out_rows(static_cast<std::size_t>(c.height) * out_stride, -7.0f);
    for (int y = 0; y < c.height; ++y)
      std::copy_n(&in[static_cast<std::size_t>(y) * c.width * 8], c.width * 8, &in_rows[y * in_stride]);
    FftRowConv(k, c.width).run(in_rows.data(), in_stride, out_rows.data(), out_stride, c.height);

    const float scale = *std::max_element(want.begin(), want.end());
    float worst = 0.0f;
    for (int y = 0; y < c.height; ++y)
      for (int i = 0; i < c.width * 8; ++i)
        worst = std::max(worst, std::abs(out_rows[y * out_stride + i] - want[static_cast<std::size_t>(y) * c.width * 8 + i]));
    EXPECT_LT(worst, 2e-6f * std::max(scale, 1.0f)) << c.height << "x" << c.width << " kernel " << c.kernel_w;
    // Nothing written past the row's width.
    for (int y = 0; y < c.height; ++y) EXPECT_EQ(out_rows[y * out_stride + c.width * 8], -7.0f);
  }
}

// The two halves of the network checked apart, each fed the runtime's own
// input, so float rounding does not pass through the dB normalisation from
// one to the other: our constant-Q front against the runtime's magnitudes,
// and our tail (vector and plain kernels) on the runtime's magnitudes
// against the whole network in the runtime.
TEST(NetworkHalves, EachMatchesTheRuntimeOnTheFixture) {
  MORVELIN_NEEDS_SHARED();
  const std::string bytes = test::read_file(test::shared_dir() + "/models/basic_pitch/nmp.onnx");
  const OnnxGraph graph = read_onnx_graph(bytes);
  const char* const input = "serving_default_input_2:0";
  const char* const names[3] = {"StatefulPartitionedCall:0", "StatefulPartitionedCall:1", "StatefulPartitionedCall:2"};
  std::string magnitudes;
  std::optional<NetworkTail> tail = NetworkTail::match(graph, names[0], names[1], names[2], magnitudes);
  ASSERT_TRUE(tail);
  std::optional<ConstantQ> front = ConstantQ::match(graph, magnitudes, input, WINDOW_SAMPLES, FRAMES_PER_WINDOW);
  ASSERT_TRUE(front);
  ASSERT_EQ(front->bins(), 309);
  tail->set_bins(front->bins());

  const OnnxSession cut = OnnxSession::from_bytes(model_cut_at(bytes, {magnitudes}), "cut");
  const OnnxSession whole = OnnxSession::from_bytes(bytes, "whole");
  const std::vector<float> signal = test::read_f32(test::fixture_path("basic_pitch/vocadito_10_22050.f32"));
  const std::vector<float> padded = pad_front(signal, LEFT_PADDING);
  std::vector<float> window(WINDOW_SAMPLES);
  for (std::size_t w : {std::size_t{1}, window_count(padded.size(), WINDOW_HOP) - 1}) {  // inside and the zero-filled end
    fill_window(padded, WINDOW_HOP, w, window.data());
    const std::vector<std::int64_t> shape{1, WINDOW_SAMPLES, 1};
    const std::vector<float> reference =
        cut.run(input, window.data(), window.size(), shape, {magnitudes})[0].data;
    std::vector<float> ours(reference.size());
    for (bool plain : {false, true}) {
      front->use_plain_kernels(plain);
      front->run(window.data(), ours.data());
      EXPECT_LT(ConstantQ::relative_difference(ours, reference), 2e-6) << "window " << w << " plain " << plain;
    }

    const auto runtime = whole.run(input, window.data(), window.size(), shape, {names[0], names[1], names[2]});
    std::vector<float> contour(FRAMES_PER_WINDOW * CONTOUR_BINS), note(FRAMES_PER_WINDOW * NOTE_BINS),
        onset(note.size());
    for (bool plain : {false, true}) {
      tail->use_plain_kernels(plain);
      tail->run(reference.data(), FRAMES_PER_WINDOW, contour.data(), note.data(), onset.data());
      const std::vector<float>* ours_out[3] = {&contour, &note, &onset};
      for (int k = 0; k < 3; ++k)
        EXPECT_LT(test::max_abs_diff(ours_out[k]->data(), runtime[k].data.data(), runtime[k].data.size()), 3e-6)
            << names[k] << " window " << w << " plain " << plain;
    }
  }
}

// The int64 constant holding `values`.
std::vector<std::int64_t>& int_constant(OnnxGraph& g, const std::vector<std::int64_t>& values) {
  for (auto& [name, v] : g.int_weights)
    if (v == values) return v;
  throw std::runtime_error("no such constant");
}

// The float weight whose name contains `part`, or the one of `count` values.
OnnxWeight& weight_named(OnnxGraph& g, const std::string& part) {
  for (auto& [name, w] : g.weights)
    if (name.find(part) != std::string::npos) return w;
  throw std::runtime_error("no weight " + part);
}
OnnxWeight& weight_of_size(OnnxGraph& g, std::size_t count) {
  for (auto& [name, w] : g.weights)
    if (w.values.size() == count) return w;
  throw std::runtime_error("no weight of " + std::to_string(count) + " values");
}

// Values read from the file that our code would take on trust are bounded
// or checked: a harmonic shift beyond the stack (2^32 + 12 would wrap to 12,
// 2^31 - 1 overflow an int), NaN or infinite weights and constants. Each
// leaves the graph unmatched, so the runtime decides about the model.
TEST(NetworkMatch, OutOfRangeIndicesAndNonFiniteWeightsAreNotMatched) {
  MORVELIN_NEEDS_SHARED();
  const OnnxGraph original = read_onnx_graph(test::read_file(test::shared_dir() + "/models/basic_pitch/nmp.onnx"));
  const char* const input = "serving_default_input_2:0";
  const char* const names[3] = {"StatefulPartitionedCall:0", "StatefulPartitionedCall:1", "StatefulPartitionedCall:2"};
  struct Case {
    const char* what;
    void (*change)(OnnxGraph& g, float bad);
    bool in_front;  // the change is in the constant-Q front (else in the tail)
  };
  const Case cases[] = {
      {"harmonic shift 2^32 + 12",
       [](OnnxGraph& g, float) { int_constant(g, {0, 0, 101, 0})[2] = (std::int64_t{1} << 32) + 12; }, false},
      {"harmonic shift 2^31 - 1",
       [](OnnxGraph& g, float) { int_constant(g, {0, 0, 101, 0})[2] = std::numeric_limits<std::int32_t>::max(); },
       false},
      {"harmonic shift 2^32 + 12 below",
       [](OnnxGraph& g, float) {
         int_constant(g, {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), -36,
                          std::numeric_limits<std::int32_t>::max()})[2] = -((std::int64_t{1} << 32) + 12);
       },
       false},
      {"16 weights of the onset stack",
       [](OnnxGraph& g, float bad) {
         OnnxWeight& w = weight_of_size(g, 32 * 8 * 5 * 5);
         for (std::size_t i = 0; i < 16; ++i) w.values[i * 37] = bad;
       },
       false},
      {"the power floor", [](OnnxGraph& g, float bad) { weight_named(g, "normalized_log_1/add/y").values[0] = bad; },
       false},
      {"a constant-Q bin's scale", [](OnnxGraph& g, float bad) { weight_of_size(g, 309).values[100] = bad; }, true},
  };
  for (const float bad : {std::nanf(""), INFINITY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (std::isnan(bad) ? " (NaN)" : " (inf)"));
      OnnxGraph g = original;
      c.change(g, bad);
      std::string magnitudes;
      const std::optional<NetworkTail> tail = NetworkTail::match(g, names[0], names[1], names[2], magnitudes);
      if (!c.in_front) {
        EXPECT_FALSE(tail);
        continue;
      }
      ASSERT_TRUE(tail);
      EXPECT_FALSE(ConstantQ::match(g, magnitudes, input, WINDOW_SAMPLES, FRAMES_PER_WINDOW));
    }
  }
  // Unchanged, both halves match.
  std::string magnitudes;
  ASSERT_TRUE(NetworkTail::match(original, names[0], names[1], names[2], magnitudes));
  EXPECT_TRUE(ConstantQ::match(original, magnitudes, input, WINDOW_SAMPLES, FRAMES_PER_WINDOW));
}

}  // namespace
}  // namespace morvelin::basic_pitch
