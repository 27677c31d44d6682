// Whole-run timing of the segmented application of the separation network on
// the test signal (any length), for side-by-side figures with the reference
// PyTorch implementation (bench/separate_bench.sh runs both).
//
// usage: bench_separate MODEL.th SECONDS [--threads N] [--overlap F] [--shifts N] [--trace-memory 1]
//                       [--efficiency 1] [--precision f32|bf16|compare] [--stages 1]
// (--threads 0 or absent: the engine's default, the cores available.)
// --efficiency adds, after the run and at its thread count, the machine's
// matrix-product rate (oneDNN's sgemm on 2048^3, and OpenBLAS's when a
// libopenblas is found on LD_LIBRARY_PATH), the network's counted FLOP, the
// efficiency (FLOP / wall / best sgemm rate) and the processor's model and
// vector flags, as a second JSON line.
// --precision bf16 runs the products in bfloat16; compare runs float32 and
// bfloat16 alternately (f32, bf16, f32, bf16) on the same input and prints
// the best wall and CPU time of each, and the bf16 stems' largest absolute
// difference and SDR against the float32 stems (per stem, dB).
// --stages adds a JSON line with each stage of the network (input, every
// encoder and decoder of both branches, the transformer, output): its wall
// time and counted FLOP summed over the segments, and their ratio, so that
// the stages that fall short of the products' rate stand out.
// Prints one JSON line (with the peak RSS right after the run, the size of
// the stems and the input, and the peak beyond them) and one line per
// finished segment on stderr (elapsed, CPU seconds, peak RSS so far), so
// that long runs can be compared before they end. --trace-memory adds the
// resident and heap figures after loading and at every progress step.
#include <dlfcn.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef MORVELIN_HAVE_DNNL
#include <dnnl.h>
#endif

#include "core/separation/apply.h"
#include "core/separation/htdemucs.h"
#include "core/separation/models.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The fixture signal: two channels of enveloped sines plus a little noise.
morvelin::ChannelMajor test_signal(std::size_t n) {
  morvelin::ChannelMajor mix(2, n);
  std::mt19937_64 rng(20240601);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double pi2 = 2.0 * M_PI;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double env = 0.6 + 0.4 * std::sin(pi2 * 0.37 * t);
    const double l = env * (0.10 * std::sin(pi2 * 55 * t) + 0.08 * std::sin(pi2 * 220.5 * t + 0.5) +
                            0.06 * std::sin(pi2 * 1234.5 * t + 1.0) + 0.04 * std::sin(pi2 * 4410 * t + 2.0));
    const double r = env * (0.10 * std::sin(pi2 * 82.5 * t + 0.25) + 0.08 * std::sin(pi2 * 330 * t + 0.75) +
                            0.06 * std::sin(pi2 * 987 * t + 1.5) + 0.04 * std::sin(pi2 * 6000 * t + 2.5));
    mix.channel(0)[i] = static_cast<float>(l + 0.03 * noise(rng));
    mix.channel(1)[i] = static_cast<float>(r + 0.03 * noise(rng));
  }
  return mix;
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Bytes the C library's heap holds in use and in all (used + free blocks
// kept), in kB; the large tensors are not there but in the engine's own pool.
std::pair<long, long> heap_kb() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 m = mallinfo2();
  return {static_cast<long>((m.uordblks + m.hblkhd) / 1024), static_cast<long>((m.arena + m.hblkhd) / 1024)};
#else
  return {0, 0};
#endif
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Best of a few runs of C = A B on n x n x n, in GFLOP/s; `sgemm` runs one
// product, row-major, no transposes.
template <class Sgemm>
double sgemm_rate(std::int64_t n, const Sgemm& sgemm) {
  std::vector<float> a(static_cast<std::size_t>(n * n)), b(a.size()), c(a.size());
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = u(rng);
    b[i] = u(rng);
  }
  sgemm(n, a.data(), b.data(), c.data());  // warm-up: threads, kernels, pages
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    sgemm(n, a.data(), b.data(), c.data());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * double(n) * double(n) * double(n) / s * 1e-9);
  }
  return best;
}

double dnnl_rate(std::int64_t n) {
#ifdef MORVELIN_HAVE_DNNL
  return sgemm_rate(n, [](std::int64_t m, const float* a, const float* b, float* c) {
    dnnl_sgemm('N', 'N', m, m, m, 1.0f, a, m, b, m, 0.0f, c, m);
  });
#else
  (void)n;
  return 0.0;
#endif
}

// OpenBLAS only when the loader finds one (LD_LIBRARY_PATH or the system's
// paths): the engine never uses it, it is a second measure of the machine.
double openblas_rate(std::int64_t n, int threads) {
  void* lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) lib = dlopen("libopenblas.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 0.0;
  using Gemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*, int);
  using SetThreads = void (*)(int);
  auto gemm = reinterpret_cast<Gemm>(dlsym(lib, "cblas_sgemm"));
  if (auto set = reinterpret_cast<SetThreads>(dlsym(lib, "openblas_set_num_threads"))) set(threads);
  if (gemm == nullptr) return 0.0;
  const int row_major = 101, no_trans = 111;
  return sgemm_rate(n, [&](std::int64_t m, const float* a, const float* b, float* c) {
    const int k = static_cast<int>(m);
    gemm(row_major, no_trans, no_trans, k, k, k, 1.0f, a, k, b, k, 0.0f, c, k);
  });
}

// lscpu's "Model name" and the vector extensions among its flags (from
// /proc/cpuinfo, which lscpu reads).
std::pair<std::string, std::string> cpu_model_and_vector_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(in, line) && (model.empty() || flags.empty())) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model name" && model.empty()) model = value;
    if (key == "flags" && flags.empty()) {
      std::istringstream words(value);
      std::string w;
      while (words >> w)
        if (w.rfind("avx", 0) == 0 || w.rfind("amx", 0) == 0 || w == "fma" || w == "f16c")
          flags += (flags.empty() ? "" : " ") + w;
    }
  }
  return {model, flags};
}

// float32 against bfloat16 products on the same input, alternated.
// Wall time and counted FLOP per stage of the network, summed over the
// segments, in the order the stages first ran.
class StageTimes {
 public:
  void observe() {
    morvelin::set_stage_observer([this](const std::string& stage) {
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t flop = morvelin::matrix_product_flop();
      if (stage != "start") {
        auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.stage == stage; });
        if (it == rows_.end()) it = rows_.insert(rows_.end(), Row{stage, 0.0, 0.0});
        it->seconds += std::chrono::duration<double>(now - last_).count();
        it->flop += double(flop - last_flop_);
      }
      last_ = now;
      last_flop_ = flop;
    });
  }
  void print() const {
    morvelin::set_stage_observer({});
    std::printf("{\"stages\": [");
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      std::printf("%s{\"stage\": \"%s\", \"seconds\": %.3f, \"gflop\": %.1f, \"gflops\": %.1f}", i ? ", " : "",
                  r.stage.c_str(), r.seconds, r.flop * 1e-9, r.seconds > 0.0 ? r.flop * 1e-9 / r.seconds : 0.0);
    }
    std::printf("]}\n");
  }

 private:
  struct Row {
    std::string stage;
    double seconds, flop;
  };
  std::vector<Row> rows_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t last_flop_ = 0;
};

int compare_precisions(const morvelin::HTDemucs& model, const morvelin::ChannelMajor& mix,
                       const morvelin::ApplyOptions& options) {
  if (!morvelin::bf16_supported()) {
    std::fprintf(stderr, "%s\n", morvelin::BF16_UNSUPPORTED_MESSAGE);
    return 1;
  }
  double best_wall[2] = {1e30, 1e30}, best_cpu[2] = {1e30, 1e30};
  std::vector<morvelin::ChannelMajor> stems[2];
  for (int round = 0; round < 2; ++round)
    for (int p = 0; p < 2; ++p) {
      morvelin::set_compute_precision(p == 0 ? morvelin::ComputePrecision::float32
                                             : morvelin::ComputePrecision::bfloat16);
      const double cpu0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      stems[p] = morvelin::apply_model(model, mix, options, [](const morvelin::ApplyRecord&) {});
      best_wall[p] = std::min(best_wall[p], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      best_cpu[p] = std::min(best_cpu[p], cpu_seconds() - cpu0);
      std::fprintf(stderr, "%s: %.2f s\n", p == 0 ? "f32" : "bf16", best_wall[p]);
    }
  morvelin::set_compute_precision(morvelin::ComputePrecision::float32);
  double max_abs = 0.0;
  std::string sdr;
  for (std::size_t s = 0; s < stems[0].size(); ++s) {
    double signal = 0.0, error = 0.0;
    for (std::size_t i = 0; i < stems[0][s].data.size(); ++i) {
      const double ref = stems[0][s].data[i], diff = double(stems[1][s].data[i]) - ref;
      signal += ref * ref;
      error += diff * diff;
      max_abs = std::max(max_abs, std::abs(diff));
    }
    char one[32];
    std::snprintf(one, sizeof one, "%s%.1f", s ? ", " : "", 10.0 * std::log10((signal + 1e-20) / (error + 1e-20)));
    sdr += one;
  }
  std::printf(
      "{\"f32_wall\": %.2f, \"bf16_wall\": %.2f, \"speedup_wall\": %.2f, \"f32_cpu\": %.2f, \"bf16_cpu\": %.2f, "
      "\"speedup_cpu\": %.2f, \"max_abs_diff\": %.3g, \"sdr_db\": [%s], \"threads\": %d}\n",
      best_wall[0], best_wall[1], best_wall[0] / best_wall[1], best_cpu[0], best_cpu[1], best_cpu[0] / best_cpu[1],
      max_abs, sdr.c_str(), morvelin::compute_threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_separate MODEL.th SECONDS [--threads N] [--overlap F] [--shifts N] [--trace-memory 1]\n");
    return 2;
  }
  const std::string model_path = argv[1];
  const double seconds = std::atof(argv[2]);
  int threads = 0, shifts = 0;  // 0: the engine's default
  double overlap = 0.25;
  bool trace_memory = false, efficiency = false, stages = false;
  std::string precision = "f32";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    else if (k == "--overlap") overlap = std::atof(argv[i + 1]);
    else if (k == "--shifts") shifts = std::atoi(argv[i + 1]);
    else if (k == "--trace-memory") trace_memory = std::atoi(argv[i + 1]) != 0;
    else if (k == "--efficiency") efficiency = std::atoi(argv[i + 1]) != 0;
    else if (k == "--precision") precision = argv[i + 1];
    else if (k == "--stages") stages = std::atoi(argv[i + 1]) != 0;
  }
  morvelin::set_compute_threads(threads);
  const morvelin::SeparatorModel model = morvelin::load_demucs_model(model_path, std::string("cpu"));
  const morvelin::ChannelMajor mix = test_signal(static_cast<std::size_t>(std::llround(seconds * 44100.0)));
  const long load_peak = peak_rss_kb();  // loading, the input, the libraries
  if (trace_memory) {
    const auto heap = heap_kb();
    std::fprintf(stderr, "loaded: rss_kb %ld peak_rss_kb %ld heap_used_kb %ld heap_kb %ld\n", rss_kb(), load_peak,
                 heap.first, heap.second);
  }

  morvelin::ApplyOptions options;
  options.shifts = shifts;
  options.overlap = overlap;
  options.seed = 1;
  if (precision == "compare") return compare_precisions(*model.model, mix, options);
  if (precision == "bf16") morvelin::set_compute_precision(morvelin::ComputePrecision::bfloat16);
  StageTimes stage_times;
  if (stages) stage_times.observe();
  int segments = 0;
  const std::uint64_t flop0 = morvelin::matrix_product_flop();
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto stems = morvelin::apply_model(*model.model, mix, options, [&](const morvelin::ApplyRecord& r) {
    if (trace_memory && r.state == "progress") {
      const auto heap = heap_kb();
      std::fprintf(stderr, "  %.3f of segment: rss_kb %ld peak_rss_kb %ld heap_used_kb %ld heap_kb %ld\n",
                   r.segment_fraction, rss_kb(), peak_rss_kb(), heap.first, heap.second);
    }
    if (r.state != "end") return;
    ++segments;
    std::fprintf(stderr, "segment %d elapsed %.1f cpu %.1f peak_rss_kb %ld\n", segments,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds(),
                 peak_rss_kb());
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const long peak = peak_rss_kb();
  const double flop = double(morvelin::matrix_product_flop() - flop0);
  const int run_threads = morvelin::compute_threads();
  // What the run must hold whatever the engine does: the returned stems and
  // the input. The rest of the peak is the engine's overhead.
  const long stems_input_kb = static_cast<long>((stems.size() + 1) * mix.data.size() * sizeof(float) / 1024);
  double sq = 0.0;
  std::size_t n = 0;
  for (const auto& s : stems)
    for (float v : s.data) {
      sq += double(v) * v;
      ++n;
    }
  std::printf(
      "{\"impl\": \"morvelin\", \"audio_seconds\": %.1f, \"apply_seconds\": %.2f, \"cpu_seconds\": %.2f, "
      "\"threads\": %d, \"overlap\": %.2f, \"segments\": %d, \"load_peak_rss_kb\": %ld, \"peak_rss_kb\": %ld, "
      "\"stems_input_kb\": %ld, \"overhead_kb\": %ld, \"out_rms\": %.6g}\n",
      seconds, wall, cpu, run_threads, overlap, segments, load_peak, peak,
      stems_input_kb, peak - stems_input_kb, std::sqrt(sq / double(n ? n : 1)));
  if (stages) stage_times.print();
  if (efficiency) {
    // At the run's own thread count (the adaptive default may have used
    // fewer on a busy machine: the run's line says how many it configured).
    morvelin::use_compute_threads_here();
    const double dnnl = dnnl_rate(2048), openblas = openblas_rate(2048, run_threads);
    const double best = std::max(dnnl, openblas);
    const double network = flop / wall * 1e-9;
    const auto cpu_info = cpu_model_and_vector_flags();
    std::printf(
        "{\"network_gflop\": %.1f, \"network_gflops\": %.1f, \"sgemm_2048_gflops_dnnl\": %.1f, "
        "\"sgemm_2048_gflops_openblas\": %.1f, \"efficiency\": %.3f, \"threads\": %d, \"cpu_seconds\": %.2f, "
        "\"wall_seconds\": %.2f, \"model_name\": \"%s\", \"vector_flags\": \"%s\"}\n",
        flop * 1e-9, network, dnnl, openblas, best > 0.0 ? network / best : 0.0, run_threads, cpu, wall,
        cpu_info.first.c_str(), cpu_info.second.c_str());
  }
  return 0;
}
