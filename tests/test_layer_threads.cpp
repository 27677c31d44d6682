// The per-layer choice between all threads and one: which forwards measure,
// what they learn, and when the measurement starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <ATen/Parallel.h>

#include "core/separation/layer_threads.h"
#include "core/separation/parallel_tasks.h"

namespace morvelin::htdemucs {
namespace {

struct ModeGuard {
  explicit ModeGuard(LayerThreadMode m) : previous(set_layer_thread_mode(m)) {}
  ~ModeGuard() { set_layer_thread_mode(previous); }
  LayerThreadMode previous;
};

// Forward 0 warms up over the threads, 1 times over the threads, 2 times on
// one; from 3 on a layer runs on one thread only if that was faster.
TEST(LayerThreads, KeepsTheFasterWayAfterTimingBoth) {
  ModeGuard mode(LayerThreadMode::measured);
  struct Case {
    double all_threads, one_thread;
    bool chosen_one;
  };
  const Case cases[] = {{2.0, 1.0, true}, {1.0, 2.0, false}, {1.0, 1.0, false}};
  LayerThreads choice(3);
  std::size_t forward = 0;
  for (; forward < 3; ++forward) {
    EXPECT_EQ(choice.begin_forward(2), forward);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(choice.one_thread(forward, i), forward == 2) << forward << " " << i;
      choice.record(forward, i, forward == 1 ? cases[i].all_threads : forward == 2 ? cases[i].one_thread : 9.0);
    }
  }
  for (; forward < 6; ++forward) {
    EXPECT_EQ(choice.begin_forward(2), forward);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(choice.one_thread(forward, i), cases[i].chosen_one) << forward << " " << i;
      choice.record(forward, i, 100.0);  // later times change nothing
    }
  }
}

TEST(LayerThreads, AThreadCountChangeMeasuresAgainAndOneThreadNeverSplits) {
  ModeGuard mode(LayerThreadMode::measured);
  LayerThreads choice(1);
  for (std::size_t f = 0; f < 3; ++f) {
    choice.begin_forward(2);
    choice.record(f, 0, f == 2 ? 1.0 : 2.0);  // one thread faster
  }
  EXPECT_TRUE(choice.one_thread(choice.begin_forward(2), 0));
  const std::size_t f = choice.begin_forward(4);
  EXPECT_EQ(f, 0u) << "a new thread count starts over";
  EXPECT_FALSE(choice.one_thread(f, 0));
  LayerThreads single(1);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_FALSE(single.one_thread(single.begin_forward(1), 0)) << k;
}

TEST(LayerThreads, ForcedModesOverrideTheMeasurement) {
  LayerThreads choice(1);
  const std::size_t f = choice.begin_forward(2);
  {
    ModeGuard mode(LayerThreadMode::one_thread);
    EXPECT_TRUE(choice.one_thread(f, 0));
  }
  ModeGuard mode(LayerThreadMode::all_threads);
  EXPECT_FALSE(choice.one_thread(choice.begin_forward(2) + 5, 0));
}

// The separation's kernels split their work through parallel_tasks: with two
// threads both must take tasks (at::parallel_for compiled without OpenMP
// runs its whole range on the calling thread).
TEST(ParallelTasks, SpreadOverTwoThreads) {
  const int previous = at::get_num_threads();
  at::set_num_threads(2);
  std::mutex lock;
  std::set<std::thread::id> ids;
  std::vector<int> done(16, 0);
  parallel_tasks(16, [&](std::int64_t t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::lock_guard<std::mutex> hold(lock);
    ids.insert(std::this_thread::get_id());
    ++done[static_cast<std::size_t>(t)];
  });
  at::set_num_threads(previous);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(done, std::vector<int>(16, 1));
}

}  // namespace
}  // namespace morvelin::htdemucs
