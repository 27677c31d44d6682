// The zip reader on small archives made byte by byte: stored and deflated
// entries read back exactly, every truncation is refused, and damaged or
// hostile archives give a ZipError that says what is wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/checkpoint/zip_archive.h"
#include "tests/test_support.h"
#include "tests/zip_test_util.h"

namespace morvelin {
namespace {

using test::Bytes;
using test::make_zip;
using test::Record;
using test::TempDir;
using test::write_bytes;

// A read limit far above every entry here, the largest being 100000 bytes, so no read in these
// tests is refused for size.
constexpr std::uint64_t NO_LIMIT = 1u << 30;
// make_zip writes no archive comment, so the end record is exactly the last 22 bytes of every
// archive it builds.
constexpr std::size_t END_RECORD = 22;  // without a comment

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Three entries in one fixed order. The counting bytes wrap modulo 256; for example, i = 40 gives
// 280, stored as 24.
std::vector<Record> three_records() {
  Bytes zeros(100000, 0);  // deflates to a few hundred bytes
  Bytes counting(1000);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 7);
  return {{"archive/data.pkl", text("\x80\x02N.")}, {"archive/data/0", counting}, {"archive/zeros", zeros}};
}

// Little-endian, as zip stores it. The top byte is widened to uint32 before its shift because a
// uint8 promotes to int, and 0x80 shifted by 24 does not fit an int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
// Bits of v above the low 16 are dropped.
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xff;
  b[at + 1] = (v >> 8) & 0xff;
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v & 0xffff);
  set16(b, at + 2, v >> 16);
}
// Where the end record and the first central directory entry start.
std::size_t end_record(const Bytes& b) { return b.size() - END_RECORD; }
// In the end record, make_zip puts the disk number at +4, the entry counts at +8 and +10, the
// directory size at +12 and the directory offset at +16. The damage cases below patch these
// fields.
std::size_t first_central_entry(const Bytes& b) { return get32(b, end_record(b) + 16); }

TEST(ZipArchive, ReadsStoredAndDeflatedEntriesExactly) {
  const TempDir dir;
  const std::vector<Record> records = three_records();
  // Each pass also checks that entries come back in written order and that find returns a pointer
  // into entries().
  for (const bool deflated : {false, true}) {
    SCOPED_TRACE(deflated ? "deflated" : "stored");
    ZipArchive zip(write_bytes(dir, "a.zip", make_zip(records, deflated)));
    ASSERT_EQ(zip.entries().size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ZipEntry& e = zip.entries()[i];  // in stored order
      EXPECT_EQ(e.name, records[i].name);
      EXPECT_EQ(e.size, records[i].data.size());
      EXPECT_EQ(e.method, deflated ? 8 : 0);
      EXPECT_EQ(zip.find(records[i].name), &e);
      Bytes out = {1, 2, 3};  // replaced, not appended to
      zip.read(e, out, NO_LIMIT);
      EXPECT_EQ(out, records[i].data);
    }
    // find matches whole names exactly and is case-sensitive: a shared prefix of two real names,
    // or a different case, finds nothing.
    EXPECT_EQ(zip.find("archive/data"), nullptr);
    EXPECT_EQ(zip.find("ARCHIVE/DATA.PKL"), nullptr);
  }
}

// An empty archive is only the 22-byte end record. An empty entry reads with a limit of 0 and
// still clears the output.
TEST(ZipArchive, EmptyArchiveAndEmptyEntry) {
  const TempDir dir;
  EXPECT_TRUE(ZipArchive(write_bytes(dir, "empty.zip", make_zip({}))).entries().empty());
  ZipArchive zip(write_bytes(dir, "one.zip", make_zip({{"nothing", {}}})));
  Bytes out = {9};
  zip.read(zip.entries().at(0), out, 0);
  EXPECT_TRUE(out.empty());
}

TEST(ZipArchive, EveryTruncationIsRefused) {
  const TempDir dir;
  for (const bool deflated : {false, true}) {
    const Bytes whole = make_zip(three_records(), deflated);
    // Every cut within 200 bytes of either end is tried one byte at a time, so each partial end
    // record and the first headers are covered; the middle is sampled every 97 bytes. keep = 0
    // tries an empty file.
    for (std::size_t keep = 0; keep < whole.size(); keep += keep < 200 || keep + 200 > whole.size() ? 1 : 97) {
      const std::string path = write_bytes(dir, "cut.zip", Bytes(whole.begin(), whole.begin() + keep));
      EXPECT_THROW(ZipArchive{path}, ZipError) << (deflated ? "deflated" : "stored") << ", kept " << keep;
    }
  }
}

// The archive is built by a function, so each case makes its bytes only when its test runs.
struct Damage {
  const char* what;
  std::function<Bytes()> archive;
  const char* message;        // part of the ZipError's text
  std::uint64_t max_size = NO_LIMIT;  // for read()
};

Bytes patched(bool deflated, const std::function<void(Bytes&)>& patch) {
  Bytes b = make_zip(three_records(), deflated);
  patch(b);
  return b;
}

// The patch offsets follow make_zip's layout. In a central entry, flags sit at +8, method at +10
// and the local header offset at +42. A local header is 30 bytes, so the first name starts at 30,
// and its 16 characters put the first data byte at 30 + 16.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> cases = {
      {"a text file", [] { return text("this is not an archive, only some words in a file\n"); }, "not a zip archive"},
      {"a few bytes", [] { return text("PK"); }, "file too short"},
      {"a multi-part archive", [] { return patched(false, [](Bytes& b) { set16(b, end_record(b) + 4, 1); }); },
       "multi-part"},
      {"a directory beyond the end of the file",
       [] { return patched(false, [](Bytes& b) { set32(b, end_record(b) + 16, static_cast<std::uint32_t>(b.size())); }); },
       "central directory lies outside the file"},
      {"more entries than the directory can hold",
       [] { return patched(false, [](Bytes& b) { set16(b, end_record(b) + 8, 1000), set16(b, end_record(b) + 10, 1000); }); },
       "cannot fit"},
      {"zip64 markers without zip64 records",
       [] { return patched(false, [](Bytes& b) { set32(b, end_record(b) + 12, 0xffffffffu); }); },
       "zip64 fields without a zip64 end record"},
      {"an entry whose header lies past the data",
       [] { return patched(false, [](Bytes& b) { set32(b, first_central_entry(b) + 42, 0x7fffffffu); }); },
       "starts outside the file's data area"},
      {"a name given twice",
       [] { return make_zip({{"same", text("a")}, {"same", text("b")}}); }, "appears twice"},
      {"an encrypted entry",
       [] { return patched(false, [](Bytes& b) { set16(b, first_central_entry(b) + 8, 1); }); }, "is encrypted"},
      {"an unknown compression method",
       [] { return patched(false, [](Bytes& b) { set16(b, first_central_entry(b) + 10, 12); }); },
       "compression method 12"},
      {"a stored entry with two sizes", [] { return make_zip(three_records(), false, "archive/data/0", 999); },
       "two different sizes"},
      {"a deflated entry longer than declared", [] { return make_zip(three_records(), true, "archive/zeros", 99999); },
       "does not inflate to the"},
      {"a deflated entry shorter than declared", [] { return make_zip(three_records(), true, "archive/zeros", 100001); },
       "does not inflate to the"},
      {"an entry larger than the caller accepts", [] { return make_zip(three_records(), true); }, "is too large", 99999},
      {"a local header naming another entry",
       [] { return patched(false, [](Bytes& b) { b[30] = 'X'; }); }, "names 'Xrchive/data.pkl'"},
      {"a local header that is no header",
       [] { return patched(false, [](Bytes& b) { b[0] = 'Q'; }); }, "bad local header"},
      {"a flipped data byte", [] { return patched(false, [](Bytes& b) { b[30 + 16] ^= 0x40; }); }, "CRC-32"},
      {"a deflate stream with a reserved block type",
       // The first entry's data starts at 30 + 16: its first byte holds the
       // block type, which 11 makes invalid.
       [] { return patched(true, [](Bytes& b) { b[30 + 16] |= 0x06; }); }, "'archive/data.pkl' is damaged"},
  };
  // A function-local static is built on first call, which lets the instantiation below read its
  // size during static initialisation.
  return cases;
}

// The parameter is an index into damages().
class ZipDamage : public ::testing::TestWithParam<std::size_t> {};

// Opening and reading every entry must end in a ZipError naming the fault.
TEST_P(ZipDamage, IsRefusedWithAClearError) {
  const Damage& c = damages()[GetParam()];
  const TempDir dir;
  const std::string path = write_bytes(dir, "damaged.zip", c.archive());
  // Opening and reading share one try block: sizes, CRCs and inflation are checked only when an
  // entry is read.
  try {
    ZipArchive zip(path);
    Bytes out;
    for (const ZipEntry& e : zip.entries()) zip.read(e, out, c.max_size);
    // Reaching this line means neither opening nor reading threw.
    ADD_FAILURE() << c.what << ": accepted";
  } catch (const ZipError& e) {
    // The expected message only has to appear somewhere in the error text.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
  }
}

// One test instance per damage case, in list order.
INSTANTIATE_TEST_SUITE_P(Archives, ZipDamage, ::testing::Range<std::size_t>(0, damages().size()));

// An absent file must also raise ZipError rather than some other exception.
TEST(ZipArchive, MissingFileIsAZipError) {
  const TempDir dir;
  EXPECT_THROW(ZipArchive{dir.file("absent.zip")}, ZipError);
}

}  // namespace
}  // namespace morvelin
