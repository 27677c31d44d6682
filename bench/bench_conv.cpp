// The separation network's convolutions: ours (blocked im2col + oneDNN
// sgemm, BM_ours), oneDNN's convolution primitives (BM_onednn), ATen's
// (BM_aten), and what the engine runs (BM_engine: oneDNN's primitives for
// the 2-D shapes where the build has them, else the faster blocked path,
// chosen by measurement on the shape's first use, which happens in the
// warm-up), on the six-source network's largest shapes of each kind.
//   bench_conv [--benchmark_filter=...]   arguments: case index, threads
#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include "core/separation/attention_kernels.h"
#include "core/separation/conv_gemm.h"
#include "core/separation/htdemucs_layers.h"
#include "core/separation/tensor_pool.h"

namespace {

struct Shape {
  const char* name;
  std::vector<std::int64_t> x, w;
  std::int64_t sh, sw, ph, pw, dh, dw;
};

const Shape SHAPES[] = {
    {"freq encoder 0 (8,1)/4", {1, 4, 2048, 336}, {48, 4, 8, 1}, 4, 1, 2, 0, 1, 1},
    {"freq encoder 1 (8,1)/4", {1, 48, 512, 336}, {96, 48, 8, 1}, 4, 1, 2, 0, 1, 1},
    {"freq rewrite 1x1", {1, 48, 512, 336}, {96, 48, 1, 1}, 1, 1, 0, 0, 1, 1},
    {"freq decoder rewrite 3x3", {1, 48, 512, 336}, {96, 48, 3, 3}, 1, 1, 1, 1, 1, 1},
    {"dconv k3 dilation 2 (65 rows)", {65, 48, 336}, {6, 48, 3}, 1, 1, 0, 2, 1, 2},
    {"dconv 1x1 (65 rows)", {65, 6, 336}, {96, 6, 1}, 1, 1, 0, 0, 1, 1},
    {"time encoder 0 k8/4", {1, 2, 343980}, {48, 2, 8}, 1, 4, 0, 2, 1, 1},
    {"time decoder rewrite k3", {1, 48, 85995}, {96, 48, 3}, 1, 1, 0, 1, 1, 1},
};

enum class Impl { ours, onednn, aten, engine };

void run(benchmark::State& state, Impl impl) {
  c10::InferenceMode guard;
  const bool ours = impl != Impl::aten;
  using morvelin::htdemucs::ConvPath;
  morvelin::htdemucs::set_conv_path(impl == Impl::engine   ? ConvPath::measured
                                    : impl == Impl::onednn ? ConvPath::onednn
                                                           : ConvPath::blocked);
  const Shape& s = SHAPES[state.range(0)];
  at::set_num_threads(static_cast<int>(state.range(1)));
  // Large outputs come from the engine's tensor pool, as in a separation:
  // without it every call would pay for faulting in fresh pages.
  morvelin::htdemucs::use_tensor_pool();
  const at::Tensor x = at::randn(s.x), w = at::randn(s.w), b = at::randn({s.w[0]});
  const bool one_d = s.x.size() == 3;
  for (auto _ : state) {
    at::Tensor y;
    if (one_d)
      y = ours ? morvelin::htdemucs::conv1d(x, w, b, s.sw, s.pw, s.dw) : at::conv1d(x, w, b, s.sw, s.pw, s.dw);
    else
      y = ours ? morvelin::htdemucs::conv2d(x, w, b, s.sh, s.sw, s.ph, s.pw, s.dh, s.dw)
               : at::conv2d(x, w, b, {s.sh, s.sw}, {s.ph, s.pw}, {s.dh, s.dw});
    benchmark::DoNotOptimize(y.data_ptr<float>());
  }
  state.SetLabel(s.name);
}

void BM_ours(benchmark::State& state) { run(state, Impl::ours); }
void BM_onednn(benchmark::State& state) { run(state, Impl::onednn); }
void BM_aten(benchmark::State& state) { run(state, Impl::aten); }
void BM_engine(benchmark::State& state) { run(state, Impl::engine); }

void shapes(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2})
    for (int i = 0; i < static_cast<int>(sizeof(SHAPES) / sizeof(SHAPES[0])); ++i) b->Args({i, t});
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

// The frequency decoders' transposed convolutions (kernel (8, 1), stride 4,
// trimmed by 2 rows each side): the blocked products (arguments: case,
// threads, 0) or oneDNN's primitive (1).
struct Transposed {
  const char* name;
  std::vector<std::int64_t> x, w;
};
const Transposed TRANSPOSED[] = {
    {"freq decoder 2 transposed", {1, 96, 128, 336}, {96, 48, 8, 1}},
    {"freq decoder 3 transposed (last)", {1, 48, 512, 336}, {48, 24, 8, 1}},
};

void BM_transposed(benchmark::State& state) {
  c10::InferenceMode guard;
  using morvelin::htdemucs::ConvPath;
  morvelin::htdemucs::set_conv_path(state.range(2) != 0 ? ConvPath::onednn : ConvPath::blocked);
  const Transposed& s = TRANSPOSED[state.range(0)];
  at::set_num_threads(static_cast<int>(state.range(1)));
  morvelin::htdemucs::use_tensor_pool();
  const morvelin::htdemucs::Conv p{at::randn(s.w), at::randn({s.w[1]})};
  const at::Tensor x = at::randn(s.x);
  const std::int64_t keep = (s.x[2] - 1) * 4 + 8 - 4;
  for (auto _ : state) {
    const at::Tensor y = morvelin::htdemucs::conv_transpose_rows(x, p, 4, 2, keep);
    benchmark::DoNotOptimize(y.data_ptr<float>());
  }
  state.SetLabel(s.name);
}

// The transformer's attention with its projections, as a layer runs it:
// self-attention of the frequency tokens (8 rows x 336 frames) and of the
// time tokens, and cross-attention each way. Arguments: case, threads,
// kernels (0: the engine's choice, 1: the 8-float ones, 2: none, the
// products through sgemm).
struct AttentionCase {
  const char* name;
  std::int64_t queries, keys;
  bool self;
};
const AttentionCase ATTENTION[] = {
    {"frequency self-attention", 2688, 2688, true},
    {"time self-attention", 1344, 1344, true},
    {"frequency queries over time keys", 2688, 1344, false},
    {"time queries over frequency keys", 1344, 2688, false},
};

void BM_attention(benchmark::State& state) {
  c10::InferenceMode guard;
  using morvelin::htdemucs::attention::Kernels;
  const Kernels kernels[] = {Kernels::automatic, Kernels::avx2, Kernels::off};
  const Kernels previous = morvelin::htdemucs::attention::set_kernels(kernels[state.range(2)]);
  const AttentionCase& c = ATTENTION[state.range(0)];
  at::set_num_threads(static_cast<int>(state.range(1)));
  constexpr std::int64_t E = 384;
  morvelin::htdemucs::Attention a;
  a.in_weight = at::randn({3 * E, E}) / 20;
  a.in_bias = at::randn({3 * E});
  a.out_weight = at::randn({E, E}) / 20;
  a.out_bias = at::randn({E});
  a.heads = 8;
  const at::Tensor x = at::randn({1, c.queries, E}), kv = at::randn({1, c.keys, E});
  for (auto _ : state) {
    const at::Tensor y = morvelin::htdemucs::multi_head_attention(a, x, c.self ? x : kv, c.self);
    benchmark::DoNotOptimize(y.data_ptr<float>());
  }
  morvelin::htdemucs::attention::set_kernels(previous);
  const double flop = 2.0 * E * (c.queries * E + 2.0 * c.keys * E + c.queries * E) + 4.0 * c.queries * c.keys * E;
  state.counters["GFLOPs"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(c.name);
}

// The attention kernels alone (no projections) on the same cases: heads of
// 48 read from rows of 3 x 384 floats, as the projections leave them.
// Arguments: case, threads, kernels (0: the engine's choice, 1: the 8-float
// ones, 2: the engine's choice with the products in bfloat16).
void BM_attention_kernels(benchmark::State& state) {
  using morvelin::htdemucs::attention::Kernels;
  const Kernels previous =
      morvelin::htdemucs::attention::set_kernels(state.range(2) == 1 ? Kernels::avx2 : Kernels::automatic);
  const auto products = state.range(2) == 2 ? morvelin::htdemucs::attention::Products::bfloat16
                                            : morvelin::htdemucs::attention::Products::float32;
  if (!morvelin::htdemucs::attention::applies(48, products)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const AttentionCase& c = ATTENTION[state.range(0)];
  at::set_num_threads(static_cast<int>(state.range(1)));
  constexpr std::int64_t E = 384, ld = 3 * E;
  const at::Tensor q = at::randn({c.queries, ld}), kv = at::randn({c.keys, ld});
  at::Tensor out = at::empty({c.queries, E});
  for (auto _ : state) {
    morvelin::htdemucs::attention::multi_head(q.data_ptr<float>(), ld, kv.data_ptr<float>() + E, ld,
                                              kv.data_ptr<float>() + 2 * E, ld, c.queries, c.keys, 8, 48, 0.144f,
                                              out.data_ptr<float>(), E, products);
    benchmark::DoNotOptimize(out.data_ptr<float>());
  }
  morvelin::htdemucs::attention::set_kernels(previous);
  state.counters["GFLOPs"] =
      benchmark::Counter(4.0 * c.queries * c.keys * E * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(c.name);
}

// The DConv residual stacks (two branches, dilations 1 and 2, hidden width
// an eighth of the channels) as the encoders run them: the time
// branch's long single sequences and the frequency branch's rows. Arguments:
// case, threads.
struct DConvCase {
  const char* name;
  std::int64_t channels, length, rows;  // rows 0: one (1, C, T) sequence
};
const DConvCase DCONV[] = {
    {"time encoder 0 dconv (48 x 85995)", 48, 85995, 0},
    {"time encoder 1 dconv (96 x 21499)", 96, 21499, 0},
    {"frequency encoder 0 dconv (512 rows of 48 x 336)", 48, 336, 512},
    {"frequency encoder 1 dconv (128 rows of 96 x 336)", 96, 336, 128},
};

void BM_dconv(benchmark::State& state) {
  c10::InferenceMode guard;
  const DConvCase& c = DCONV[state.range(0)];
  at::set_num_threads(static_cast<int>(state.range(1)));
  morvelin::htdemucs::use_tensor_pool();
  const std::int64_t C = c.channels, H = C / 8;
  std::vector<morvelin::htdemucs::DConvLayer> layers(2);
  for (std::size_t d = 0; d < layers.size(); ++d) {
    auto& l = layers[d];
    l.dilation = std::int64_t{1} << d;
    l.conv1 = {at::randn({H, C, 3}) / 10, at::randn({H})};
    l.norm1 = {at::randn({H}), at::randn({H})};
    l.conv2 = {at::randn({2 * C, H, 1}) / 3, at::randn({2 * C})};
    l.norm2 = {at::randn({2 * C}), at::randn({2 * C})};
    l.scale = at::randn({C}) / 10;
  }
  const at::Tensor x0 = c.rows == 0 ? at::randn({1, C, c.length}) : at::randn({1, C, c.rows, c.length});
  for (auto _ : state) {
    state.PauseTiming();
    at::Tensor x = x0.clone();
    state.ResumeTiming();
    if (c.rows == 0)
      x = morvelin::htdemucs::run_dconv(layers, x);
    else
      morvelin::htdemucs::run_dconv_items(layers, x.data_ptr<float>(), c.rows, C, c.length, c.length,
                                          c.rows * c.length);
    benchmark::DoNotOptimize(x.data_ptr<float>());
  }
  const double rows = static_cast<double>(std::max<std::int64_t>(1, c.rows));
  const double flop = 2.0 * rows * static_cast<double>(c.length) * (2.0 * H * 3 * C + 2.0 * 2 * C * H);
  state.counters["GFLOPs"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(c.name);
}

// The machine's matrix-product rate through the engine's gemm() (oneDNN's
// sgemm where the build has it), on 2048^3, for ratios in the same run.
// Argument: threads.
void BM_sgemm(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  constexpr std::int64_t n = 2048;
  const at::Tensor a = at::randn({n, n}), b = at::randn({n, n});
  at::Tensor c = at::empty({n, n});
  for (auto _ : state) {
    morvelin::htdemucs::gemm(false, false, n, n, n, 1.0f, a.data_ptr<float>(), n, b.data_ptr<float>(), n, 0.0f,
                             c.data_ptr<float>(), n);
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_transposed)
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_attention)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_dconv)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_sgemm)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_attention_kernels)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ours)->Apply(shapes);
BENCHMARK(BM_onednn)->Apply(shapes);
BENCHMARK(BM_aten)->Apply(shapes);
BENCHMARK(BM_engine)->Apply(shapes)->MinWarmUpTime(0.3);  // the first use measures
BENCHMARK_MAIN();
