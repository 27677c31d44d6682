// The template half of layer_threads.h.
#pragma once

#include <omp.h>

namespace morvelin::htdemucs {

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
