/*
 * Runs independent tasks by letting up to min(threads, count) workers take the next index from a
 * shared atomic counter until it passes count.
 */
#include "core/separation/parallel_tasks.h"

#include <algorithm>
#include <atomic>

#include <ATen/Parallel.h>

namespace morvelin::htdemucs {

void parallel_tasks(std::int64_t count, const std::function<void(std::int64_t)>& fn) {
  const std::int64_t threads = std::min<std::int64_t>(at::get_num_threads(), count);
  // One worker, or a call from inside a parallel region, runs the tasks in order on the caller.
  if (threads <= 1 || at::in_parallel_region()) {
    for (std::int64_t t = 0; t < count; ++t) fn(t);
    return;
  }
  std::atomic<std::int64_t> next{0};
  at::parallel_for(0, threads, 1, [&](std::int64_t, std::int64_t) {
    for (std::int64_t t = next.fetch_add(1); t < count; t = next.fetch_add(1)) fn(t);
  });
}

}  // namespace morvelin::htdemucs
