/*
 * Tests the checkpoint loader on zip archives holding a pickled package (klass, args, kwargs,
 * state of tensors) plus raw storage records. Fixture checkpoints are checked for every kwarg, and
 * for every tensor's name, shape and value in stored order, with half floats compared against an
 * independent decoder. Hand-written protocol-2 pickles, built by the small helpers and wrapped by
 * make_zip, exercise views, offsets, precisions, byte order and kwargs conversion. A table of
 * damaged or foreign files must each raise a CheckpointError whose message starts with the path. A
 * last test truncates and randomly corrupts a small package.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "core/checkpoint/checkpoint.h"
#include "core/checkpoint/float16.h"
#include "core/checkpoint/zip_archive.h"
#include "tests/test_support.h"
#include "tests/zip_test_util.h"

namespace morvelin {
namespace {

using test::Bytes;
using test::fixture_path;
using test::make_zip;
using test::put16;
using test::read_bytes;
using test::Record;
using test::TempDir;
using test::write_bytes;

// TINY is the base that edited_tiny, cut_record and tiny_cut_at alter; FULL is only read.
const std::string TINY = "demucs/htdemucs_tiny_random.th";
const std::string FULL = "demucs/htdemucs_6s_random.th";

// ---------------------------------------------------------------------------
// Small helpers that build checkpoint files byte by byte (the zip around them
// comes from tests/zip_test_util.h).

// Every record of a real checkpoint, in stored order (read once).
const std::vector<Record>& tiny_records() {
  // The lambda runs once on first call, so every test shares one decoded copy of the records.
  static const std::vector<Record> records = [] {
    ZipArchive zip(fixture_path(TINY));
    std::vector<Record> all;
    for (const ZipEntry& e : zip.entries()) {
      all.push_back({e.name, {}});
      zip.read(e, all.back().data, 1u << 30);
    }
    return all;
  }();
  return records;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tiny checkpoint with `from` replaced by `to` in record `name`
// (data.pkl unless said), or with that record cut to `keep` bytes.
std::string edited_tiny(const TempDir& dir, const std::string& from, const std::string& to,
                        const std::string& name = "archive/data.pkl") {
  // Copied by value, so edits never reach the shared static records.
  std::vector<Record> records = tiny_records();
  for (Record& r : records) {
    if (r.name != name) continue;
    std::string s(r.data.begin(), r.data.end());
    const std::size_t at = s.find(from);
    // Only the first occurrence of `from` in the named record is replaced.
    EXPECT_NE(at, std::string::npos) << "fixture lacks the bytes to edit";
    s.replace(at, from.size(), to);
    r.data = as_bytes(s);
  }
  return write_bytes(dir, "edited.th", make_zip(records));
}

// Shortens one record to `keep` bytes, and make_zip rebuilds the archive around the shortened
// data.
std::string cut_record(const TempDir& dir, const std::string& name, std::size_t keep) {
  std::vector<Record> records = tiny_records();
  for (Record& r : records)
    if (r.name == name) r.data.resize(keep);
  return write_bytes(dir, "cut.th", make_zip(records));
}

// Pickle pieces (protocol 2), enough to write small model packages.
std::string le(std::uint32_t v) {
  // Four bytes, low byte first. For example, 6 becomes 06 00 00 00.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xff);
  return s;
}
// Pickle BINUNICODE: opcode 'X', the byte length, then the raw bytes.
std::string str(const std::string& s) { return "X" + le(static_cast<std::uint32_t>(s.size())) + s; }
// Pickle BININT: opcode 'J' with the signed value stored through its unsigned bits, so -4 is
// written as 0xfffffffc.
std::string num(std::int32_t v) { return "J" + le(static_cast<std::uint32_t>(v)); }
// Pickle GLOBAL: opcode 'c', then module and name, each ending in a newline.
std::string glob(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
// MARK, the items, then TUPLE.
std::string tuple(const std::vector<std::int32_t>& v) {
  std::string s = "(";
  for (std::int32_t x : v) s += num(x);
  return s + "t";
}
// The persistent id tuple ('storage', torch.<type>, key, 'cpu', numel), then BINPERSID 'Q'. The
// loader reads the bytes from record <prefix>/data/<key>, as the "archive/data/0" and
// "model/data/0" records below show.
std::string storage(const std::string& type, const std::string& key, std::int32_t numel) {
  return "(" + str("storage") + glob("torch", type) + str(key) + str("cpu") + num(numel) + "tQ";
}
// Builds the call _rebuild_tensor_v2(storage, offset, size, stride, False, OrderedDict()). '\x89'
// is NEWFALSE, ')R' calls OrderedDict with an empty tuple, and 'tR' closes the argument tuple and
// makes the call.
std::string tensor(const std::string& storage_pid, std::int32_t offset, const std::vector<std::int32_t>& size,
                   const std::vector<std::int32_t>& stride) {
  return glob("torch._utils", "_rebuild_tensor_v2") + "(" + storage_pid + num(offset) + tuple(size) + tuple(stride) +
         "\x89" + glob("collections", "OrderedDict") + ")R" + "tR";
}
// {'klass': HTDemucs, 'args': (), 'kwargs': {<kwargs>}, 'state': {<state>}}
std::string package(const std::string& kwargs_items, const std::string& state_items) {
  // Both dicts are built as EMPTY_DICT, MARK, alternating key and value pickles, then SETITEMS
  // 'u'. ')' is the empty args tuple and '.' ends the stream.
  return std::string("\x80\x02}(") + str("klass") + glob("demucs.htdemucs", "HTDemucs") + str("args") + ")" +
         str("kwargs") + "}(" + kwargs_items + "u" + str("state") + "}(" + state_items + "u" + "u.";
}

// Copies the floats' in-memory bytes, which on a little-endian host is the default stored order.
Bytes floats(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A small checkpoint with one float32 tensor.
std::vector<Record> small_package(const std::string& kwargs_items = str("x") + num(1)) {
  // One storage of six floats viewed as a contiguous 2x3 tensor 'w', plus a version record. The
  // kwargs default to x = 1.
  return {{"archive/data.pkl", as_bytes(package(kwargs_items, str("w") + tensor(storage("FloatStorage", "0", 6), 0,
                                                                                     {2, 3}, {3, 1})))},
          {"archive/data/0", floats({1, 2, 3, 4, 5, 6})},
          {"archive/version", as_bytes("3\n")}};
}

// Independent fp16 decoding: sign * 2^(e-15) * (1 + m/1024), subnormals 2^-14 * m/1024.
double half_reference(std::uint16_t h) {
  // An exponent of 31 gives infinity or NaN, and 0 gives subnormals m * 2^-24. Otherwise the value
  // is (1024 + m) * 2^(e-25). For 0x3c00, e = 15 and m = 0, giving 1024 * 2^-10 = 1.
  const int sign = (h >> 15) ? -1 : 1;
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  if (e == 31) return m ? NAN : sign * INFINITY;
  // The int sign times 0.0 gives -0.0 for 0x8000, which the signbit check below relies on.
  if (e == 0) return sign * std::ldexp(m, -24);
  return sign * std::ldexp(1024 + m, e - 25);
}

// Joins dimensions with 'x', e.g. {2, 3} becomes "2x3". A scalar's empty shape gives "".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "x" : "") + std::to_string(shape[i]);
  return s;
}

void expect_same(const std::pair<std::string, CheckpointTensor>& a, const std::pair<std::string, CheckpointTensor>& b) {
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second.shape, b.second.shape) << a.first;
  EXPECT_EQ(a.second.values, b.second.values) << a.first;
}

// ---------------------------------------------------------------------------

TEST(HalfPrecision, EveryBitPatternMatchesDirectDecoding) {
  // The counter is 32-bit so the loop can reach 0xffff and stop. NaN never compares equal, so only
  // NaN-ness is checked. signbit separates +0 from -0, which == treats as equal.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const float got = half_to_float(static_cast<std::uint16_t>(h));
    const double want = half_reference(static_cast<std::uint16_t>(h));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << std::hex << h;
    } else {
      ASSERT_EQ(got, want) << std::hex << h;
      ASSERT_EQ(std::signbit(got), std::signbit(want)) << std::hex << h;
    }
  }
}

TEST(HalfPrecision, BFloat16IsTheUpperHalfOfAFloat) {
  // A bfloat16 word becomes the top half of a float32: 0x3f80 becomes 0x3f800000, which is 1.0.
  // 0x0001 becomes 2^16 * 2^-149, which is 2^-133.
  EXPECT_EQ(bfloat16_to_float(0x3f80), 1.0f);
  EXPECT_EQ(bfloat16_to_float(0xc040), -3.0f);
  EXPECT_EQ(bfloat16_to_float(0x0001), std::ldexp(1.0f, -133));  // subnormal
  EXPECT_TRUE(std::isinf(bfloat16_to_float(0x7f80)));
}

// Per fixture: the keys file, the channel count, the segment fraction, and the total element count
// over all tensors.
struct FixtureCase {
  std::string file, keys;
  std::int64_t channels, numerator, denominator, parameters;
};

class CheckpointFixture : public ::testing::TestWithParam<FixtureCase> {};

// After the kwargs, the i-th line of the keys file must name the i-th state tensor and give its
// shape. The value count must equal the product of the shape.
TEST_P(CheckpointFixture, LoadsKlassKwargsAndEveryTensorInStoredOrder) {
  MORVELIN_NEEDS_SHARED();
  const FixtureCase& c = GetParam();
  const Checkpoint ck = load_checkpoint(fixture_path(c.file));
  EXPECT_EQ(ck.klass, "demucs.htdemucs.HTDemucs");
  EXPECT_EQ(ck.args, nlohmann::json::array());

  const nlohmann::json& kw = ck.kwargs;
  EXPECT_EQ(kw.size(), 62u);  // every key the release stores, none dropped
  EXPECT_EQ(kw["sources"], nlohmann::json({"drums", "bass", "other", "vocals", "guitar", "piano"}));
  EXPECT_EQ(kw["segment"], nlohmann::json({{"numerator", c.numerator}, {"denominator", c.denominator}}));
  EXPECT_EQ(kw["samplerate"], 44100);
  EXPECT_EQ(kw["audio_channels"], 2);
  EXPECT_EQ(kw["channels"], c.channels);
  EXPECT_TRUE(kw["channels_time"].is_null());
  EXPECT_EQ(kw["cac"], true);
  EXPECT_EQ(kw["wiener_residual"], false);
  EXPECT_EQ(kw["multi_freqs"], nlohmann::json::array());
  EXPECT_EQ(kw["t_cape_glob_loc_scale"], nlohmann::json({5000.0, 1.0, 1.4}));
  EXPECT_DOUBLE_EQ(kw["freq_emb"].get<double>(), 0.2);
  EXPECT_EQ(kw["t_mask_type"], "diag");
  EXPECT_EQ(kw["t_sparse_attn_window"], 400);
  EXPECT_EQ(kw["rescale"], 0.1);
  EXPECT_FALSE(kw.contains("training_args"));

  // key<TAB>shape<TAB>dtype per line, after a comment line.
  std::ifstream keys(fixture_path(c.keys));
  std::string line;
  // Skips the comment line.
  std::getline(keys, line);
  std::size_t i = 0;
  std::int64_t parameters = 0;
  while (std::getline(keys, line)) {
    std::istringstream fields(line);
    std::string name, shape;
    std::getline(fields, name, '\t');
    std::getline(fields, shape, '\t');
    ASSERT_LT(i, ck.state.size());
    EXPECT_EQ(ck.state[i].first, name) << i;
    EXPECT_EQ(shape_text(ck.state[i].second.shape), shape) << name;
    std::int64_t numel = 1;
    // An empty shape leaves numel at 1, the single value of a scalar.
    for (int64_t d : ck.state[i].second.shape) numel *= d;
    EXPECT_EQ(ck.state[i].second.values.size(), static_cast<std::size_t>(numel)) << name;
    parameters += numel;
    ++i;
  }
  // Both counts are checked, so neither the file nor the state can have extra entries.
  EXPECT_EQ(i, 525u);
  EXPECT_EQ(ck.state.size(), 525u);
  EXPECT_EQ(parameters, c.parameters);
  // find returns a pointer, and nullptr for an absent name.
  ASSERT_NE(ck.find("freq_emb.embedding.weight"), nullptr);
  EXPECT_EQ(ck.find("freq_emb.embedding.weight")->shape, (std::vector<int64_t>{512, c.channels}));
  EXPECT_EQ(ck.find("no.such.tensor"), nullptr);
}

// Parameter names come from the channel count: 48 is Full, anything else Tiny.
INSTANTIATE_TEST_SUITE_P(
    Models, CheckpointFixture,
    ::testing::Values(
        // The full model pickles its segment as Fraction('39/5'), the tiny one as Fraction(39, 50).
        FixtureCase{FULL, "demucs/htdemucs_6s_state_keys.txt", 48, 39, 5, 27414996},
        FixtureCase{TINY, "demucs/htdemucs_tiny_state_keys.txt", 8, 39, 50, 783916}),
    [](const auto& info) { return info.param.channels == 48 ? std::string("Full") : std::string("Tiny"); });

TEST(CheckpointValues, FullModelMatchesHandDecodedHalfFloats) {
  MORVELIN_NEEDS_SHARED();
  // Raw fp16 words read from archive/data/0 and archive/data/524 of the file.
  const Checkpoint ck = load_checkpoint(fixture_path(FULL));
  const std::vector<float>& first = ck.find("encoder.0.conv.weight")->values;
  EXPECT_EQ(first[0], half_reference(0x9551));  // -0.0012979507446289062
  EXPECT_EQ(first[1], half_reference(0x2df3));  //  0.09295654296875
  EXPECT_EQ(first[3], half_reference(0xb015));  // -0.1275634765625
  // The same value as a float literal, independent of half_reference.
  EXPECT_EQ(first[0], -0.0012979507446289062f);
  const std::vector<float>& last = ck.state.back().second.values;
  EXPECT_EQ(ck.state.back().first, "crosstransformer.layers_t.4.gamma_2.scale");
  EXPECT_EQ(last[last.size() - 2], half_reference(0x319e));  // 0.175537109375
  EXPECT_EQ(last.back(), 0.240966796875f);
}

// Each element is rebuilt from two raw bytes, low byte first, and decoded by half_reference. So
// the loader's conversion is checked tensor by tensor against the stored record.
TEST(CheckpointValues, EveryTinyTensorEqualsItsStorageDecodedByHand) {
  MORVELIN_NEEDS_SHARED();
  // This file stores tensor i in record archive/data/<i>, contiguous from offset 0.
  const Checkpoint ck = load_checkpoint(fixture_path(TINY));
  ZipArchive zip(fixture_path(TINY));
  Bytes raw;
  for (std::size_t i = 0; i < ck.state.size(); ++i) {
    zip.read(*zip.find("archive/data/" + std::to_string(i)), raw, 1u << 30);
    const std::vector<float>& v = ck.state[i].second.values;
    ASSERT_EQ(raw.size(), 2 * v.size()) << ck.state[i].first;
    for (std::size_t k = 0; k < v.size(); ++k)
      ASSERT_EQ(v[k], half_reference(std::uint16_t(raw[2 * k] | (raw[2 * k + 1] << 8)))) << ck.state[i].first << k;
  }
}

// The same records rewritten with make_zip's compression flag set. They must give identical names,
// shapes, values and kwargs.
TEST(CheckpointValues, DeflatedArchiveGivesTheSameTensors) {
  MORVELIN_NEEDS_SHARED();
  TempDir dir;
  const std::string path = write_bytes(dir, "deflated.th", make_zip(tiny_records(), true));
  const Checkpoint stored = load_checkpoint(fixture_path(TINY));
  const Checkpoint deflated = load_checkpoint(path);
  ASSERT_EQ(deflated.state.size(), stored.state.size());
  for (std::size_t i = 0; i < stored.state.size(); ++i) expect_same(deflated.state[i], stored.state[i]);
  EXPECT_EQ(deflated.kwargs, stored.kwargs);
}

// Views, offsets, precisions and the byte order, on a hand-made package.
TEST(CheckpointValues, ReadsViewsOffsetsAndEveryFloatPrecision) {
  // Every float tensor names storage key "0", so all the float views read the same twelve values
  // 0..11.
  const std::string f32 = storage("FloatStorage", "0", 12);
  std::string items;
  items += str("z_offset") + tensor(f32, 2, {2, 3}, {3, 1});
  // Size {3, 2} with stride {1, 3} puts element (i, j) at i + 3j. That reads 0, 3, 1, 4, 2, 5 in
  // row order.
  items += str("a_transposed") + tensor(storage("FloatStorage", "0", 12), 0, {3, 2}, {1, 3});
  items += str("m_scalar") + tensor(storage("FloatStorage", "0", 12), 5, {}, {});
  items += str("empty") + tensor(storage("FloatStorage", "0", 12), 0, {0, 4}, {4, 1});
  items += str("double") + tensor(storage("DoubleStorage", "1", 2), 0, {2}, {1});
  // Offset 1 selects the second bfloat16 word, bytes 40 c0, which is 0xc040, or -3.
  items += str("bf16") + tensor(storage("BFloat16Storage", "2", 2), 1, {1}, {1});
  items += str("half") + tensor(storage("HalfStorage", "3", 2), 0, {2}, {1});
  // The state keeps "z_offset" in first place, but its values come from this offset-0, one-element
  // view: {0}.
  items += str("z_offset") + tensor(f32, 0, {1}, {1});  // a repeated key keeps its place, takes the new value
  // Fraction("-78/10") must reduce to -39/5, and Fraction(6, -4) to -3/2 with the sign on the
  // numerator. 'l' closes a list, '\x88' is NEWTRUE and 'N' is None. The OrderedDict is called
  // with a list of pairs, and its BUILD with {'_metadata': {}} is accepted and dropped.
  const std::string kwargs = str("seg_text") + glob("fractions", "Fraction") + "(" + str("-78/10") + "tR" +
                             str("seg_ints") + glob("fractions", "Fraction") + "(" + num(6) + num(-4) + "tR" +
                             str("nested") + "}(" + str("list") + "(" + num(1) + "\x88N" + "G" +
                             std::string("\x3f\xf8\0\0\0\0\0\0", 8) + "l" + str("pair") + tuple({7, 8}) + "u" +
                             str("ordered") + glob("collections", "OrderedDict") + "(((" + str("k") + num(3) +
                             "tltR" + "}(" + str("_metadata") + "}ub";  // a state_dict's attribute, dropped

  // The doubles are narrowed to float, so 0.1 is compared as 0.1f.
  double d[2] = {0.1, -2.5};
  Bytes doubles(16);
  std::memcpy(doubles.data(), d, 16);
  std::vector<Record> records = {{"model/data.pkl", as_bytes(package(kwargs, items))},
                                 {"model/data/0", floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
                                 {"model/data/1", doubles},
                                 {"model/data/2", {0x80, 0x3f, 0x40, 0xc0}},
                                 {"model/data/3", {0x00, 0x3c, 0x00, 0xc0}}};
  TempDir dir;
  const Checkpoint ck = load_checkpoint(write_bytes(dir, "views.th", make_zip(records)));
  ASSERT_EQ(ck.state.size(), 7u);
  const std::vector<std::string> order = {"z_offset", "a_transposed", "m_scalar", "empty", "double", "bf16", "half"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(ck.state[i].first, order[i]);
  EXPECT_EQ(ck.find("z_offset")->values, std::vector<float>({0}));
  EXPECT_EQ(ck.find("a_transposed")->values, std::vector<float>({0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(ck.find("a_transposed")->shape, std::vector<int64_t>({3, 2}));
  EXPECT_EQ(ck.find("m_scalar")->values, std::vector<float>({5}));
  EXPECT_TRUE(ck.find("m_scalar")->shape.empty());
  EXPECT_TRUE(ck.find("empty")->values.empty());
  EXPECT_EQ(ck.find("empty")->shape, std::vector<int64_t>({0, 4}));
  EXPECT_EQ(ck.find("double")->values, std::vector<float>({0.1f, -2.5f}));
  EXPECT_EQ(ck.find("bf16")->values, std::vector<float>({-3.0f}));
  EXPECT_EQ(ck.find("half")->values, std::vector<float>({1.0f, -2.0f}));

  EXPECT_EQ(ck.kwargs["seg_text"], nlohmann::json({{"numerator", -39}, {"denominator", 5}}));
  EXPECT_EQ(ck.kwargs["seg_ints"], nlohmann::json({{"numerator", -3}, {"denominator", 2}}));
  EXPECT_EQ(ck.kwargs["nested"]["list"], nlohmann::json({1, true, nullptr, 1.5}));
  EXPECT_EQ(ck.kwargs["nested"]["pair"], nlohmann::json({7, 8}));
  EXPECT_EQ(ck.kwargs["ordered"], nlohmann::json({{"k", 3}}));

  // The same package declared big-endian: every element is byte-swapped.
  for (Record& r : records) {
    // Each element's bytes are reversed at its own width: 2 for half and bfloat16, 4 for float, 8
    // for double. The pickle is unchanged.
    if (r.name == "model/data/3") r.data = {0x3c, 0x00, 0xc0, 0x00};
    if (r.name == "model/data/0")
      for (std::size_t i = 0; i < r.data.size(); i += 4) std::reverse(&r.data[i], &r.data[i] + 4);
    if (r.name == "model/data/1")
      for (std::size_t i = 0; i < r.data.size(); i += 8) std::reverse(&r.data[i], &r.data[i] + 8);
    if (r.name == "model/data/2") r.data = {0x3f, 0x80, 0xc0, 0x40};
  }
  // With this record present, the reversed data must give exactly the tensors read before.
  records.push_back({"model/byteorder", as_bytes("big")});
  const Checkpoint big = load_checkpoint(write_bytes(dir, "big.th", make_zip(records)));
  ASSERT_EQ(big.state.size(), ck.state.size());
  for (std::size_t i = 0; i < ck.state.size(); ++i) expect_same(big.state[i], ck.state[i]);
}

// Bulk conversion (which may use the processor's own instructions) agrees
// with the direct decoding for every pattern, at any alignment.
TEST(CheckpointValues, EveryHalfPatternThroughATensor) {
  // "shifted" starts 3 elements (6 bytes) in and is 65533 long, so the run begins off even
  // boundaries and has an odd length.
  Bytes halves;
  for (std::uint32_t h = 0; h <= 0xffff; ++h) put16(halves, h);
  const std::string pid = storage("HalfStorage", "0", 65536);
  const std::string items = str("all") + tensor(pid, 0, {65536}, {1}) + str("shifted") + tensor(pid, 3, {65533}, {1});
  TempDir dir;
  const Checkpoint ck = load_checkpoint(
      write_bytes(dir, "halves.th", make_zip({{"a/data.pkl", as_bytes(package("", items))}, {"a/data/0", halves}})));
  for (const char* name : {"all", "shifted"}) {
    const std::vector<float>& v = ck.find(name)->values;
    // The first letter picks the offset: 0 for "all", 3 for "shifted". Element i then holds
    // pattern first + i.
    const std::uint32_t first = name[0] == 'a' ? 0 : 3;
    ASSERT_EQ(v.size(), 65536u - first);
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      const double want = half_reference(static_cast<std::uint16_t>(first + i));
      if (std::isnan(want)) ASSERT_TRUE(std::isnan(v[i])) << name << i;
      else ASSERT_EQ(v[i], want) << name << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals: each damaged or foreign file gives a CheckpointError naming the
// path and what is wrong.

struct Refusal {
  std::string label;
  std::function<std::string(const TempDir&)> make;  // returns the path to load
  std::string expected;                             // part of the message
};

// Truncates the whole file to a fraction of its size. 0.5 keeps the first half and loses the zip's
// central directory at the end.
std::string tiny_cut_at(const TempDir& dir, double fraction) {
  Bytes b = read_bytes(fixture_path(TINY));
  b.resize(static_cast<std::size_t>(b.size() * fraction));
  return write_bytes(dir, "cut.th", b);
}

// A function-local static, so the instantiation and the test body index the same table.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> all = {
      {"unexpected global as a value",
       [](const TempDir& d) { return edited_tiny(d, "cdemucs.htdemucs\nHTDemucs\n", "cos\nsystem\n"); },
       "global 'os.system' is not allowed"},
      {"unexpected global called",
       [](const TempDir& d) { return edited_tiny(d, "cfractions\nFraction\n", "cbuiltins\neval\n"); },
       "global 'builtins.eval' is not allowed"},
      {"allowed name called",
       [](const TempDir& d) { return edited_tiny(d, "cfractions\nFraction\n", "cdemucs.htdemucs\nHTDemucs\n"); },
       "calling 'demucs.htdemucs.HTDemucs' is not allowed"},
      {"archive cut in half", [](const TempDir& d) { return tiny_cut_at(d, 0.5); }, "truncated"},
      {"archive missing its last byte",
       [](const TempDir& d) {
         // Dropping only the final byte leaves the zip's end record incomplete.
         Bytes b = read_bytes(fixture_path(TINY));
         b.pop_back();
         return write_bytes(d, "cut.th", b);
       },
       "truncated"},
      {"pickle cut short", [](const TempDir& d) { return cut_record(d, "archive/data.pkl", 30000); },
       "data.pkl: pickle data ends"},
      {"storage shorter than declared", [](const TempDir& d) { return cut_record(d, "archive/data/4", 30); },
       "storage '4' of tensor 'encoder.0.dconv.layers.0.0.weight' is too short"},
      {"tensor reaching past its storage",
       // The first tensor (8x4x8x1) declares a storage of 256 elements: say 255.
       [](const TempDir& d) { return edited_tiny(d, std::string("cpuq\x59M\x00\x01t", 9), std::string("cpuq\x59M\xff\x00t", 9)); },
       "tensor 'encoder.0.conv.weight' reaches element 255 of storage '0', which holds 255 elements"},
      {"damaged weights byte",
       [](const TempDir& d) {
         // Flips one bit in a byte the test expects inside stored data. The archive still parses,
         // but the record's checksum no longer matches.
         Bytes b = read_bytes(fixture_path(TINY));
         b[1000000] ^= 0x40;
         return write_bytes(d, "flipped.th", b);
       },
       "fails its CRC-32 check"},
      {"missing file", [](const TempDir& d) { return d.file("absent.th"); }, ": file not found"},
      {"text file", [](const TempDir& d) { return write_bytes(d, "notes.th", as_bytes("hello, this is no archive\n")); },
       "not a zip archive"},
      {"legacy torch format",
       [](const TempDir& d) { return write_bytes(d, "old.th", as_bytes(std::string("\x80\x02\x8a\x0a", 4) + "lcfg")); },
       "legacy PyTorch format"},
      {"zip without a pickle",
       [](const TempDir& d) { return write_bytes(d, "other.zip", make_zip({{"readme.txt", as_bytes("hi")}})); },
       "not a PyTorch checkpoint"},
      {"deflate stream shorter than declared",
       [](const TempDir& d) { return write_bytes(d, "lie.th", make_zip(small_package(), true, "archive/data/0", 25)); },
       "does not inflate to the 25 bytes declared"},
      {"storage record missing",
       [](const TempDir& d) {
         // Erases the storage record archive/data/0 while the pickle still refers to it.
         std::vector<Record> r = small_package();
         r.erase(r.begin() + 1);
         return write_bytes(d, "lacks.th", make_zip(r));
       },
       "needs the record 'archive/data/0', which the archive lacks"},
      {"one storage declared with two element sizes",
       [](const TempDir& d) {
         // Two tensors share storage key "0" with different element types. As doubles, six
         // elements need 48 bytes, but the record holds six floats, 24 bytes.
         std::vector<Record> r = small_package();
         r[0].data = as_bytes(package("", str("f") + tensor(storage("FloatStorage", "0", 6), 0, {6}, {1}) + str("d") +
                                              tensor(storage("DoubleStorage", "0", 6), 0, {6}, {1})));
         return write_bytes(d, "two_types.th", make_zip(r));
       },
       "storage '0' of tensor 'd' is too short: it declares 6 elements of 8 bytes, the archive holds 24 bytes"},
      {"attributes set on a tensor",
       [](const TempDir& d) {
         // "}b" pushes an empty dict and BUILDs it onto the tensor just made.
         std::vector<Record> r = small_package();
         r[0].data = as_bytes(package("", str("w") + tensor(storage("FloatStorage", "0", 6), 0, {6}, {1}) + "}b"));
         return write_bytes(d, "build.th", make_zip(r));
       },
       "setting the state of an object is not allowed"},
      {"integer tensor",
       [](const TempDir& d) {
         std::vector<Record> r = small_package();
         r[0].data = as_bytes(package("", str("n") + tensor(storage("LongStorage", "0", 3), 0, {3}, {1})));
         return write_bytes(d, "long.th", make_zip(r));
       },
       "holds torch.LongStorage data; only floating-point tensors can be read"},
      {"expanded view",
       [](const TempDir& d) {
         // Stride 0 in the first dimension makes all 100 rows read the same six elements.
         std::vector<Record> r = small_package();
         r[0].data = as_bytes(package("", str("e") + tensor(storage("FloatStorage", "0", 6), 0, {100, 6}, {0, 1})));
         return write_bytes(d, "expanded.th", make_zip(r));
       },
       "overlapping views are not supported"},
      {"sizes whose product overflows",
       [](const TempDir& d) {
         std::vector<Record> r = small_package();
         // Three sizes of 2^30 multiply to 2^90 elements, beyond any 64-bit count.
         const std::int32_t big = 1 << 30;
         r[0].data = as_bytes(package("", str("h") + tensor(storage("FloatStorage", "0", 6), 0, {big, big, big}, {1, 1, 1})));
         return write_bytes(d, "huge.th", make_zip(r));
       },
       "has a size too large to hold"},
      {"state entry not a tensor",
       [](const TempDir& d) {
         std::vector<Record> r = small_package();
         // The state value is a plain int instead of a rebuilt tensor.
         r[0].data = as_bytes(package("", str("w") + num(3)));
         return write_bytes(d, "plain.th", make_zip(r));
       },
       "state entry 'w' is an int, not a tensor"},
      {"string longer than the pickle",
       [](const TempDir& d) {
         std::vector<Record> r = small_package();
         // A BINUNICODE length of 0xfffffff0 is followed by only three bytes.
         r[0].data = as_bytes("\x80\x02X" + le(0xfffffff0u) + "abc");
         return write_bytes(d, "long_string.th", make_zip(r));
       },
       "pickle data ends in the middle of an instruction"},
      {"deeply nested kwargs",
       [](const TempDir& d) {
         // 100000 EMPTY_LIST opcodes, then 99999 APPENDs, each putting the top list into the one
         // below. That leaves a single list 100000 levels deep, and the message must give the path
         // into kwargs.
         std::string deep(100000, ']');
         for (int i = 0; i < 99999; ++i) deep += 'a';
         std::vector<Record> r = small_package(str("deep") + deep);
         return write_bytes(d, "deep.th", make_zip(r));
       },
       "kwargs['deep'][0][0][0]"},
      {"list that contains itself",
       [](const TempDir& d) {
         // The list is saved in the memo, fetched back and appended to itself. Conversion meets it
         // again at every level and stops at the depth limit.
         std::vector<Record> r = small_package(str("loop") + "]q\x07h\x07" + "a");
         return write_bytes(d, "loop.th", make_zip(r));
       },
       "is nested too deeply"},
  };
  return all;
}

// The parameter is an index into refusals().
class CheckpointRefusal : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CheckpointRefusal, NamesThePathAndTheFault) {
  MORVELIN_NEEDS_SHARED();
  const Refusal& r = refusals()[GetParam()];
  SCOPED_TRACE(r.label);
  TempDir dir;
  const std::string path = r.make(dir);
  // Only CheckpointError is caught here. Any other exception escapes and fails the test.
  try {
    load_checkpoint(path);
    FAIL() << "loaded without complaint";
  } catch (const CheckpointError& e) {
    const std::string message = e.what();
    // rfind with position 0 tests whether the message starts with the path prefix.
    EXPECT_EQ(message.rfind("Cannot load checkpoint " + path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(r.expected), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CheckpointRefusal, ::testing::Range<std::size_t>(0, refusals().size()),
                         [](const auto& info) {
                           std::string name;
                           // gtest parameter names allow only letters, digits and underscores, so
                           // every other character becomes '_'.
                           for (char c : refusals()[info.param].label) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// The claim that every size and offset is checked, tried exhaustively on a
// small package: every prefix of the file and many random byte changes give
// either a checkpoint or a CheckpointError, never a crash or another error.
TEST(CheckpointRobustness, EveryTruncationAndRandomDamageIsRefusedCleanly) {
  TempDir dir;
  // The kwargs include a Fraction, so truncation and damage also land in a global and a call.
  const Bytes good = make_zip(small_package(str("seg") + glob("fractions", "Fraction") + "(" + str("39/5") + "tR"));
  // The intact package must load, so every failure below comes from the damage.
  ASSERT_NO_THROW(load_checkpoint(write_bytes(dir, "good.th", good)));
  // Every strict prefix, from zero bytes up to one short of the whole, must be refused with
  // CheckpointError.
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    const std::string path = write_bytes(dir, "prefix.th", Bytes(good.begin(), good.begin() + keep));
    EXPECT_THROW(load_checkpoint(path), CheckpointError) << keep;
  }
  std::mt19937 rng(7);
  // 3000 trials change one to three bytes each (1 + trial % 3) at random positions. The fixed seed
  // 7 makes runs repeat. Loading may succeed or throw CheckpointError; any other exception escapes
  // and fails the test.
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes b = good;
    const int changes = 1 + trial % 3;
    for (int k = 0; k < changes; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    const std::string path = write_bytes(dir, "damaged.th", b);
    try {
      load_checkpoint(path);
    } catch (const CheckpointError&) {
    }
  }
}

}  // namespace
}  // namespace morvelin
