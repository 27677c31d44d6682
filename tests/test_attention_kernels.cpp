// The attention kernels against ATen's softmax(q k^T * scale) v, head by
// head, for both widths (the 8-float kernels run on any AVX2 machine, the
// 16-float ones where AVX-512 is there), on shapes whose keys and query rows
// leave tails in every tile; and the same bits on one thread as on two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/separation/attention_kernels.h"
#include "core/separation/htdemucs_layers.h"

namespace morvelin::htdemucs {
namespace {

using attention::Kernels;

struct Shape {
  const char* what;
  std::int64_t queries, keys, heads, hd;
};

const Shape SHAPES[] = {
    {"one query, one key", 1, 1, 1, 16},
    {"tails everywhere, heads of 48", 131, 77, 3, 48},
    {"more than one query block, heads of 16", 200, 45, 2, 16},
    {"heads of 8 (the small network)", 70, 33, 8, 8},
    {"heads of 32", 65, 129, 2, 32},
};

// The rows of q, k and v interleave the heads as the projections leave them
// (row stride 3 E, the keys and values after the queries), the output rows E.
struct Inputs {
  at::Tensor q, kv;
  std::int64_t E, ld;
};

Inputs make_inputs(const Shape& s, double spread) {
  const std::int64_t E = s.heads * s.hd;
  return {at::randn({s.queries, 3 * E}) * spread, at::randn({s.keys, 3 * E}) * spread, E, 3 * E};
}

at::Tensor run_kernels(const Shape& s, const Inputs& in, float scale,
                       attention::Products products = attention::Products::float32) {
  at::Tensor out = at::full({s.queries, in.E}, NAN);
  attention::multi_head(in.q.data_ptr<float>(), in.ld, in.kv.data_ptr<float>() + in.E, in.ld,
                        in.kv.data_ptr<float>() + 2 * in.E, in.ld, s.queries, s.keys, s.heads, s.hd, scale,
                        out.data_ptr<float>(), in.E, products);
  return out;
}

at::Tensor reference(const Shape& s, const Inputs& in, float scale) {
  std::vector<at::Tensor> heads;
  for (std::int64_t h = 0; h < s.heads; ++h) {
    const at::Tensor q = in.q.slice(1, h * s.hd, (h + 1) * s.hd).to(at::kDouble);
    const at::Tensor k = in.kv.slice(1, in.E + h * s.hd, in.E + (h + 1) * s.hd).to(at::kDouble);
    const at::Tensor v = in.kv.slice(1, 2 * in.E + h * s.hd, 2 * in.E + (h + 1) * s.hd).to(at::kDouble);
    heads.push_back(at::mm(at::softmax(at::mm(q, k.t()) * scale, -1), v));
  }
  return at::cat(heads, 1).to(at::kFloat);
}

class AttentionKernels : public ::testing::TestWithParam<Kernels> {
 protected:
  void SetUp() override {
    previous_ = attention::set_kernels(GetParam());
    if (!attention::applies(8)) GTEST_SKIP() << "no AVX2 on this processor";
    at::manual_seed(5);
  }
  void TearDown() override {
    attention::set_kernels(previous_);
    at::set_num_threads(threads_);
  }
  c10::InferenceMode guard_;
  Kernels previous_ = Kernels::automatic;
  int threads_ = at::get_num_threads();
};

// Spread 4 makes the scores reach a few hundred: the row maximum must be
// taken off before exp, and many weights underflow to 0.
TEST_P(AttentionKernels, MatchTheSoftmaxOfTheProductTimesTheValues) {
  for (const Shape& s : SHAPES) {
    if (!attention::applies(s.hd)) continue;
    for (const double spread : {1.0, 4.0}) {
      SCOPED_TRACE(std::string(s.what) + ", spread " + std::to_string(spread));
      const Inputs in = make_inputs(s, spread);
      const float scale = 1.0f / std::sqrt(static_cast<float>(s.hd));
      const at::Tensor got = run_kernels(s, in, scale), want = reference(s, in, scale);
      const double err = (got - want).abs().max().item<double>();
      EXPECT_LT(err, 2e-5 * std::max(1.0, want.abs().max().item<double>())) << "largest difference " << err;
    }
  }
}

TEST_P(AttentionKernels, GiveTheSameBitsOnOneThreadAsOnTwo) {
  for (const Shape& s : SHAPES) {
    if (!attention::applies(s.hd)) continue;
    SCOPED_TRACE(s.what);
    const Inputs in = make_inputs(s, 1.0);
    at::set_num_threads(1);
    const at::Tensor one = run_kernels(s, in, 0.25f);
    at::set_num_threads(2);
    const at::Tensor two = run_kernels(s, in, 0.25f);
    EXPECT_EQ(std::memcmp(one.data_ptr<float>(), two.data_ptr<float>(), one.numel() * sizeof(float)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, AttentionKernels, ::testing::Values(Kernels::automatic, Kernels::avx2),
                         [](const ::testing::TestParamInfo<Kernels>& info) {
                           return info.param == Kernels::avx2 ? std::string("EightFloats")
                                                              : std::string("Widest");
                         });

// Products in bfloat16 (8 significant bits): within a few hundredths of the
// exact result, not the float32 kernels' bits, and the same bits on one
// thread as on two. Shapes with odd key counts leave a value row without
// its pair.
TEST(AttentionKernelsBfloat16, StayCloseToTheExactResult) {
  c10::InferenceMode guard;
  if (!attention::applies(48, attention::Products::bfloat16)) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  at::manual_seed(6);
  const int threads = at::get_num_threads();
  for (const Shape& s : SHAPES) {
    if (!attention::applies(s.hd, attention::Products::bfloat16)) continue;
    SCOPED_TRACE(s.what);
    const Inputs in = make_inputs(s, 1.0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.hd));
    at::set_num_threads(1);
    const at::Tensor one = run_kernels(s, in, scale, attention::Products::bfloat16);
    at::set_num_threads(2);
    const at::Tensor two = run_kernels(s, in, scale, attention::Products::bfloat16);
    const at::Tensor want = reference(s, in, scale);
    EXPECT_LT((one - want).abs().max().item<double>(), 3e-2 * std::max(1.0, want.abs().max().item<double>()));
    EXPECT_EQ(std::memcmp(one.data_ptr<float>(), two.data_ptr<float>(), one.numel() * sizeof(float)), 0);
    if (s.keys > 1) {
      EXPECT_GT((one - run_kernels(s, in, scale)).abs().max().item<double>(), 0.0);
    }
  }
  at::set_num_threads(threads);
}

// The layer with the kernels against the same layer multiplying through
// gemm(), on the transformer's head width and a cross-attention's two
// lengths.
TEST(AttentionLayer, KernelsAgreeWithTheProductsThroughGemm) {
  c10::InferenceMode guard;
  if (!attention::applies(48)) GTEST_SKIP() << "no AVX2 on this processor";
  at::manual_seed(8);
  constexpr std::int64_t E = 384;
  Attention a;
  a.in_weight = at::randn({3 * E, E}) / 20;
  a.in_bias = at::randn({3 * E});
  a.out_weight = at::randn({E, E}) / 20;
  a.out_bias = at::randn({E});
  a.heads = 8;
  const at::Tensor x = at::randn({1, 301, E}), kv = at::randn({1, 170, E});
  const Kernels previous = attention::set_kernels(Kernels::automatic);
  const at::Tensor with_kernels = multi_head_attention(a, x, kv, false);
  attention::set_kernels(Kernels::off);
  const at::Tensor through_gemm = multi_head_attention(a, x, kv, false);
  attention::set_kernels(previous);
  EXPECT_LT((with_kernels - through_gemm).abs().max().item<double>(), 1e-4);
}

}  // namespace
}  // namespace morvelin::htdemucs
