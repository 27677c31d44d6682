/*
 * Serves LibTorch's large CPU tensors from one reserved address range, and sends smaller or
 * unplaceable ones to LibTorch's own allocation. The constructor maps the range with no access.
 * allocate() takes the best-fitting free block from free_by_size_, or else extends top_ and makes
 * pages readable and writable in COMMIT_STEP increments. release() hands blocks back through
 * add_free, which merges them with touching free neighbours. The two free indexes hold the same
 * blocks and change together under mutex_. use_tensor_pool() builds one process-wide pool, sized
 * from physical memory and the address-space limit, and installs PoolAllocator, whose deleter
 * routes each pointer to the pool or to c10::free_cpu.
 */
#include "core/separation/tensor_pool.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
// Every pool path depends on this macro; without it the constructor reserves nothing, allocate()
// returns nullptr and use_tensor_pool() installs nothing, because physical_memory_bytes() gives 0.
#define MORVELIN_TENSOR_POOL 1
#endif

namespace morvelin::htdemucs {

namespace {

#if defined(MORVELIN_TENSOR_POOL)
std::size_t page_size() {
  // Queried once; a failing sysconf falls back to 4096, so round_up never divides by zero.
  static const std::size_t size = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}
#endif

// Example: round_up(5000, 4096) = 8192, and round_up(0, 4096) = 0.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Address space is made usable in steps of this size, so that a strict
// overcommit policy accounts only what the blocks reach.
constexpr std::size_t COMMIT_STEP = std::size_t{64} << 20;

}  // namespace

// PROT_NONE with MAP_NORESERVE takes only address space. A zero size or a failed mmap leaves base_
// null, so usable() is false and allocate() returns nullptr.
TensorPool::TensorPool(std::size_t reserve_bytes) {
#if defined(MORVELIN_TENSOR_POOL)
  const std::size_t size = round_up(reserve_bytes, page_size());
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<char*>(p);
  reserved_ = size;
#else
  (void)reserve_bytes;
#endif
}

TensorPool::~TensorPool() {
#if defined(MORVELIN_TENSOR_POOL)
  // One munmap drops every block, live or free.
  if (base_ != nullptr) munmap(base_, reserved_);
#endif
}

// Absorbs a free block that starts exactly at this one's end, then one that ends exactly at its
// start, so free blocks never touch. Example: with free (0, 4096) and (8192, 4096), adding (4096,
// 4096) leaves one block (0, 12288). The caller holds mutex_.
void TensorPool::add_free(std::size_t offset, std::size_t size) {
  auto next = free_by_offset_.lower_bound(offset);
  if (next != free_by_offset_.end() && offset + size == next->first) {
    size += next->second;
    // next is moved past the block before the block is erased, because erasing invalidates that
    // iterator and the one below is still needed.
    next = std::next(next);
    remove_free(std::prev(next));
  }
  if (next != free_by_offset_.begin()) {
    const auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      size += prev->second;
      remove_free(prev);
    }
  }
  free_by_offset_.emplace(offset, size);
  free_by_size_.emplace(size, offset);
}

// The size-index key is rebuilt from the offset entry, so both indexes must hold the same pair.
void TensorPool::remove_free(std::map<std::size_t, std::size_t>::iterator it) {
  free_by_size_.erase({it->second, it->first});
  free_by_offset_.erase(it);
}

void* TensorPool::allocate(std::size_t bytes) {
#if defined(MORVELIN_TENSOR_POOL)
  // base_ and reserved_ do not change after construction, so they are read before the lock.
  if (base_ == nullptr || bytes == 0 || bytes > reserved_) return nullptr;
  // Example with 4096-byte pages: a 1,000,000-byte request becomes 245 pages, 1,003,520 bytes.
  const std::size_t size = round_up(bytes, page_size());
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t offset = 0;
  // Pairs order by size, then offset, so this finds the smallest block that fits, and the lowest
  // address among equal sizes.
  const auto fit = free_by_size_.lower_bound({size, 0});
  if (fit != free_by_size_.end()) {
    const std::size_t found_size = fit->first;
    offset = fit->second;
    remove_free(free_by_offset_.find(offset));
    if (found_size > size) add_free(offset + size, found_size - size);
  } else {
    // From the untouched end, joined to a free block that reaches it.
    offset = top_;
    // If the highest free block ends at top_, the new block starts there. Example: free (8 MiB, 2
    // MiB), top_ at 10 MiB and a 3 MiB request give offset 8 MiB and top_ 11 MiB.
    std::map<std::size_t, std::size_t>::iterator last = free_by_offset_.end();
    if (!free_by_offset_.empty()) {
      last = std::prev(free_by_offset_.end());
      if (last->first + last->second == top_) offset = last->first;
      else last = free_by_offset_.end();
    }
    // Written as a subtraction so offset + size is never formed past reserved_.
    if (size > reserved_ - offset) return nullptr;
    const std::size_t end = offset + size;
    if (end > committed_) {
      // The commit grows to the next 64 MiB boundary past end, capped at reserved_; for example,
      // end at 70 MiB commits up to 128 MiB.
      const std::size_t new_committed = std::min(reserved_, round_up(end, COMMIT_STEP));
      if (mprotect(base_ + committed_, new_committed - committed_, PROT_READ | PROT_WRITE) != 0) return nullptr;
      committed_ = new_committed;
    }
    // Removed only after the commit succeeded, so a failed mprotect leaves the free lists
    // unchanged.
    if (last != free_by_offset_.end()) remove_free(last);
    top_ = end;
  }
  // Records the rounded size, which release() gives back to the free lists.
  live_blocks_.emplace(offset, size);
  live_ += size;
  return base_ + offset;
#else
  (void)bytes;
  return nullptr;
#endif
}

bool TensorPool::release(void* p) {
  // The range check needs no lock. A pointer inside the range that does not start a live block
  // fails the lookup below.
  if (!owns(p)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = live_blocks_.find(static_cast<std::size_t>(static_cast<char*>(p) - base_));
  if (it == live_blocks_.end()) return false;
  const std::size_t offset = it->first, size = it->second;
  live_blocks_.erase(it);
  live_ -= size;
  add_free(offset, size);
  return true;
}

void TensorPool::return_free_pages() {
#if defined(MORVELIN_TENSOR_POOL)
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropped private anonymous pages read as zeros when next touched, and they stay within
  // committed_.
  for (const auto& [offset, size] : free_by_offset_) madvise(base_ + offset, size, MADV_DONTNEED);
#endif
}

bool TensorPool::owns(const void* p) const {
  const char* c = static_cast<const char*>(p);
  return base_ != nullptr && c >= base_ && c < base_ + reserved_;
}

std::size_t TensorPool::live_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

std::size_t TensorPool::high_water_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // top_ never decreases, so this is the furthest extent ever used, not current use.
  return top_;
}

namespace {

// Set once by use_tensor_pool() and never cleared.
TensorPool* process_pool = nullptr;

// Frees a block from PoolAllocator, whichever path it came from.
void release_tensor_memory(void* p) {
  // release() returns false for pointers that came from alloc_cpu, so those go to free_cpu.
  if (process_pool != nullptr && process_pool->release(p)) return;
  c10::free_cpu(p);
}

// LibTorch's CPU allocator: large blocks from the pool, the rest (and
// whatever the pool cannot hold) as LibTorch allocates them by default.
class PoolAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t bytes) const override {
    // process_pool is set before this allocator is installed, so it is non-null here.
    void* p = bytes >= POOLED_TENSOR_BYTES ? process_pool->allocate(bytes) : nullptr;
    if (p == nullptr) p = c10::alloc_cpu(bytes);
    return {p, p, &release_tensor_memory, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release_tensor_memory; }
};

// The machine's memory; 0 when unknown.
std::size_t physical_memory_bytes() {
#if defined(MORVELIN_TENSOR_POOL) && defined(_SC_PHYS_PAGES)
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) return static_cast<std::size_t>(pages) * page_size();
#endif
  return std::size_t{0};
}

// The process's address-space limit (RLIMIT_AS, `ulimit -v`); none when
// unlimited or unknown.
std::optional<std::size_t> address_space_limit() {
#if defined(MORVELIN_TENSOR_POOL)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    return static_cast<std::size_t>(limit.rlim_cur);
#endif
  return std::nullopt;
}

// Address space the process has mapped now (Linux: /proc/self/statm); 0 when
// unknown.
std::size_t address_space_in_use() {
#if defined(__linux__)
  // The first field of statm is the total program size in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (statm >> pages) return pages * page_size();
#endif
  return std::size_t{0};
}

}  // namespace

std::size_t pool_reservation(std::size_t memory, std::optional<std::size_t> address_limit, std::size_t address_in_use) {
  // Example: an 8 GiB limit with 2 GiB in use leaves 6 GiB, so at most 3 GiB is reserved. Use at
  // or above the limit gives 0, which means no pool.
  if (!address_limit) return memory;
  const std::size_t left = *address_limit > address_in_use ? *address_limit - address_in_use : 0;
  return std::min(memory, left / 2);
}

std::size_t tensor_pool_reservation_bytes() {
  return pool_reservation(physical_memory_bytes(), address_space_limit(), address_space_in_use());
}

void use_tensor_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::size_t reserve = tensor_pool_reservation_bytes();
    if (reserve == 0) return;
    auto* pool = new TensorPool(reserve);  // lives as long as the process: tensors may die at exit
    // A failed reservation leaves LibTorch's allocator as it was.
    if (!pool->usable()) {
      delete pool;
      return;
    }
    process_pool = pool;
    static PoolAllocator allocator;
    // Installed only after process_pool is set, so the first pooled allocation finds it.
    c10::SetCPUAllocator(&allocator, /*priority=*/1);
  });
}

TensorPool* tensor_pool() { return process_pool; }

}  // namespace morvelin::htdemucs
