// The network's own convolutions against ATen's, on every geometry the
// network uses (strided kernels along one axis, dilated 1-D kernels, square
// 3x3 kernels, 1x1) and the edges where padding and blocking meet, with one
// thread and with two, on every path a shape may take (forced, and the
// engine's own choice); and the same convolutions followed by GLU.
#include <gtest/gtest.h>

#include <tuple>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/separation/conv_gemm.h"
#include "core/separation/dnnl_conv.h"
#include "core/separation/htdemucs_layers.h"
#include "core/separation/models.h"

namespace morvelin::htdemucs {
namespace {

struct Case {
  const char* what;
  std::vector<std::int64_t> x, w;  // (N, Ci, [H,] W), (Co, Ci, [Kh,] Kw)
  std::int64_t sh, sw, ph, pw, dh, dw;
  bool bias;
};

// Forces a convolution path for one test.
class PathGuard {
 public:
  explicit PathGuard(ConvPath path) : previous_(set_conv_path(path)) {}
  ~PathGuard() { set_conv_path(previous_); }

 private:
  ConvPath previous_;
};

class ConvGemm : public ::testing::TestWithParam<std::tuple<int, ConvPath>> {};

TEST_P(ConvGemm, MatchesATen) {
  const Case cases[] = {
      {"freq encoder (8,1) stride 4", {1, 4, 64, 9}, {8, 4, 8, 1}, 4, 1, 2, 0, 1, 1, true},
      {"time encoder k8 stride 4", {1, 2, 203}, {8, 2, 8}, 1, 4, 0, 2, 1, 1, true},
      {"dconv k3 dilation 2", {5, 16, 37}, {2, 16, 3}, 1, 1, 0, 2, 1, 2, true},
      {"dconv 1x1 widening", {5, 2, 37}, {32, 2, 1}, 1, 1, 0, 0, 1, 1, true},
      {"rewrite 3x3 pad 1", {2, 6, 17, 11}, {12, 6, 3, 3}, 1, 1, 1, 1, 1, 1, true},
      {"rewrite 1x1 on a plane", {1, 8, 33, 7}, {16, 8, 1, 1}, 1, 1, 0, 0, 1, 1, true},
      {"no bias, kernel wider than the padding", {1, 3, 2, 5}, {4, 3, 1, 5}, 1, 1, 0, 1, 1, 1, false},
      {"many blocks (columns over budget)", {1, 64, 40, 300}, {8, 64, 3, 3}, 1, 1, 1, 1, 1, 1, true},
      {"rewrite 1x1 over several blocks", {1, 48, 64, 80}, {96, 48, 1, 1}, 1, 1, 0, 0, 1, 1, true},
      {"time rewrite 1x1, two items, chunks and a tail", {2, 12, 2500}, {24, 12, 1}, 1, 1, 0, 0, 1, 1, true},
      {"strided, output in several chunks of rows", {1, 4, 2400, 512}, {16, 4, 8, 1}, 4, 1, 2, 0, 1, 1, true},
      {"3x3, output in several chunks of rows", {1, 8, 600, 512}, {16, 8, 3, 3}, 1, 1, 1, 1, 1, 1, true},
  };
  c10::InferenceMode guard;
  at::set_num_threads(std::get<0>(GetParam()));
  PathGuard path(std::get<1>(GetParam()));
  at::manual_seed(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const at::Tensor x = at::randn(c.x);
    const at::Tensor w = at::randn(c.w);
    const at::Tensor b = c.bias ? at::randn({c.w[0]}) : at::Tensor();
    at::Tensor got, want;
    if (c.x.size() == 3) {
      got = conv1d(x, w, b, c.sw, c.pw, c.dw);
      want = at::conv1d(x, w, b, c.sw, c.pw, c.dw);
    } else {
      got = conv2d(x, w, b, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw);
      want = at::conv2d(x, w, b, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw});
    }
    ASSERT_EQ(got.sizes(), want.sizes());
    const double scale = want.abs().max().item<double>();
    EXPECT_LT((got - want).abs().max().item<double>(), 1e-5 * scale);

    // The gated form, gated block by block: as ATen's GLU over the full output.
    if (c.dh != 1 || c.dw != 1) continue;
    const at::Tensor glu_want = at::glu(want, 1);
    const at::Tensor glu_got =
        c.x.size() == 3 ? conv1d_glu(x, w, b, c.sw, c.pw) : conv2d_glu(x, w, b, c.sh, c.sw, c.ph, c.pw);
    ASSERT_EQ(glu_got.sizes(), glu_want.sizes());
    EXPECT_LT((glu_got - glu_want).abs().max().item<double>(), 1e-5 * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndPaths, ConvGemm,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(ConvPath::blocked, ConvPath::blocked_one_thread,
                                                              ConvPath::onednn, ConvPath::measured)));

// After its first use a 1-D shape keeps its measured path: the same input
// gives the same output bit for bit, however the timing of the first use
// came out.
TEST(ConvGemmMeasured, KeepsTheChoiceOfAShape) {
  c10::InferenceMode guard;
  at::set_num_threads(2);
  PathGuard path(ConvPath::measured);
  at::manual_seed(11);
  const at::Tensor x = at::randn({3, 24, 300}), w = at::randn({48, 24, 3}), b = at::randn({48});
  const at::Tensor first = conv1d_glu(x, w, b, 1, 1);
  const ConvPath chosen = last_conv_path();
  EXPECT_TRUE(chosen == ConvPath::blocked || chosen == ConvPath::blocked_one_thread) << static_cast<int>(chosen);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(at::equal(conv1d_glu(x, w, b, 1, 1), first));
    EXPECT_EQ(last_conv_path(), chosen);
  }
  const at::Tensor want = at::glu(at::conv1d(x, w, b, 1, 1), 1);
  EXPECT_LT((first - want).abs().max().item<double>(), 1e-5 * want.abs().max().item<double>());
  // Whichever candidate won, the bits are those of every candidate: stems do
  // not depend on how the timing came out in this process.
  for (ConvPath candidate : {ConvPath::blocked, ConvPath::blocked_one_thread}) {
    PathGuard forced(candidate);
    EXPECT_TRUE(at::equal(conv1d_glu(x, w, b, 1, 1), first)) << static_cast<int>(candidate);
  }
}

// 2-D shapes take oneDNN's primitives by rule wherever the build has them,
// and those give the same bits on one thread as on two (the per-layer
// thread choice depends on it), for the convolution, its gated form and the
// transposed convolution alike.
TEST(ConvGemmOneDnn, TwoDimensionalShapesTakeItAndGiveTheSameBitsOnAnyThreadCount) {
  if (!dnnl_convolutions()) GTEST_SKIP() << "built without oneDNN";
  c10::InferenceMode guard;
  PathGuard path(ConvPath::measured);
  at::manual_seed(13);
  // Wide enough that two threads split every dimension they can.
  const at::Tensor x = at::randn({1, 48, 64, 96}), w = at::randn({96, 48, 3, 3}), b = at::randn({96});
  const at::Tensor ws = at::randn({96, 48, 8, 1});
  const at::Tensor wt = at::randn({48, 24, 8, 1}), bt = at::randn({24});
  struct Outputs {
    at::Tensor conv, glu, strided, transposed;
  };
  auto run = [&](int threads) {
    at::set_num_threads(threads);
    Outputs o{conv2d(x, w, b, 1, 1, 1, 1), conv2d_glu(x, w, b, 1, 1, 1, 1), conv2d(x, ws, b, 4, 1, 2, 0),
              dnnl_conv_transpose_rows(x, wt, bt, 4, 2, 252)};
    EXPECT_EQ(last_conv_path(), ConvPath::onednn);
    return o;
  };
  const Outputs one = run(1), two = run(2);
  at::set_num_threads(2);
  EXPECT_TRUE(at::equal(one.conv, two.conv));
  EXPECT_TRUE(at::equal(one.glu, two.glu));
  EXPECT_TRUE(at::equal(one.strided, two.strided));
  EXPECT_TRUE(at::equal(one.transposed, two.transposed));
  const at::Tensor want = at::conv2d(x, w, b, {1, 1}, {1, 1});
  const double scale = want.abs().max().item<double>();
  EXPECT_LT((two.glu - at::glu(want, 1)).abs().max().item<double>(), 1e-5 * scale);
}

// The transposed convolution keeps the rows asked for, as ATen's full output
// sliced; with and without bias, trimmed on both sides, on one side, not at
// all, and with a stride equal to the kernel (no overlap).
TEST(ConvGemmOneDnn, TransposedRowsMatchATenSliced) {
  if (!dnnl_convolutions()) GTEST_SKIP() << "built without oneDNN";
  struct Case {
    const char* what;
    std::vector<std::int64_t> x, w;  // (B, Ci, F, T), (Ci, Co, K, 1)
    std::int64_t stride, first, count;
    bool bias;
  };
  const Case cases[] = {
      {"decoder trim (8,1)/4 pad 2", {1, 16, 12, 7}, {16, 8, 8, 1}, 4, 2, 48, true},
      {"untrimmed (norm follows)", {2, 8, 5, 9}, {8, 4, 8, 1}, 4, 0, 24, true},
      {"trimmed after only", {1, 8, 6, 3}, {8, 6, 8, 1}, 4, 0, 20, false},
      {"stride equal to kernel", {1, 5, 4, 11}, {5, 3, 4, 1}, 4, 1, 14, true},
      {"output in several chunks of rows", {1, 8, 300, 512}, {8, 8, 8, 1}, 4, 2, 1200, true},
  };
  c10::InferenceMode guard;
  at::manual_seed(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const at::Tensor x = at::randn(c.x), w = at::randn(c.w);
    const at::Tensor b = c.bias ? at::randn({c.w[1]}) : at::Tensor();
    const at::Tensor want = at::conv_transpose2d(x, w, b, {c.stride, 1}).slice(2, c.first, c.first + c.count);
    const at::Tensor got = dnnl_conv_transpose_rows(x, w, b, c.stride, c.first, c.count);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<double>(), 1e-5 * want.abs().max().item<double>());
  }
}

// The decoders' own transposed convolution (blocks of output channels, the
// input rows in blocks) against ATen's full output sliced, on the frequency
// branch's (B, Ci, F, T) and the time branch's (B, Ci, T): channel counts
// that leave a short last block, inputs longer than one block of rows, and
// the same bits on one thread as on two.
TEST(ConvGemmBlocked, TransposedRowsMatchATenSlicedOnAnyThreadCount) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> x, w;  // (B, Ci, F[, T]), (Ci, Co, K[, 1])
    std::int64_t stride, first, count;
  };
  const Case cases[] = {
      {"frequency decoder trim", {1, 16, 12, 7}, {16, 8, 8, 1}, 4, 2, 48},
      {"untrimmed, two items", {2, 8, 5, 9}, {8, 4, 8, 1}, 4, 0, 24},
      {"short last channel block, many row blocks", {1, 8, 300, 40}, {8, 13, 8, 1}, 4, 2, 1200},
      {"time decoder trim, many row blocks", {1, 12, 5000}, {12, 14, 8}, 4, 2, 19990},
  };
  c10::InferenceMode guard;
  at::manual_seed(23);
  const int threads = at::get_num_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const at::Tensor x = at::randn(c.x);
    const Conv p{at::randn(c.w), at::randn({c.w[1]})};
    const at::Tensor full = c.x.size() == 4 ? at::conv_transpose2d(x, p.weight, p.bias, {c.stride, 1})
                                            : at::conv_transpose1d(x, p.weight, p.bias, c.stride);
    const at::Tensor want = full.slice(2, c.first, c.first + c.count);
    at::set_num_threads(2);
    const at::Tensor got = conv_transpose_rows(x, p, c.stride, c.first, c.count);
    at::set_num_threads(1);
    const at::Tensor on_one = conv_transpose_rows(x, p, c.stride, c.first, c.count);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<double>(), 1e-5 * want.abs().max().item<double>());
    EXPECT_TRUE(at::equal(got, on_one));
  }
  at::set_num_threads(threads);
}

// Weights are reordered once and kept while their tensor lives: a new weight
// tensor, even one allocated where a freed one was, or one written in place,
// must not be served another's reordered values.
TEST(ConvGemmOneDnn, KeptWeightsFollowTheirTensor) {
  if (!dnnl_convolutions()) GTEST_SKIP() << "built without oneDNN";
  PathGuard path(ConvPath::onednn);
  at::manual_seed(19);
  const at::Tensor x = at::randn({1, 16, 12, 10});
  for (int round = 0; round < 4; ++round) {
    const at::Tensor w = at::randn({32, 16, 3, 3}), b = at::randn({32});
    const at::Tensor want = at::conv2d(x, w, b, {1, 1}, {1, 1});
    EXPECT_LT((conv2d(x, w, b, 1, 1, 1, 1) - want).abs().max().item<double>(), 1e-4) << "round " << round;
  }
  at::Tensor w = at::randn({32, 16, 3, 3});
  const at::Tensor b = at::randn({32});
  conv2d(x, w, b, 1, 1, 1, 1);
  w.mul_(-2.0f);
  const at::Tensor want = at::conv2d(x, w, b, {1, 1}, {1, 1});
  EXPECT_LT((conv2d(x, w, b, 1, 1, 1, 1) - want).abs().max().item<double>(), 1e-4);
}

}  // namespace
}  // namespace morvelin::htdemucs

namespace morvelin::htdemucs {
namespace {

// Products in bfloat16: both operands rounded to bfloat16 (8 significant
// bits), sums in float32, so a convolution lands within a few parts in a
// thousand of the float32 one but not on it; refused where unsupported.
TEST(ConvGemmBf16, ProductsInBfloat16WhereSupported) {
  if (!bf16_supported()) {
    EXPECT_THROW(
        try { set_compute_precision(ComputePrecision::bfloat16); } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), BF16_UNSUPPORTED_MESSAGE);
          throw;
        },
        std::runtime_error);
    EXPECT_EQ(compute_precision(), ComputePrecision::float32);
    GTEST_SKIP() << "no AVX512_BF16 or AMX here";
  }
  c10::InferenceMode guard;
  at::manual_seed(5);
  const at::Tensor x = at::randn({1, 16, 20, 24}), w = at::randn({32, 16, 3, 3}), b = at::randn({32});
  const at::Tensor want = at::conv2d(x, w, b, {1, 1}, {1, 1});
  set_compute_precision(ComputePrecision::bfloat16);
  const at::Tensor got = conv2d(x, w, b, 1, 1, 1, 1);
  set_compute_precision(ComputePrecision::float32);
  const double scale = want.abs().max().item<double>(), err = (got - want).abs().max().item<double>();
  EXPECT_LT(err, 2e-2 * scale);
  EXPECT_GT(err, 1e-6 * scale);  // the products really were rounded
  EXPECT_LT((conv2d(x, w, b, 1, 1, 1, 1) - want).abs().max().item<double>(), 1e-5 * scale);
}

}  // namespace
}  // namespace morvelin::htdemucs
