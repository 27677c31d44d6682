// Fuzz target for the checkpoint reader: any byte string, loaded as a .th
// file, must give either a checkpoint or a CheckpointError. Anything else (a
// crash, a sanitizer report, another exception, a giant allocation) is a bug.
//
// With clang and -DMORVELIN_FUZZ=ON this builds as a libFuzzer program with
// address and undefined-behaviour sanitizers, started from the seed corpus the
// replay driver writes (the seeds are made here, not kept as binary files):
//   fuzz_checkpoint_replay --write-corpus corpus && fuzz_checkpoint -rss_limit_mb=2048 corpus/
// With any compiler the same file builds the replay driver:
//   fuzz_checkpoint_replay FILE_OR_FOLDER...   loads each file (each file of a
//                                              folder) as one input
//   fuzz_checkpoint_replay --write-corpus DIR  writes the seed corpus: a small
//                                              valid checkpoint and damaged
//                                              forms of it
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checkpoint/checkpoint.h"
#ifndef MORVELIN_LIBFUZZER
#include "fuzz/replay.h"
#endif

namespace {

// The input goes through a real file, as the reader takes a path. tmpfs when
// there is one, and a fresh file each time (rewriting one file in place is
// slow on ext4).
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/morvelin-fuzz-" + std::to_string(::getpid()) + ".th";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path();
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    morvelin::load_checkpoint(path);
  } catch (const morvelin::CheckpointError&) {
  }
  std::remove(path.c_str());
  return 0;
}

#ifndef MORVELIN_LIBFUZZER
namespace {

// A string literal that may hold NUL bytes.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

void put(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xff);
}

// A checkpoint of two float tensors, one a transposed view, and a Fraction:
// small enough for a fuzzer to mutate quickly, reaching every part of the reader.
std::string small_checkpoint() {
  auto text = [](const std::string& t) {
    std::string s = "X";
    put(s, static_cast<std::uint32_t>(t.size()), 4);
    return s + t;
  };
  const std::string rebuild = "ctorch._utils\n_rebuild_tensor_v2\n";
  const std::string pid = "(" + text("storage") + "ctorch\nFloatStorage\n" + text("0") + text("cpu") + "K\x06tQ";
  const std::string hooks = std::string("\x89") + "ccollections\nOrderedDict\n)R";
  std::string pkl = std::string("\x80\x02}(") + text("klass") + "cdemucs.htdemucs\nHTDemucs\n" + text("args") + ")" +
                    text("kwargs") + "}(" + text("segment") + "cfractions\nFraction\n" + text("39/5") + "\x85R" +
                    text("sources") + "](" + text("drums") + text("bass") + "eu" + text("state") + "}(" +
                    text("w") + rebuild + "(" + pid + raw("K\x00(K\x02K\x03t(K\x03K\x01t") + hooks + "tR" + text("t") +
                    rebuild + "(" + pid + raw("K\x00(K\x03K\x02t(K\x01K\x03t") + hooks + "tRuu.";
  std::string weights;
  for (int i = 0; i < 6; ++i) {
    const float f = static_cast<float>(i);
    weights.append(reinterpret_cast<const char*>(&f), sizeof f);
  }
  const std::vector<std::pair<std::string, std::string>> records = {{"archive/data.pkl", pkl},
                                                                    {"archive/data/0", weights}};
  std::string zip, directory;
  for (const auto& [name, body] : records) {
    std::uint32_t crc = 0xffffffffu;  // CRC-32, bit by bit: the driver needs no zlib of its own
    for (unsigned char c : body) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    put(zip, 0x04034b50, 4), put(zip, 20, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0, 4);
    put(zip, crc, 4), put(zip, n, 4), put(zip, n, 4), put(zip, static_cast<std::uint32_t>(name.size()), 2);
    put(zip, 0, 2);
    zip += name + body;
    put(directory, 0x02014b50, 4), put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2);
    put(directory, 0, 2), put(directory, 0, 4), put(directory, crc, 4), put(directory, n, 4), put(directory, n, 4);
    put(directory, static_cast<std::uint32_t>(name.size()), 2), put(directory, 0, 4), put(directory, 0, 4);
    put(directory, 0, 4), put(directory, offset, 4);
    directory += name;
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(zip.size());
  zip += directory;
  put(zip, 0x06054b50, 4), put(zip, 0, 4), put(zip, 2, 2), put(zip, 2, 2);
  put(zip, static_cast<std::uint32_t>(directory.size()), 4), put(zip, cd_offset, 4), put(zip, 0, 2);
  return zip;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The seed corpus: the small checkpoint, its first half, a copy whose end
// record claims 255 entries, and a bare legacy (non-zip) pickle header.
void write_corpus(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string small = small_checkpoint();
  write_file(dir / "small.th", small);
  // The seed must itself be a valid checkpoint, or the corpus starts nowhere.
  const morvelin::Checkpoint ck = morvelin::load_checkpoint((dir / "small.th").string());
  write_file(dir / "truncated.th", small.substr(0, small.size() / 2));
  std::string bad_directory = small;
  bad_directory[bad_directory.size() - 22 + 10] = '\xff';  // the end record's total entry count
  write_file(dir / "bad_directory.th", bad_directory);
  write_file(dir / "legacy_pickle.th", raw("\x80\x02\x8a\x0a\x6c\x7a\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19\x2e"));
  std::cout << "wrote the seed corpus in " << dir.string() << " (" << small.size() << "-byte seed, "
            << ck.state.size() << " tensors)\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-corpus") == 0) {
    write_corpus(argv[2]);
    return 0;
  }
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE_OR_FOLDER...  |  --write-corpus DIR\n";
    return 2;
  }
  return morvelin::fuzz::replay_inputs(argc, argv, 1);
}
#endif
