// Private to core/checkpoint/ (its sources, tests and benchmarks only).
// A small, defensive reader for zip archives such as the ones PyTorch writes
// around its checkpoints: it reads the central directory (zip64 included),
// returns entries by name and reads an entry's bytes, stored or deflated,
// checking its CRC-32. Every size and offset taken from the file is checked
// against the file itself before anything is allocated or read.
// Thread-safety: one thread per ZipArchive object; separate objects are
// independent.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvelin {

// A damaged or unsupported archive. The message says what is wrong but not
// which file: callers add the path.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;             // bytes once extracted
  std::uint64_t compressed_size = 0;  // bytes in the file
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint16_t flags = 0;
};

class ZipArchive {
 public:
  // Opens the file and reads its central directory.
  // Throws ZipError when the file cannot be opened or is not a sound archive.
  explicit ZipArchive(const std::string& path);

  std::uint64_t file_size() const { return file_size_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // nullptr when there is no entry with that exact name.
  const ZipEntry* find(const std::string& name) const;

  // Replaces `out` with the entry's extracted bytes and checks the CRC-32.
  // Entries larger than `max_size` bytes are refused before any allocation,
  // which bounds what a deflated entry can expand to.
  void read(const ZipEntry& entry, std::vector<std::uint8_t>& out, std::uint64_t max_size);

 private:
  void read_at(std::uint64_t offset, void* dst, std::uint64_t count);
  void read_central_directory();

  std::ifstream file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t central_directory_offset_ = 0;  // entry data must lie before it
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::vector<std::uint8_t> compressed_;  // scratch for deflated entries
};

}  // namespace morvelin
