/*
 * Reads entries from a zip archive on disk. The constructor opens the file, records its size and
 * parses the central directory once. It finds the end record by scanning the tail backward,
 * follows a zip64 locator when one is present, and checks and indexes every entry by name. read
 * checks an entry's local header, reads stored bytes or inflates deflated ones into a buffer of
 * the declared size, and compares the CRC-32. Every offset and length passes fits or read_at
 * before it is used. Reads on one archive share its file position and its compressed buffer.
 */
#include "core/checkpoint/zip_archive.h"

#include "core/base/paths.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace morvelin {
namespace {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

constexpr std::uint64_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint64_t CENTRAL_HEADER_SIZE = 46;
constexpr std::uint64_t END_SIZE = 22;
constexpr std::uint64_t ZIP64_END_SIZE = 56;
constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::uint64_t MAX_COMMENT = 0xffff;

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool CHECK_CRC = false;  // lets a fuzzer's changes reach the parsers
#else
constexpr bool CHECK_CRC = true;
#endif
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATED = 8;

// Little-endian field readers over a buffer whose bounds the caller checked.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  // The first call gives zlib's initial CRC value, and the second checksums the whole buffer at
  // once.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));
}

// Inflates a raw deflate stream into exactly `out.size()` bytes.
void inflate_exact(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, const std::string& name) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw ZipError("cannot start inflating entry '" + name + "'");
  // zlib's avail fields are uInt, so larger buffers are fed in windows of at most this many bytes.
  constexpr std::size_t CHUNK = std::numeric_limits<uInt>::max();
  std::uint8_t no_room = 0;  // zlib wants a valid pointer even for an empty output
  zs.next_out = &no_room;
  std::size_t in_pos = 0, out_pos = 0;
  int status = Z_OK;
  // Each pass refills whichever window is used up and then inflates. The loop ends at the end of
  // the stream or at any error status.
  while (status == Z_OK) {
    if (zs.avail_in == 0 && in_pos < in.size()) {
      zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
      zs.avail_in = static_cast<uInt>(std::min(CHUNK, in.size() - in_pos));
      in_pos += zs.avail_in;
    }
    if (zs.avail_out == 0 && out_pos < out.size()) {
      zs.next_out = out.data() + out_pos;
      zs.avail_out = static_cast<uInt>(std::min(CHUNK, out.size() - out_pos));
      out_pos += zs.avail_out;
    }
    // Z_BUF_ERROR means no progress is possible: the input ran out or the
    // stream wants more room than declared. Either way the entry is damaged.
    status = inflate(&zs, Z_NO_FLUSH);
  }
  // Both conditions are needed: a stream that ends early falls short of the declared count, and
  // one that needs more room stops with an error status instead of Z_STREAM_END.
  const bool complete = status == Z_STREAM_END && zs.total_out == out.size();
  inflateEnd(&zs);
  if (!complete)
    throw ZipError("entry '" + name + "' is damaged: its deflate stream does not inflate to the " +
                   std::to_string(out.size()) + " bytes declared");
}

}  // namespace

ZipArchive::ZipArchive(const std::string& path) {
  file_.open(utf8_path(path), std::ios::binary);
  if (!file_) throw ZipError("cannot open the file");
  file_.seekg(0, std::ios::end);
  // tellg after seeking to the end gives the file size; a negative value means the stream failed.
  const std::streamoff end = file_.tellg();
  if (end < 0) throw ZipError("cannot read the file");
  file_size_ = static_cast<std::uint64_t>(end);
  read_central_directory();
}

void ZipArchive::read_at(std::uint64_t offset, void* dst, std::uint64_t count) {
  // The bounds check happens before seeking, so nothing is read beyond the recorded file size.
  if (!fits(offset, count, file_size_)) throw ZipError("truncated archive: a record runs past the end of the file");
  // Clears the eof or fail state left by an earlier read; otherwise the seek and the read would
  // fail.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(static_cast<char*>(dst), static_cast<std::streamsize>(count));
  if (!file_ || static_cast<std::uint64_t>(file_.gcount()) != count)
    throw ZipError("cannot read " + std::to_string(count) + " bytes at offset " + std::to_string(offset));
}

void ZipArchive::read_central_directory() {
  if (file_size_ < END_SIZE) throw ZipError("not a zip archive (file too short)");

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::uint64_t tail_size = std::min(file_size_, END_SIZE + MAX_COMMENT);
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = file_size_ - tail_size;
  read_at(tail_start, tail.data(), tail_size);
  std::uint64_t end_pos = std::numeric_limits<std::uint64_t>::max();
  // Scans backward from the last offset where a 22-byte record fits, so the candidate nearest the
  // end of the file wins. A match must also have its comment length (at offset 20) end within the
  // file.
  for (std::uint64_t i = tail_size - END_SIZE + 1; i-- > 0;) {
    if (le32(&tail[i]) == END_SIGNATURE && i + END_SIZE + le16(&tail[i + 20]) <= tail_size) {
      end_pos = tail_start + i;
      break;
    }
  }
  if (end_pos == std::numeric_limits<std::uint64_t>::max())
    throw ZipError("not a zip archive (no end of central directory record; the file may be truncated)");
  const std::uint8_t* end = &tail[end_pos - tail_start];
  // Fields at offsets 4 and 6 are disk numbers, and both must be zero for a single-file archive.
  if (le16(end + 4) != 0 || le16(end + 6) != 0) throw ZipError("multi-part zip archives are not supported");

  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  std::uint64_t cd_limit = end_pos;  // the directory ends where the end records begin

  // Zip64: a locator right before the end record points at the 64-bit end
  // record. PyTorch always writes one.
  bool zip64 = false;
  // A locator needs 20 bytes before the end record, so a shorter prefix means there is no zip64
  // data.
  if (end_pos >= ZIP64_LOCATOR_SIZE) {
    std::uint8_t locator[ZIP64_LOCATOR_SIZE];
    read_at(end_pos - ZIP64_LOCATOR_SIZE, locator, ZIP64_LOCATOR_SIZE);
    if (le32(locator) == ZIP64_LOCATOR_SIGNATURE) {
      const std::uint64_t record_pos = le64(locator + 8);
      // The zip64 end record must end before the locator starts.
      if (!fits(record_pos, ZIP64_END_SIZE, end_pos - ZIP64_LOCATOR_SIZE))
        throw ZipError("damaged archive: the zip64 end record lies outside the file");
      std::uint8_t record[ZIP64_END_SIZE];
      read_at(record_pos, record, ZIP64_END_SIZE);
      if (le32(record) != ZIP64_END_SIGNATURE) throw ZipError("damaged archive: bad zip64 end record");
      if (le32(record + 16) != 0 || le32(record + 20) != 0)
        throw ZipError("multi-part zip archives are not supported");
      count = le64(record + 32);
      cd_size = le64(record + 40);
      cd_offset = le64(record + 48);
      // With zip64, the directory must end before the zip64 end record instead of before the
      // classic one.
      cd_limit = record_pos;
      zip64 = true;
    }
  }
  // These all-ones values are markers that defer to the zip64 record; without one they would be
  // read as real counts and offsets.
  if (!zip64 && (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff))
    throw ZipError("damaged archive: zip64 fields without a zip64 end record");
  if (!fits(cd_offset, cd_size, cd_limit))
    throw ZipError("truncated or damaged archive: the central directory lies outside the file");
  // Every entry needs at least 46 bytes, so e.g. a 1000-byte directory holds at most 21 entries.
  // This also bounds the reserve below.
  if (count > cd_size / CENTRAL_HEADER_SIZE)
    throw ZipError("damaged archive: " + std::to_string(count) + " entries cannot fit in a central directory of " +
                   std::to_string(cd_size) + " bytes");
  // Stored before entries are parsed because each local header must lie below it.
  central_directory_offset_ = cd_offset;

  std::vector<std::uint8_t> cd(cd_size);
  read_at(cd_offset, cd.data(), cd_size);
  entries_.reserve(count);
  std::uint64_t pos = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (!fits(pos, CENTRAL_HEADER_SIZE, cd_size) || le32(&cd[pos]) != CENTRAL_HEADER_SIGNATURE)
      throw ZipError("damaged archive: bad central directory entry " + std::to_string(n));
    const std::uint8_t* h = &cd[pos];
    const std::uint64_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    // The three lengths are each at most 0xffff, so their sum cannot overflow.
    if (!fits(pos + CENTRAL_HEADER_SIZE, name_len + extra_len + comment_len, cd_size))
      throw ZipError("damaged archive: central directory entry " + std::to_string(n) + " runs past its end");
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    const std::uint16_t disk = le16(h + 34);
    e.name.assign(reinterpret_cast<const char*>(h + CENTRAL_HEADER_SIZE), name_len);

    // Sizes and offset that do not fit 32 bits live in the zip64 extra field,
    // in this order, present only for the fields marked 0xffffffff.
    const std::uint8_t* extra = h + CENTRAL_HEADER_SIZE + name_len;
    const bool need64 =
        e.size == 0xffffffff || e.compressed_size == 0xffffffff || e.local_header_offset == 0xffffffff;
    bool found64 = false;
    // Walks extra records laid out as id, length and data. Id 0x0001 is the zip64 record.
    for (std::uint64_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = le16(extra + x), len = le16(extra + x + 2);
      if (x + 4 + len > extra_len) throw ZipError("damaged archive: bad extra field in entry '" + e.name + "'");
      if (id == 0x0001) {
        const std::uint8_t* f = extra + x + 4;
        std::uint64_t left = len;
        // Consumes 8 bytes only for a field holding the marker, in the order size, compressed
        // size, offset.
        auto take = [&](std::uint64_t& field) {
          if (field != 0xffffffff) return;
          if (left < 8) throw ZipError("damaged archive: short zip64 field in entry '" + e.name + "'");
          field = le64(f);
          f += 8;
          left -= 8;
        };
        take(e.size);
        take(e.compressed_size);
        take(e.local_header_offset);
        found64 = true;
      }
      x += 4 + len;
    }
    if (need64 && !found64) throw ZipError("damaged archive: entry '" + e.name + "' lacks its zip64 sizes");
    if (disk != 0) throw ZipError("multi-part zip archives are not supported");
    // Local headers and their data must lie before the central directory.
    if (!fits(e.local_header_offset, LOCAL_HEADER_SIZE, central_directory_offset_))
      throw ZipError("damaged archive: entry '" + e.name + "' starts outside the file's data area");

    // Duplicate names are refused so that find has one answer per name.
    if (!by_name_.emplace(e.name, entries_.size()).second)
      throw ZipError("damaged archive: entry '" + e.name + "' appears twice");
    entries_.push_back(std::move(e));
    // Skips the fixed header and its three variable-length fields to reach the next entry.
    pos += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
  }
}

const ZipEntry* ZipArchive::find(const std::string& name) const {
  const auto it = by_name_.find(name);
  // The pointer stays valid as long as the archive exists, since entries_ does not change after
  // construction.
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

void ZipArchive::read(const ZipEntry& entry, std::vector<std::uint8_t>& out, std::uint64_t max_size) {
  if (entry.flags & FLAG_ENCRYPTED) throw ZipError("entry '" + entry.name + "' is encrypted");
  if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED)
    throw ZipError("entry '" + entry.name + "' uses compression method " + std::to_string(entry.method) +
                   ", which is not supported");
  if (entry.method == METHOD_STORED && entry.size != entry.compressed_size)
    throw ZipError("damaged archive: stored entry '" + entry.name + "' has two different sizes");
  // The size is checked before anything is allocated, so a forged size cannot force a huge buffer.
  if (entry.size > max_size)
    throw ZipError("entry '" + entry.name + "' is too large (" + std::to_string(entry.size) + " bytes, at most " +
                   std::to_string(max_size) + " expected)");

  // The local header repeats the name; its extra field (PyTorch pads with it
  // to align the data) may differ from the central one, so its own lengths
  // decide where the data begins.
  std::uint8_t local[LOCAL_HEADER_SIZE];
  read_at(entry.local_header_offset, local, LOCAL_HEADER_SIZE);
  if (le32(local) != LOCAL_HEADER_SIGNATURE)
    throw ZipError("damaged archive: bad local header for entry '" + entry.name + "'");
  const std::uint64_t name_len = le16(local + 26), extra_len = le16(local + 28);
  const std::uint64_t data_start = entry.local_header_offset + LOCAL_HEADER_SIZE + name_len + extra_len;
  // The name length must match the central entry, and the data must end before the central
  // directory.
  if (name_len != entry.name.size() || !fits(data_start, entry.compressed_size, central_directory_offset_))
    throw ZipError("truncated or damaged archive: the data of entry '" + entry.name + "' lies outside the file");
  std::string local_name(name_len, '\0');
  read_at(entry.local_header_offset + LOCAL_HEADER_SIZE, local_name.data(), name_len);
  if (local_name != entry.name)
    throw ZipError("damaged archive: the local header of entry '" + entry.name + "' names '" + local_name + "'");

  if (entry.method == METHOD_STORED) {
    out.resize(entry.size);
    read_at(data_start, out.data(), entry.size);
  } else {
    // compressed_ is a member, so its capacity is reused across reads.
    compressed_.resize(entry.compressed_size);
    read_at(data_start, compressed_.data(), entry.compressed_size);
    out.resize(entry.size);
    inflate_exact(compressed_, out, entry.name);
  }
  // Checks the final bytes for both methods; fuzzing builds skip this check.
  if (CHECK_CRC && crc_of(out.data(), out.size()) != entry.crc32)
    throw ZipError("damaged archive: entry '" + entry.name + "' fails its CRC-32 check");
}

}  // namespace morvelin
