// Private to core/separation/.
// Independent tasks over LibTorch's compute threads, handed out one at a
// time: a thread that another process holds off its core delays only the
// task it is on, where a static split (at::parallel_for) leaves the other
// threads waiting for its whole share.
//
// Compiled once in the separation library, which is built with OpenMP: the
// OpenMP region of at::parallel_for lives in a header template, and a file
// compiled without OpenMP would run every task on the calling thread.
// Thread-safety: run from one thread; `fn` is called concurrently for
// different tasks and must not throw past its task's own data.
#pragma once

#include <cstdint>
#include <functional>

namespace morvelin::htdemucs {

// Calls fn(0) .. fn(count - 1), over at::get_num_threads() threads (on the
// calling thread inside a parallel region or with one thread).
void parallel_tasks(std::int64_t count, const std::function<void(std::int64_t)>& fn);

}  // namespace morvelin::htdemucs
