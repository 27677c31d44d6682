// The restricted unpickler on small streams: what CPython writes for plain
// values, every truncation of it, and hostile streams that must be refused
// with a PickleError (never a crash, a hang or a giant allocation).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/checkpoint/pickle.h"

namespace morvelin::pickle {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte, so embedded zero bytes and high bytes such as those in the
// pickle literals reach the unpickler unchanged.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The returned value is made in the caller's arena, so every test keeps that arena alive for as
// long as it reads the result.
Value* run(const Bytes& b, Arena& arena) {
  // Default-constructed Hooks, as the hostile cases show, make any GLOBAL or STACK_GLOBAL fail
  // with a "not allowed" PickleError.
  Hooks refuse_all;
  return unpickle(b.data(), b.size(), arena, refuse_all);
}

// pickle.dumps({'a': [1, -2, 300, 70000, 2.5, None, True, False],
//               'b': (b'xy', 'été'), 'big': 2**70, 'neg': -2**63,
//               's': {3}, 't': (shared, shared)}, protocol=4)
// with shared = [7]: frames, memoisation, short and long texts and numbers.
const std::string PROTOCOL_4(
    "\x80\x04\x95\x73\x00\x00\x00\x00\x00\x00\x00\x7d\x94\x28\x8c\x01\x61\x94\x5d\x94\x28\x4b\x01\x4a\xfe\xff\xff"
    "\xff\x4d\x2c\x01\x4a\x70\x11\x01\x00\x47\x40\x04\x00\x00\x00\x00\x00\x00\x4e\x88\x89\x65\x8c\x01\x62\x94\x43"
    "\x02\x78\x79\x94\x8c\x05\xc3\xa9\x74\xc3\xa9\x94\x86\x94\x8c\x03\x62\x69\x67\x94\x8a\x09\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x40\x8c\x03\x6e\x65\x67\x94\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80\x8c\x01\x73\x94\x8f\x94\x28"
    "\x4b\x03\x90\x8c\x01\x74\x94\x5d\x94\x4b\x07\x61\x68\x0c\x86\x94\x75\x2e",
    126);

TEST(Unpickle, ReadsEveryPlainKindCPythonWrites) {
  Arena arena;
  const Value* root = run(bytes_of(PROTOCOL_4), arena);
  ASSERT_EQ(root->kind, Kind::Dict);
  // The six keys are a, b, big, neg, s and t; each is checked below, then a missing key is looked
  // up.
  ASSERT_EQ(root->dict_size(), 6u);

  const Value* a = root->dict_get("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->kind, Kind::List);
  ASSERT_EQ(a->items.size(), 8u);
  const std::int64_t ints[] = {1, -2, 300, 70000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a->items[i]->kind, Kind::Int);
    EXPECT_EQ(a->items[i]->integer, ints[i]);
  }
  EXPECT_EQ(a->items[4]->kind, Kind::Float);
  EXPECT_EQ(a->items[4]->real, 2.5);
  EXPECT_EQ(a->items[5]->kind, Kind::None);
  EXPECT_EQ(a->items[6]->kind, Kind::Bool);
  EXPECT_EQ(a->items[6]->integer, 1);
  EXPECT_EQ(a->items[7]->integer, 0);

  const Value* b = root->dict_get("b");
  ASSERT_EQ(b->kind, Kind::Tuple);
  ASSERT_EQ(b->items.size(), 2u);
  EXPECT_EQ(b->items[0]->kind, Kind::Bytes);
  EXPECT_EQ(b->items[0]->text, "xy");
  EXPECT_EQ(b->items[1]->kind, Kind::Str);
  EXPECT_EQ(b->items[1]->text, "\xc3\xa9t\xc3\xa9");

  const Value* big = root->dict_get("big");  // 2**70 does not fit 64 bits
  ASSERT_EQ(big->kind, Kind::BigInt);
  // LONG values too wide for 64 bits keep their bytes as stored, least significant first: 2**70 is
  // 0x40 in the ninth byte with eight zero bytes below it.
  EXPECT_EQ(big->text, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x40", 9));
  const Value* neg = root->dict_get("neg");  // -2**63 just fits
  ASSERT_EQ(neg->kind, Kind::Int);
  EXPECT_EQ(neg->integer, INT64_MIN);

  const Value* s = root->dict_get("s");
  ASSERT_EQ(s->kind, Kind::Set);
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(s->items[0]->integer, 3);

  // The memo hands out the same list twice, as Python shares it.
  const Value* t = root->dict_get("t");
  ASSERT_EQ(t->kind, Kind::Tuple);
  ASSERT_EQ(t->items.size(), 2u);
  // Compares pointers, not contents: both tuple slots must be the one Value that the memo stored.
  EXPECT_EQ(t->items[0], t->items[1]);
  EXPECT_EQ(t->items[0]->items.at(0)->integer, 7);

  EXPECT_EQ(root->dict_get("absent"), nullptr);
}

TEST(Unpickle, LaterKeyReplacesEarlierValue) {
  // {'k': 1, 'k': 2} as SETITEMS would build it.
  Arena arena;
  // Two key/value pairs with the same key sit under one MARK; SETITEMS stores them in order, so
  // the dict ends with one entry holding the second value.
  const Value* root = run(bytes_of("\x80\x02}(X\x01\x00\x00\x00kK\x01X\x01\x00\x00\x00kK\x02u."s), arena);
  ASSERT_EQ(root->dict_size(), 1u);
  EXPECT_EQ(root->dict_get("k")->integer, 2);
}

TEST(Unpickle, EveryTruncationIsRefused) {
  const Bytes whole = bytes_of(PROTOCOL_4);
  for (std::size_t keep = 0; keep < whole.size(); ++keep) {
    Arena arena;
    // Keeps the first keep bytes; keep runs from 0 (an empty stream) up to one byte short of the
    // whole, so the complete stream is never tested here.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_THROW(run(cut, arena), PickleError) << "kept " << keep << " bytes";
  }
}

// Deep nesting is handled without recursion: 200000 lists, each appended to
// the one below it.
TEST(Unpickle, DeepNestingNeedsNoRecursion) {
  constexpr std::size_t DEPTH = 200000;
  // Builds DEPTH empty lists, then DEPTH - 1 appends that each move the top list into the one
  // below it, leaving one outer list; with DEPTH 3 the stream would be "]]]aa." giving [[[]]].
  std::string s = "\x80\x02";
  s.append(DEPTH, ']');
  s.append(DEPTH - 1, 'a');
  s += '.';
  Arena arena;
  const Value* v = run(bytes_of(s), arena);
  // Walks down through each list's first item; the innermost list is empty and ends the walk, so
  // the count equals the number of lists.
  std::size_t depth = 1;
  while (!v->items.empty()) {
    v = v->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, DEPTH);
}

struct Hostile {
  const char* what;
  std::string stream;
  // Matched as a substring of what(), so the error may carry more text around it.
  const char* message;  // part of the PickleError's text
};

// Encodes v as four little-endian bytes, the length format of the opcodes used below;
// le32(0xfffffffe) gives the bytes fe ff ff ff.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xff);
  return s;
}

// The function-local static is built on the first call, which happens when the instantiation below
// asks for its size at registration.
const std::vector<Hostile>& hostile_streams() {
  static const std::vector<Hostile> cases = {
      {"os.system through GLOBAL and REDUCE", "\x80\x02" "cos\nsystem\nX\x04\x00\x00\x00" "echo\x85R."s,
       "global 'os.system' is not allowed"},
      {"builtins.eval through STACK_GLOBAL",
       "\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93\x8c\x01" "1\x85R.", "global 'builtins.eval' is not allowed"},
      {"bytes as protocol 2 writes them (_codecs.encode)",
       "\x80\x02" "c_codecs\nencode\nX\x02\x00\x00\x00" "xyX\x06\x00\x00\x00" "latin1\x86R."s, "not allowed"},
      {"a persistent id", "\x80\x02K\x01Q."s, "persistent ids are not allowed"},
      {"text longer than the stream", "\x80\x02X" + le32(0xffffffffu) + "abc.", "ends in the middle"},
      {"bytes longer than the stream", "\x80\x04\x8e" + le32(0xffffffffu) + le32(0xffffffffu) + ".",
       "ends in the middle"},
      {"a negative LONG4 length", "\x80\x02\x8b" + le32(0xfffffffeu) + ".", "negative length"},
      {"a memo entry never stored", "\x80\x02h\x05.", "never stored"},
      {"an unknown instruction", "\x80\x02\xff.", "unsupported pickle instruction"},
      {"a protocol from the future", "\x80\x09N.", "protocol 9 is not supported"},
      {"an empty stack at STOP", "\x80\x02.", "stack underflow"},
      {"APPEND with nothing to append to", "\x80\x02K\x01" "a.", "stack underflow"},
      {"APPEND to a number", "\x80\x02K\x01K\x02" "a.", "appends to"},
      {"a MARK never closed", "\x80\x02(N.", "unclosed MARK"},
      {"TUPLE without a MARK", "\x80\x02Nt.", "MARK that is missing"},
      {"a dict from an odd number of items", "\x80\x02(Nd.", "odd number"},
      {"no STOP at all", "\x80\x02N", "before its STOP"},
  };
  return cases;
}

class UnpickleHostile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UnpickleHostile, IsRefusedWithAClearError) {
  const Hostile& c = hostile_streams()[GetParam()];
  Arena arena;
  try {
    run(bytes_of(c.stream), arena);
    ADD_FAILURE() << c.what << ": accepted";
  } catch (const PickleError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
  }
}

// One test per index, 0 through 16, one for each of the 17 hostile streams, so adding a case to
// the table adds a test.
INSTANTIATE_TEST_SUITE_P(Streams, UnpickleHostile, ::testing::Range<std::size_t>(0, hostile_streams().size()));

TEST(Unpickle, ValueCountIsCapped) {
  // 100 small ints into a list, with room for 50 values.
  std::string s = "\x80\x02](";
  for (int i = 0; i < 100; ++i) s += "K\x01";
  s += "e.";
  // The cap is 50 while the stream makes one list plus 100 ints, so the limit is hit partway
  // through the pushes.
  Arena arena(50);
  try {
    run(bytes_of(s), arena);
    ADD_FAILURE() << "accepted";
  } catch (const PickleError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 50 values"), std::string::npos) << e.what();
  }
}

// Hooks that accept any global still cannot call it unless they say so.
TEST(Unpickle, AcceptedGlobalIsStillNotCalled) {
  struct NamesOnly : Hooks {
    // Resolves every global to a Global value carrying only its module and name, instead of
    // refusing it.
    Value* find_global(Arena& arena, const std::string& module, const std::string& name) override {
      return arena.make_global(module, name);
    }
  } hooks;
  const Bytes b = bytes_of("\x80\x02" "cos\nsystem\nX\x04\x00\x00\x00" "echo\x85R."s);
  Arena arena;
  // Even with the name resolved, REDUCE on it must still be refused.
  EXPECT_THROW(unpickle(b.data(), b.size(), arena, hooks), PickleError);
  // A bare GLOBAL followed by STOP is accepted and yields just the name; global_dotted joins
  // module and name with a dot.
  const Bytes name_only = bytes_of("\x80\x02" "cos\nsystem\n.");
  const Value* v = unpickle(name_only.data(), name_only.size(), arena, hooks);
  ASSERT_EQ(v->kind, Kind::Global);
  EXPECT_EQ(v->global_dotted(), "os.system");
}

}  // namespace
}  // namespace morvelin::pickle
