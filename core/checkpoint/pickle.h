// Private to core/checkpoint/ (its sources, tests and benchmarks only).
// A restricted reader for Python pickles (protocols 2 to 5) that builds plain
// values only: None, bools, ints, floats, text, bytes, tuples, lists, sets
// and dicts. It never imports or calls anything: every global, persistent id
// and call found in the stream goes to a Hooks object, which decides what it
// stands for or refuses it. The machine is iterative (no recursion on the
// input's nesting) and bounded: every length is checked against the input
// and the number of values it may create is capped.
// Thread-safety: one thread per Arena and per unpickle call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvelin::pickle {

// A malformed or refused stream. The message says what and where (byte
// offset), but not which file: callers add that.
class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,     // fits 64 bits
  BigInt,  // does not fit: `text` holds the little-endian two's complement bytes
  Float,
  Str,    // UTF-8 as stored (not validated here)
  Bytes,
  Tuple,
  List,
  Set,
  Dict,    // `items` holds key, value, key, value ... in insertion order
  Global,  // a name handed out by Hooks::find_global: `text` = "module", `name_of` gives the rest
  Object,  // something the hooks made (a tensor, a storage ...): `tag` and `integer` are theirs
};

struct Value {
  Kind kind = Kind::None;
  std::uint8_t tag = 0;  // Object: the hooks' own kind
  union {
    std::int64_t integer = 0;  // Int, Bool (0/1), Object (the hooks' index)
    double real;               // Float
  };
  std::string text;           // Str, Bytes, BigInt; Global: "module\nname"
  std::vector<Value*> items;  // Tuple, List, Set, Dict
  // Dict only: position in `items` of each simple key (text, number, None),
  // so that setting a key twice replaces its value as Python does.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> key_index;

  bool is_sequence() const { return kind == Kind::Tuple || kind == Kind::List; }
  std::size_t dict_size() const { return items.size() / 2; }
  Value* dict_key(std::size_t i) const { return items[2 * i]; }
  Value* dict_value(std::size_t i) const { return items[2 * i + 1]; }
  // The value stored under the text key `key`, or nullptr.
  Value* dict_get(const std::string& key) const;
  // Global: module and name.
  std::string global_module() const { return text.substr(0, text.find('\n')); }
  std::string global_name() const { return text.substr(text.find('\n') + 1); }
  std::string global_dotted() const { return global_module() + "." + global_name(); }
};

// Owns every value one stream creates. Values point at each other freely
// (pickles may share and even cycle); they all go away with the arena.
class Arena {
 public:
  explicit Arena(std::size_t max_values = 2'000'000) : max_values_(max_values) {}
  Value* make(Kind kind);
  Value* make_int(std::int64_t v);
  Value* make_str(std::string s);
  Value* make_global(const std::string& module, const std::string& name);
  Value* make_object(std::uint8_t tag, std::int64_t index);
  std::size_t size() const { return values_.size(); }

 private:
  std::deque<Value> values_;
  std::size_t max_values_;
};

// Adds a key/value pair to a dict, replacing the value of an equal simple key.
void dict_set(Value* dict, Value* key, Value* value);

// A short human description of a value's kind ("a tuple", "text"), for messages.
std::string describe(const Value* v);

// What a stream may refer to beyond plain values. The defaults refuse.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // GLOBAL / STACK_GLOBAL. Return a value (usually arena.make_global) or throw.
  virtual Value* find_global(Arena& arena, const std::string& module, const std::string& name);
  // BINPERSID.
  virtual Value* persistent_load(Arena& arena, Value* pid);
  // REDUCE and NEWOBJ: `callable` is whatever find_global returned, `args` a tuple.
  virtual Value* call(Arena& arena, Value* callable, Value* args);
  // BUILD: sets `object`'s attributes from `state`.
  virtual void build(Arena& arena, Value* object, Value* state);
};

// Runs the stream to its STOP and returns the value it leaves.
// Throws PickleError on any malformed, truncated or unsupported input, and
// lets the hooks' own exceptions through.
Value* unpickle(const std::uint8_t* data, std::size_t size, Arena& arena, Hooks& hooks);

}  // namespace morvelin::pickle
