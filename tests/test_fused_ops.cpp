// The fused element-wise kernels against the ATen operator chains they
// replace, on shapes with vector tails, with one thread and with two; and
// the DConv stack, per row and over a long sequence, and its row kernel,
// against the same stack built from ATen operators.
#include <gtest/gtest.h>

#include <cmath>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/separation/dconv_kernels.h"
#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_layers.h"

namespace morvelin::htdemucs {
namespace {

double max_diff(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<double>(); }

class FusedOps : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!fused::available()) GTEST_SKIP() << "no AVX2 on this processor";
    at::set_num_threads(GetParam());
    at::manual_seed(11);
  }
  c10::InferenceMode guard_;
};

struct NormCase {
  const char* what;
  std::vector<std::int64_t> shape;
  std::int64_t groups;  // 0: no norm
  bool affine;
};

const NormCase NORM_CASES[] = {
    {"plain, tail of 5", {2, 6, 37}, 0, false},
    {"one group with affine", {3, 8, 41}, 1, true},
    {"four groups, 2-D rows", {1, 8, 5, 7}, 4, true},
    {"one group, no affine", {2, 4, 9}, 1, false},
    {"long rows over several pieces", {1, 4, 70001}, 1, true},
};

TEST_P(FusedOps, GroupNormGeluMatchesATen) {
  for (const NormCase& c : NORM_CASES) {
    SCOPED_TRACE(c.what);
    const at::Tensor x = at::randn(c.shape) * 3 + 0.5;
    const at::Tensor w = c.affine ? at::randn({c.shape[1]}) : at::Tensor();
    const at::Tensor b = c.affine ? at::randn({c.shape[1]}) : at::Tensor();
    const at::Tensor want = at::gelu(c.groups ? at::group_norm(x, c.groups, w, b, 1e-5) : x);
    at::Tensor got = x.clone();
    fused::group_norm_gelu_(got, c.groups, w, b);
    EXPECT_LT(max_diff(got, want), 3e-6);
  }
}

TEST_P(FusedOps, GroupNormGluAndResidualMatchATen) {
  for (const NormCase& c : NORM_CASES) {
    SCOPED_TRACE(c.what);
    std::vector<std::int64_t> wide = c.shape;
    wide[1] *= 2;
    const at::Tensor z = at::randn(wide) * 2 - 0.3;
    const at::Tensor w = c.affine ? at::randn({wide[1]}) : at::Tensor();
    const at::Tensor b = c.affine ? at::randn({wide[1]}) : at::Tensor();
    const at::Tensor want = at::glu(c.groups ? at::group_norm(z, 2 * c.groups, w, b, 1e-5) : z, 1);
    EXPECT_LT(max_diff(fused::group_norm_glu(z, 2 * c.groups, w, b), want), 2e-6);

    const at::Tensor x = at::randn(c.shape);
    const at::Tensor scale = at::randn({c.shape[1]});
    std::vector<std::int64_t> view(c.shape.size(), 1);
    view[1] = c.shape[1];
    at::Tensor got = x.clone();
    fused::group_norm_glu_add_(got, z, 2 * c.groups, w, b, scale);
    EXPECT_LT(max_diff(got, x + scale.view(view) * want), 2e-6);
  }
}

TEST_P(FusedOps, SoftmaxMatchesATen) {
  for (std::int64_t n : {1, 7, 8, 9, 100, 2688}) {
    SCOPED_TRACE(n);
    at::Tensor x = at::randn({3, n}) * 20;
    if (n > 2) {
      x[1][1] = -1e4;  // far below the maximum: weight 0, not NaN
      x[2].fill_(0.25);  // equal scores: uniform
    }
    at::Tensor got = x.clone();
    for (std::int64_t r = 0; r < 3; ++r) fused::softmax(got.data_ptr<float>() + r * n, n);
    EXPECT_LT(max_diff(got, at::softmax(x, -1)), 1e-6);
    EXPECT_FALSE(got.isnan().any().item<bool>());
  }
}

// The row kernel against a plain double sum, on row and position counts
// that leave partial blocks (rows past a multiple of 6, positions past 16
// and past 8), reading rows through shifted pointers.
TEST_P(FusedOps, RowsProductMatchesPlainSums) {
  struct Case {
    std::int64_t J, R, n;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{5, 7, 16}, Case{12, 13, 23}, Case{144, 6, 339}, Case{6, 96, 40}}) {
    SCOPED_TRACE(::testing::Message() << c.J << " inputs, " << c.R << " rows, " << c.n << " positions");
    const at::Tensor in = at::randn({c.J, c.n + 3}), w = at::randn({c.J, c.R}), b = at::randn({c.R});
    std::vector<const float*> rows;
    for (std::int64_t j = 0; j < c.J; ++j) rows.push_back(in.data_ptr<float>() + j * (c.n + 3) + j % 3);
    const std::int64_t ld = c.n + 5;
    std::vector<float> out(static_cast<std::size_t>(c.R * ld), 42.0f);
    dconv_kernels::rows_product(rows.data(), c.J, c.n, w.data_ptr<float>(), b.data_ptr<float>(), c.R, out.data(),
                                ld);
    double worst = 0.0;
    for (std::int64_t r = 0; r < c.R; ++r) {
      for (std::int64_t t = 0; t < c.n; ++t) {
        double want = b[r].item<float>();
        for (std::int64_t j = 0; j < c.J; ++j) want += double{w[j][r].item<float>()} * rows[j][t];
        worst = std::max(worst, std::abs(want - out[static_cast<std::size_t>(r * ld + t)]));
      }
      // Nothing written past the row's end.
      for (std::int64_t t = c.n; t < ld; ++t) EXPECT_EQ(out[static_cast<std::size_t>(r * ld + t)], 42.0f);
    }
    EXPECT_LT(worst, 1e-4);
    // The 8-float kernels sum in the same order: the same bits.
    const dconv_kernels::Kernels previous = dconv_kernels::set_kernels(dconv_kernels::Kernels::avx2);
    std::vector<float> narrow(out.size(), 42.0f);
    dconv_kernels::rows_product(rows.data(), c.J, c.n, w.data_ptr<float>(), b.data_ptr<float>(), c.R, narrow.data(),
                                ld);
    dconv_kernels::set_kernels(previous);
    EXPECT_EQ(narrow, out);
  }
}

// The gated residual add gives fused::affine_glu's bits on either kernel
// width, tails included, and saturates rather than giving NaN.
TEST_P(FusedOps, GatedResidualGivesTheFusedGluBits) {
  for (std::int64_t n : {1, 15, 16, 17, 40, 1000}) {
    SCOPED_TRACE(n);
    at::Tensor a = at::randn({n}) * 3, g = at::randn({n}) * 4;
    if (n > 2) {
      g[0] = 1e4;  // sigmoid 1
      g[1] = -1e4;  // sigmoid 0
    }
    const at::Tensor x = at::randn({n});
    at::Tensor want = x.clone();
    fused::affine_glu(a.data_ptr<float>(), g.data_ptr<float>(), n, 1.5f, -0.25f, 0.75f, 0.5f, want.data_ptr<float>(),
                      true, 0.3f);
    for (auto kernels : {dconv_kernels::Kernels::automatic, dconv_kernels::Kernels::avx2}) {
      const dconv_kernels::Kernels previous = dconv_kernels::set_kernels(kernels);
      at::Tensor got = x.clone();
      dconv_kernels::gated_residual(a.data_ptr<float>(), g.data_ptr<float>(), n, 1.5f, -0.25f, 0.75f, 0.5f,
                                    got.data_ptr<float>(), 0.3f);
      dconv_kernels::set_kernels(previous);
      EXPECT_TRUE(at::equal(got, want)) << "differs by " << max_diff(got, want);
      EXPECT_FALSE(got.isnan().any().item<bool>());
    }
  }
}

// The DConv stack in ATen operators: the reference for both fused paths.
at::Tensor aten_dconv(const std::vector<DConvLayer>& layers, at::Tensor x) {
  for (const DConvLayer& l : layers) {
    at::Tensor y = at::conv1d(x, l.conv1.weight, l.conv1.bias, 1, l.dilation, l.dilation);
    y = at::gelu(at::group_norm(y, 1, l.norm1.weight, l.norm1.bias, 1e-5));
    y = at::conv1d(y, l.conv2.weight, l.conv2.bias);
    y = at::glu(at::group_norm(y, 1, l.norm2.weight, l.norm2.bias, 1e-5), 1);
    x = x + l.scale.view({-1, 1}) * y;
  }
  return x;
}

std::vector<DConvLayer> random_dconv(std::int64_t C, std::int64_t H) {
  std::vector<DConvLayer> layers;
  for (int d = 0; d < 2; ++d) {
    DConvLayer l;
    l.dilation = std::int64_t{1} << d;
    l.conv1 = {at::randn({H, C, 3}) * 0.3, at::randn({H})};
    l.norm1 = {at::randn({H}), at::randn({H})};
    l.conv2 = {at::randn({2 * C, H, 1}) * 0.5, at::randn({2 * C})};
    l.norm2 = {at::randn({2 * C}), at::randn({2 * C})};
    l.scale = at::randn({C}) * 0.1;
    layers.push_back(l);
  }
  return layers;
}

// A long sequence (the time branch: one item, norms over all of it) goes
// through in chunks of positions over the threads: the same result as the
// ATen stack, and the same bits on one thread as on two.
TEST_P(FusedOps, DConvLongSequenceMatchesATenStackOnAnyThreadCount) {
  const std::int64_t C = 8, H = 2, T = 3 * 4096 + 37;  // several chunks and a short last one
  const std::vector<DConvLayer> layers = random_dconv(C, H);
  ASSERT_TRUE(can_run_dconv_items(layers));
  const at::Tensor x = at::randn({2, C, T}) + 0.2;
  const at::Tensor want = aten_dconv(layers, x);
  const at::Tensor got = run_dconv(layers, x.clone());
  EXPECT_LT(max_diff(got, want), 1e-5);
  at::set_num_threads(3 - GetParam());
  const at::Tensor other = run_dconv(layers, x.clone());
  EXPECT_TRUE(at::equal(got, other)) << "differs by " << max_diff(got, other);
}

// Rows of a (C, Fr, T) plane through the whole DConv stack in place,
// against each row's stack from ATen operators.
TEST_P(FusedOps, DConvRowsMatchATenStack) {
  const std::int64_t C = 8, H = 3, Fr = 5, T = 29;
  const std::vector<DConvLayer> layers = random_dconv(C, H);
  ASSERT_TRUE(can_run_dconv_items(layers));
  const at::Tensor plane = at::randn({1, C, Fr, T});
  const at::Tensor want = aten_dconv(layers, plane.permute({0, 2, 1, 3}).reshape({Fr, C, T}));
  at::Tensor got = plane.clone();
  run_dconv_items(layers, got.data_ptr<float>(), Fr, C, T, T, Fr * T);
  EXPECT_LT(max_diff(got.view({C, Fr, T}).permute({1, 0, 2}), want), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Threads, FusedOps, ::testing::Values(1, 2));

}  // namespace
}  // namespace morvelin::htdemucs
