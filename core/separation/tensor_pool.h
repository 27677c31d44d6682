// Private to core/separation/. Where the network's large tensors live.
//
// One forward allocates and frees a few GB of tensors of a few hundred MB
// live at most. glibc serves them from its heap, which after the first
// segment held half as much again as was ever live at once (freed blocks
// pinned between longer-lived ones, big and small blocks mixed), and all of
// it stays resident because the engine keeps freed memory for reuse.
// TensorPool gives the large blocks an address range of their own, placed
// best-fit and merged with their free neighbours on release, so that its
// resident size stays close to the live peak while the next segment still
// reuses the same pages instead of having fresh ones cleared by the kernel.
//
// Thread-safety: every TensorPool member may be called from any thread
// (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace morvelin::htdemucs {

class TensorPool {
 public:
  // Reserves `reserve_bytes` of address space (no memory until used). An
  // unusable reservation leaves a pool that serves nothing.
  explicit TensorPool(std::size_t reserve_bytes);
  ~TensorPool();
  TensorPool(const TensorPool&) = delete;
  TensorPool& operator=(const TensorPool&) = delete;

  // A page-aligned block of at least `bytes`, the smallest free one that
  // fits (lowest address among equals), else from the untouched end;
  // nullptr when the reservation cannot hold it.
  void* allocate(std::size_t bytes);
  // Returns a block from allocate(); false (and nothing done) for a pointer
  // the pool did not hand out.
  bool release(void* p);
  // Gives the pages of every free block back to the system; the blocks stay
  // in the pool and fault in again, cleared, when next used.
  void return_free_pages();

  bool usable() const { return base_ != nullptr; }
  bool owns(const void* p) const;
  std::size_t live_bytes() const;
  // How far into the reservation blocks were ever placed: what the pool can
  // have resident.
  std::size_t high_water_bytes() const;

 private:
  void add_free(std::size_t offset, std::size_t size);
  void remove_free(std::map<std::size_t, std::size_t>::iterator it);

  char* base_ = nullptr;
  std::size_t reserved_ = 0;
  mutable std::mutex mutex_;
  std::size_t top_ = 0;        // everything at or above is untouched
  std::size_t committed_ = 0;  // readable and writable below this
  std::size_t live_ = 0;
  std::map<std::size_t, std::size_t> free_by_offset_;         // offset -> size
  std::set<std::pair<std::size_t, std::size_t>> free_by_size_;  // (size, offset)
  std::unordered_map<std::size_t, std::size_t> live_blocks_;    // offset -> size
};

// Smallest tensor, in bytes, that LibTorch's CPU allocator places in the
// process's pool once use_tensor_pool() ran; smaller ones take LibTorch's
// default path.
constexpr std::size_t POOLED_TENSOR_BYTES = std::size_t{1} << 20;

// How much address space a pool reserves: the machine's `memory` (no
// separation can outgrow it usefully; larger blocks take the default path),
// but under an address-space limit (RLIMIT_AS, `ulimit -v`) at most half of
// what the process has left, so that the rest of the program (LibTorch's
// small blocks, thread stacks, the stems) still finds room.
std::size_t pool_reservation(std::size_t memory, std::optional<std::size_t> address_limit,
                             std::size_t address_in_use);
// pool_reservation for this machine and process, now.
std::size_t tensor_pool_reservation_bytes();

// Makes the process's pool LibTorch's CPU allocator (once; later calls do
// nothing). Tensors allocated before keep their own deleters. Where the
// platform offers no address-space reservation, nothing changes.
void use_tensor_pool();
// The process's pool (nullptr until use_tensor_pool() installed one).
TensorPool* tensor_pool();

}  // namespace morvelin::htdemucs
