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

}  // namespace

BENCHMARK(BM_transposed)
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ours)->Apply(shapes);
BENCHMARK(BM_onednn)->Apply(shapes);
BENCHMARK(BM_aten)->Apply(shapes);
BENCHMARK(BM_engine)->Apply(shapes)->MinWarmUpTime(0.3);  // the first use measures
BENCHMARK_MAIN();
