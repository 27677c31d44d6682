// Finding, loading and placing the separation network: the default weights
// file under the installation's assets, the device choice (CUDA when usable,
// else the CPU) and the SeparatorModel that pairs the network with its device.
// Loading takes seconds: never call it on the GUI thread.
// Thread-safety: every function may be called from any thread; a
// SeparatorModel is used by one separation at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvelin {

class HTDemucs;

// File name of the six-source weights under assets/models.
inline constexpr const char* DEFAULT_MODEL_FILE = "5c90dfd2-34c22ccb.th";

// Text of the failure when "cuda" is asked for but unusable.
inline constexpr const char* CUDA_UNAVAILABLE_MESSAGE =
    "この環境では CUDA を使えません（対応するグラフィックボードが無いか、CPU 版の PyTorch "
    "が入っています）。device を Auto か CPU にしてください。";

// models_dir()/5c90dfd2-34c22ccb.th, from the program's own location.
std::string get_default_model_path();

// Whether LibTorch can run on a CUDA device here.
bool cuda_available();

struct SeparatorModel {
  std::shared_ptr<HTDemucs> model;  // on `device`, inference only
  std::string device;               // lower case: "cpu", "cuda", "cuda:1"

  // Read from the network on every call.
  std::vector<std::string> sources() const;
  int samplerate() const;
  int audio_channels() const;
  double segment() const;  // seconds, may be fractional (7.8)
};

// Loads the network from `model_path` (default: get_default_model_path())
// onto `device` (default: "cuda" when usable, else "cpu"; any letter case).
// Order of checks: a missing file fails first with FileNotFoundError
// ("Model weight file not found: <path>"), before any device check; then a
// "cuda..." device without CUDA fails with std::runtime_error carrying
// CUDA_UNAVAILABLE_MESSAGE and loads nothing. Failures of the file reader or
// of the move to the device pass through unchanged.
SeparatorModel load_demucs_model(const std::optional<std::string>& model_path = std::nullopt,
                                 const std::optional<std::string>& device = std::nullopt);

// Whether OpenMP's idle threads sleep rather than spin: OMP_WAIT_POLICY=passive
// (or GOMP_SPINCOUNT=0) in the environment the program started with. The
// runtime reads it once, when it is loaded, before main(), so a program
// cannot choose it for itself; a launcher or the user sets it (README).
bool openmp_waits_passively();

// Cores this process may run on (its CPU affinity mask where the platform
// has one, else the hardware's thread count); at least 1.
int available_cores();

// Threads used by the network's kernels, process-wide: `threads` > 0 fixes
// the count, 0 or less restores the default, available_cores(). The count
// takes effect on the calling thread at once and on any other thread when it
// next runs the network (apply_model applies it), so a window may set it on
// its own thread and separate on a worker.
void set_compute_threads(int threads);
// The count set_compute_threads() chose (the default until it is called).
int compute_threads();
// Makes the calling thread's kernels use compute_threads(); cheap when
// nothing changed.
void use_compute_threads_here();

// Number format of the network's matrix products, process-wide. float32 is
// the default and what the window uses. bfloat16 rounds both operands of
// every product to bfloat16 and sums in float32 (everything else stays
// float32): faster on processors with AVX512_BF16 or AMX, stems a little
// further from the reference.
enum class ComputePrecision { float32, bfloat16 };

inline constexpr const char* BF16_UNSUPPORTED_MESSAGE =
    "bf16 precision needs a processor with AVX512_BF16 or AMX instructions; this one has neither";

// Whether this processor (and the oneDNN the build found) can multiply in
// bfloat16.
bool bf16_supported();
// Throws std::runtime_error(BF16_UNSUPPORTED_MESSAGE) for bfloat16 where
// bf16_supported() is false, leaving the precision unchanged.
void set_compute_precision(ComputePrecision precision);
ComputePrecision compute_precision();

// Gives the memory freed by a finished or cancelled separation back to the
// system. The engine keeps freed blocks in the heap between segments (so
// that every segment reuses the pages of the one before rather than having
// fresh ones cleared by the kernel); this ends that. Separator::separate()
// calls it on every exit; call it after using apply_model directly.
void release_working_memory();

// The thread count for the next stretch of network work on the calling
// thread (apply_model asks before every segment), applied to the calling
// thread and returned. A count fixed with set_compute_threads(N > 0) is used
// as is, and so is the default while OpenMP waits passively: a thread whose
// partner waits for a busy core then sleeps, and two threads sharing cores
// with other work still beat one (1.6x with the machine loaded six times
// over). While OpenMP spins (its default), the default is the available
// cores minus those other processes kept busy since the previous call on
// this thread (measured from the system's CPU time; the first call samples
// for `first_probe_ms`), at least 1: spinning threads whose partner waits
// for a busy core make the whole run several times slower than one thread.
// Without a way to measure the load (non-Linux) it is compute_threads().
int adapt_compute_threads(int first_probe_ms = 100);

}  // namespace morvelin
