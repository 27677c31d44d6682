/*
 * Finds and loads the network onto a device, counts the cores this process may use, and keeps the
 * process-wide kernel thread count. set_compute_threads stores a request (0 for the default) and
 * applies it to the calling thread, and compute_threads turns 0 into available_cores.
 * adapt_compute_threads lowers the default, on Linux while OpenMP spins, by the cores other
 * processes kept busy. It compares two samples of system busy time from /proc/stat and this
 * process's own CPU time, the earlier one kept per thread. release_working_memory hands pooled
 * tensor pages and, under glibc, free heap pages back.
 */
#include "core/separation/models.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#elif defined(_WIN32)
#include <windows.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <ATen/Parallel.h>
#include <torch/cuda.h>

#include "core/audio/audio_io.h"
#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs.h"
#include "core/separation/tensor_pool.h"
#include "core/base/paths.h"

namespace morvelin {

std::string get_default_model_path() { return join_path(models_dir(), DEFAULT_MODEL_FILE); }

bool cuda_available() { return torch::cuda::is_available(); }

std::vector<std::string> SeparatorModel::sources() const { return model->sources(); }
int SeparatorModel::samplerate() const { return model->samplerate(); }
int SeparatorModel::audio_channels() const { return model->audio_channels(); }
double SeparatorModel::segment() const { return model->config().segment_seconds(); }

SeparatorModel load_demucs_model(const std::optional<std::string>& model_path, const std::optional<std::string>& device) {
  const std::string path = model_path ? *model_path : get_default_model_path();
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as a non-file status instead of
  // throwing, so both file checks come before any device check.
  const auto status = std::filesystem::status(utf8_path(path), ec);
  if (std::filesystem::is_directory(status))  // exists, but is no weights file: say what it is
    throw FileNotFoundError("Model weight file not found: " + path + " (it is a directory)");
  if (!std::filesystem::is_regular_file(status)) throw FileNotFoundError("Model weight file not found: " + path);

  std::string dev = device ? *device : (cuda_available() ? "cuda" : "cpu");
  // Lowered first so that "CUDA:1" passes the prefix test below; rfind at position 0 is a
  // starts-with test covering "cuda" and "cuda:N".
  std::transform(dev.begin(), dev.end(), dev.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dev.rfind("cuda", 0) == 0 && !cuda_available()) throw std::runtime_error(CUDA_UNAVAILABLE_MESSAGE);

  auto network = std::make_shared<HTDemucs>(load_checkpoint(path), path);
  network->to(dev);
  // The checkpoint's own copy of the weights is gone: give its pages back
  // rather than keep them for the segments, which need less.
  release_working_memory();
  return SeparatorModel{std::move(network), dev};
}

int available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the cores in the affinity mask: a process pinned to 4 of 16 cores gets 4.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    // Each round clears the lowest set bit, so the rounds count the bits: a mask of 0b1011 gives
    // 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
#endif
  // hardware_concurrency may return 0 when unknown; the max keeps the result at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::atomic<int> requested_threads{0};  // 0: the default
}  // namespace

void set_compute_threads(int threads) {
  // Negative requests are stored as 0, the default.
  requested_threads.store(std::max(0, threads));
  use_compute_threads_here();
}

int compute_threads() {
  const int n = requested_threads.load();
  return n > 0 ? n : available_cores();
}

void use_compute_threads_here() {
  const int n = compute_threads();
  if (at::get_num_threads() != n) at::set_num_threads(n);
}

void release_working_memory() {
  if (htdemucs::TensorPool* pool = htdemucs::tensor_pool()) pool->return_free_pages();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

#if defined(__linux__)
// CPU seconds the cores of this process's affinity mask spent busy (not idle,
// not waiting for I/O) since boot, from /proc/stat; negative when unreadable.
double busy_core_seconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1.0;
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return -1.0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy = 0.0;
  bool any = false;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int cpu = -1;
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) != 9)
      continue;
    // Only lines that parse to a core number and eight counters, and whose core is in the affinity
    // mask, are summed.
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) continue;
    // user nice system [idle iowait] irq softirq steal
    busy += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    any = true;
  }
  std::fclose(f);
  return any ? busy : -1.0;
}

double process_cpu_seconds() {
  rusage u{};
  // User plus system time over all of this process's threads, in seconds.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct LoadSample {
  std::chrono::steady_clock::time_point when;
  double busy = -1.0, own = 0.0;
};

LoadSample take_load_sample() { return {std::chrono::steady_clock::now(), busy_core_seconds(), process_cpu_seconds()}; }
#endif

}  // namespace

bool openmp_waits_passively() {
  // What libgomp read when it was loaded: nobody changes these later.
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spins = std::getenv("GOMP_SPINCOUNT");
  // When GOMP_SPINCOUNT is set it alone decides: 0 means sleeping, any other count spinning;
  // otherwise a policy beginning with p or P counts as passive.
  if (spins != nullptr) return std::strtoull(spins, nullptr, 10) == 0;
  return policy != nullptr && std::tolower(static_cast<unsigned char>(policy[0])) == 'p';
}

int adapt_compute_threads(int first_probe_ms) {
  const int configured = compute_threads();
  int n = configured;
#if defined(__linux__)
  // A fixed count, a single configured thread or passive waiting leaves n at the configured count.
  if (requested_threads.load() == 0 && configured > 1 && !openmp_waits_passively()) {
    // Per thread, so each thread measures the stretch since its own previous call.
    thread_local LoadSample last;
    LoadSample now = take_load_sample();
    // A sample older than a minute says nothing about the load now.
    if (last.busy < 0.0 || now.when - last.when > std::chrono::seconds(60)) {
      last = now;
      // Without a usable earlier sample there is no interval to measure, so one of first_probe_ms
      // (at least 1 ms) is made now.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, first_probe_ms)));
      now = take_load_sample();
    }
    const double wall = std::chrono::duration<double>(now.when - last.when).count();
    if (now.busy >= 0.0 && last.busy >= 0.0 && wall > 0.0) {
      // Busy core-seconds of the allowed cores minus this process's own, per wall second: over 2
      // s, a rise of 10 busy against 4 own gives 3 cores taken by others.
      const double others = std::max(0.0, (now.busy - last.busy) - (now.own - last.own)) / wall;
      const double free_cores = static_cast<double>(available_cores()) - others;
      // With 8 available cores, 3 taken leaves 5; rounded, then held between 1 and the configured
      // count.
      n = std::clamp(static_cast<int>(std::nearbyint(free_cores)), 1, configured);
    }
    // The next call's interval starts from this sample.
    last = now;
  }
#endif
  if (at::get_num_threads() != n) at::set_num_threads(n);
  return n;
}

}  // namespace morvelin
