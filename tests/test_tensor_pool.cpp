// The pool of large tensor blocks: freed blocks are found again (best fit,
// merged with free neighbours) instead of the pool growing, what it cannot
// hold is refused, its free pages can be given back, and once installed
// LibTorch's large tensors live in it while small ones do not.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <ATen/ATen.h>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/separation/tensor_pool.h"

namespace morvelin::htdemucs {
namespace {

constexpr std::size_t MB = std::size_t{1} << 20;

class TensorPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pool_.usable()) GTEST_SKIP() << "no address-space reservation on this platform";
  }
  TensorPool pool_{64 * MB};
};

TEST_F(TensorPoolTest, ReusesFreedBlocksBestFitAndMerged) {
  char* a = static_cast<char*>(pool_.allocate(3 * MB));
  char* b = static_cast<char*>(pool_.allocate(2 * MB));
  char* c = static_cast<char*>(pool_.allocate(8 * MB));
  char* d = static_cast<char*>(pool_.allocate(1 * MB));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(pool_.high_water_bytes(), 14 * MB);
  ASSERT_TRUE(pool_.release(a));
  ASSERT_TRUE(pool_.release(c));
  // Holes of 3 MB and 8 MB: 2.5 MB goes into the smaller one.
  char* e = static_cast<char*>(pool_.allocate(5 * MB / 2));
  EXPECT_EQ(e, a);
  ASSERT_TRUE(pool_.release(e));
  // Freeing b joins the 3 MB and 2 MB holes and the 8 MB one: 13 MB fits at a.
  ASSERT_TRUE(pool_.release(b));
  char* f = static_cast<char*>(pool_.allocate(13 * MB));
  EXPECT_EQ(f, a);
  EXPECT_EQ(pool_.high_water_bytes(), 14 * MB);
  EXPECT_EQ(pool_.live_bytes(), 14 * MB);
  // Memory is usable end to end.
  std::memset(f, 0x5a, 13 * MB);
  std::memset(d, 0xa5, 1 * MB);
  EXPECT_EQ(static_cast<unsigned char>(f[13 * MB - 1]), 0x5a);
}

TEST_F(TensorPoolTest, GrowsFromAFreeBlockAtTheEnd) {
  void* a = pool_.allocate(4 * MB);
  void* b = pool_.allocate(4 * MB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(pool_.release(b));
  // Nothing free fits 6 MB; the free 4 MB at the end is extended.
  EXPECT_EQ(pool_.allocate(6 * MB), b);
  EXPECT_EQ(pool_.high_water_bytes(), 10 * MB);
}

TEST_F(TensorPoolTest, RefusesWhatItCannotHoldAndForeignPointers) {
  EXPECT_EQ(pool_.allocate(65 * MB), nullptr);
  void* a = pool_.allocate(60 * MB);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool_.allocate(8 * MB), nullptr);
  EXPECT_EQ(pool_.allocate(0), nullptr);
  int local = 0;
  EXPECT_FALSE(pool_.release(&local));
  EXPECT_FALSE(pool_.release(static_cast<char*>(a) + 4096));  // inside a block, not its start
  EXPECT_TRUE(pool_.release(a));
  EXPECT_FALSE(pool_.release(a));  // twice
  EXPECT_EQ(pool_.live_bytes(), 0u);
}

#if defined(__linux__)
// Resident pages of [p, p + bytes), from mincore().
std::size_t resident_pages(void* p, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((bytes + page - 1) / page);
  if (mincore(p, bytes, flags.data()) != 0) return ~std::size_t{0};
  std::size_t n = 0;
  for (unsigned char f : flags) n += f & 1;
  return n;
}

TEST_F(TensorPoolTest, GivesFreePagesBackButKeepsLiveOnes) {
  char* a = static_cast<char*>(pool_.allocate(4 * MB));
  char* b = static_cast<char*>(pool_.allocate(4 * MB));
  ASSERT_TRUE(a && b);
  std::memset(a, 1, 4 * MB);
  std::memset(b, 2, 4 * MB);
  const std::size_t pages = 4 * MB / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(resident_pages(a, 4 * MB), pages);
  ASSERT_TRUE(pool_.release(a));
  EXPECT_EQ(resident_pages(a, 4 * MB), pages);  // kept for reuse until asked
  pool_.return_free_pages();
  EXPECT_EQ(resident_pages(a, 4 * MB), 0u);
  EXPECT_EQ(resident_pages(b, 4 * MB), pages);
  EXPECT_EQ(b[4 * MB - 1], 2);
  // The block is usable again.
  char* c = static_cast<char*>(pool_.allocate(4 * MB));
  EXPECT_EQ(c, a);
  std::memset(c, 3, 4 * MB);
  EXPECT_EQ(c[0], 3);
}
#endif

TEST(TensorPoolInstalled, LargeTensorsLiveInThePoolSmallOnesDoNot) {
  use_tensor_pool();
  TensorPool* pool = tensor_pool();
  if (pool == nullptr) GTEST_SKIP() << "no address-space reservation on this platform";
  const std::size_t before = pool->live_bytes();
  {
    at::Tensor big = at::arange(static_cast<std::int64_t>(POOLED_TENSOR_BYTES / sizeof(float)), at::kFloat);
    at::Tensor small = at::ones({1000}, at::kFloat);
    EXPECT_TRUE(pool->owns(big.data_ptr()));
    EXPECT_FALSE(pool->owns(small.data_ptr()));
    EXPECT_GE(pool->live_bytes(), before + POOLED_TENSOR_BYTES);
    const auto last = static_cast<float>(POOLED_TENSOR_BYTES / sizeof(float) - 1);
    EXPECT_EQ((big * 2).index({-1}).item<float>(), 2 * last);
  }
  EXPECT_EQ(pool->live_bytes(), before);
}

// The pool reserves the machine's memory, but under an address-space limit
// no more than half of what the process has left.
TEST(TensorPoolReservation, StaysWithinTheAddressSpaceLimit) {
  constexpr std::size_t GB = std::size_t{1} << 30;
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t in_use, expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1 * GB, 16 * GB},  // no limit: the memory
      {64 * GB, 1 * GB, 16 * GB},       // far above: the memory
      {17 * GB, 1 * GB, 8 * GB},        // just above the memory: half of what is left
      {1 * GB, 1 * GB, 0},              // nothing left
      {1 * GB, 2 * GB, 0},              // already past it
  };
  for (const Case& c : cases) EXPECT_EQ(pool_reservation(16 * GB, c.limit, c.in_use), c.expected);
}

#if defined(__linux__)
// Under `ulimit -v` just above the machine's memory, the pool's reservation
// must leave the rest of the program room to map what it needs.
TEST(TensorPoolReservation, LeavesRoomUnderAnAddressSpaceLimitJustAboveMemory) {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  const std::size_t memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  const pid_t pid = fork();
  if (pid == 0) {
    std::size_t statm_pages = 0;
    std::ifstream("/proc/self/statm") >> statm_pages;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = statm_pages * static_cast<std::size_t>(page) + memory + (std::size_t{256} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    TensorPool pool(tensor_pool_reservation_bytes());
    const std::size_t wanted = std::size_t{1} << 30;  // what a separation's other blocks can need
    void* rest = mmap(nullptr, wanted, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    _exit(pool.usable() && rest != MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no room left beside the pool, 2: the limit could not be set";
}
#endif

}  // namespace
}  // namespace morvelin::htdemucs
