// Builds small zip archives byte by byte for the checkpoint and zip reader
// tests: plain (no zip64), stored or deflated, with correct CRCs unless a
// test asks otherwise.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace morvelin::test {

using Bytes = std::vector<std::uint8_t>;

struct Record {
  std::string name;
  Bytes data;
};

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

inline Bytes deflate_raw(const Bytes& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A plain zip (no zip64), stored or deflated, with correct CRCs. `declared`
// lets a test lie about one entry's extracted size.
inline Bytes make_zip(const std::vector<Record>& records, bool deflated = false, const std::string& lie_about = "",
               std::uint32_t declared = 0) {
  Bytes out, directory;
  for (const Record& r : records) {
    const Bytes body = deflated ? deflate_raw(r.data) : r.data;
    const std::uint32_t crc = crc32_z(0, r.data.data(), r.data.size());
    const std::uint32_t size = r.name == lie_about ? declared : static_cast<std::uint32_t>(r.data.size());
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t method = deflated ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(body.size())), put32(out, size);
    put16(out, static_cast<std::uint32_t>(r.name.size())), put16(out, 0);
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, method);
    put16(directory, 0), put16(directory, 0);
    put32(directory, crc), put32(directory, static_cast<std::uint32_t>(body.size())), put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(r.name.size())), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory.insert(directory.end(), r.name.begin(), r.name.end());
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, static_cast<std::uint32_t>(records.size())), put16(out, static_cast<std::uint32_t>(records.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, cd_offset), put16(out, 0);
  return out;
}

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string write_bytes(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir.file(name);
  // A fresh file each time: ext4 flushes a file rewritten through truncation
  // when it is closed, which makes thousands of rewrites slow.
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace morvelin::test
