// How many threads each encoder and decoder layer of the network runs on:
// all of the calling thread's, or one, whichever measured faster on this
// machine. On some processors the outer layers of the frequency branch (the
// largest tensors, little arithmetic per byte) run slower over two threads
// than on one (a 16 s separation on a 2-core Zen 5: 8.3 s with every layer
// over both threads, 6.8 s with the outer layers on one). Every kernel in
// these layers splits its work without changing any sum, so the two ways
// give the same bits and the choice never shows in the stems.
//
// Measured, not tabled: forward 0 warms up (first uses measure the
// convolutions and fault in memory), forward 1 times each layer over all
// the threads, forward 2 on one; from forward 3 on each layer keeps its
// faster way. A change of the thread count starts the measurement again.
//
// Private to the separation area. Thread-safety: one LayerThreads per
// network, shared by its forwards under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <omp.h>

namespace morvelin::htdemucs {

// Process-wide: measured (the default) or forced (tests, benchmarks).
enum class LayerThreadMode { measured, all_threads, one_thread };
// Returns the previous mode.
LayerThreadMode set_layer_thread_mode(LayerThreadMode mode);

// The choice for one network's layers, by index (0 .. layers-1).
class LayerThreads {
 public:
  explicit LayerThreads(std::size_t layers) : timings_(layers) {}

  // A forward begins with `threads` (the calling thread's count) and gets
  // its number, the one its layers pass back.
  std::size_t begin_forward(int threads);
  // Whether layer `index` runs on one thread in forward `forward`.
  bool one_thread(std::size_t forward, std::size_t index) const;
  // What layer `index` took in forward `forward`, to learn from.
  void record(std::size_t forward, std::size_t index, double seconds);

 private:
  struct Timing {
    double all_threads = -1.0, one_thread = -1.0;  // < 0: not measured
  };
  mutable std::mutex lock_;
  std::vector<Timing> timings_;
  std::size_t forwards_ = 0;
  int threads_ = 0;
};

// Runs `layer()` as `choice` decides for layer `index` of forward `forward`
// (on one thread when chosen) and records its time.
template <class Layer>
auto run_layer_timed(LayerThreads& choice, std::size_t forward, std::size_t index, Layer&& layer) {
  const bool one = choice.one_thread(forward, index);
  const int previous = omp_get_max_threads();
  if (one) omp_set_num_threads(1);  // this thread's regions, oneDNN's and ATen's alike
  const auto t0 = std::chrono::steady_clock::now();
  struct Restore {
    bool on;
    int threads;
    ~Restore() {
      if (on) omp_set_num_threads(threads);
    }
  } restore{one, previous};
  auto out = layer();
  choice.record(forward, index, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return out;
}

}  // namespace morvelin::htdemucs
