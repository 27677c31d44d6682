// Private to core/separation/.
// Independent tasks over LibTorch's compute threads, handed out one at a
// time: a thread that another process holds off its core delays only the
// task it is on, where a static split (at::parallel_for) leaves the other
// threads waiting for its whole share.
// Thread-safety: run from one thread; `fn` is called concurrently for
// different tasks and must not throw past its task's own data.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <ATen/Parallel.h>

namespace morvelin::htdemucs {

template <class F>
void parallel_tasks(std::int64_t count, const F& fn) {
  const std::int64_t threads = std::min<std::int64_t>(at::get_num_threads(), count);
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
