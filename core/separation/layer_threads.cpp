/*
 * Keeps one network's per-layer timings under lock_ and decides, per forward, whether each layer
 * runs on one thread. begin_forward numbers the forwards, one_thread reads the process-wide mode
 * and then that number, and record stores the times of forwards 1 and 2 only.
 */
#include "core/separation/layer_threads.h"

#include <atomic>

namespace morvelin::htdemucs {

namespace {
// Read without lock_ by every LayerThreads.
std::atomic<LayerThreadMode> mode{LayerThreadMode::measured};

// Forwards by their role in the measurement (forward 0 warms up).
constexpr std::size_t TIMED_OVER_THREADS = 1, TIMED_ON_ONE = 2;
}  // namespace

LayerThreadMode set_layer_thread_mode(LayerThreadMode m) { return mode.exchange(m); }

std::size_t LayerThreads::begin_forward(int threads) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new thread count restarts the numbering at 0 and marks both timings unmeasured (-1), so the
  // warm-up and both timed forwards happen again.
  if (threads != threads_) {
    threads_ = threads;
    forwards_ = 0;
    for (Timing& t : timings_) t = Timing{};
  }
  return forwards_++;
}

bool LayerThreads::one_thread(std::size_t forward, std::size_t index) const {
  switch (mode.load()) {
    case LayerThreadMode::all_threads:
      return false;
    case LayerThreadMode::one_thread:
      return true;
    case LayerThreadMode::measured:
      break;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // With one thread there is nothing to choose; an index beyond the constructor's count always
  // runs on all threads.
  if (threads_ <= 1 || index >= timings_.size()) return false;
  if (forward == TIMED_ON_ONE) return true;
  if (forward < TIMED_ON_ONE) return false;
  const Timing& t = timings_[index];
  // Both times must be recorded: 0.8 s on one against 1.1 s over all picks one thread; a tie keeps
  // all threads.
  return t.one_thread >= 0.0 && t.all_threads >= 0.0 && t.one_thread < t.all_threads;
}

void LayerThreads::record(std::size_t forward, std::size_t index, double seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  // Times from forward 0 and from forward 3 on are dropped, so the choice is fixed after forward
  // 2.
  if (index >= timings_.size()) return;
  if (forward == TIMED_OVER_THREADS) timings_[index].all_threads = seconds;
  if (forward == TIMED_ON_ONE) timings_[index].one_thread = seconds;
}

}  // namespace morvelin::htdemucs
