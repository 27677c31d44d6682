/*
 * Runs a pickle byte stream on a stack machine and builds a graph of Values owned by the arena.
 * Machine::run reads one opcode at a time. It pushes values, folds the items above the latest MARK
 * into tuples, lists, sets and dicts, and stores or fetches shared values through a memo keyed by
 * number. Globals, calls, BUILD and persistent ids are handed to a Hooks object whose defaults
 * throw, so the stream alone can yield only plain values. dict_set and key_repr together keep
 * Python's rule that an equal key overwrites instead of repeating. Each error carries the byte
 * offset of the opcode that failed.
 */
#include "core/checkpoint/pickle.h"

#include <cstring>

namespace morvelin::pickle {
namespace {

// Opcodes by protocol (see CPython's Lib/pickletools.py for their semantics).
enum Op : std::uint8_t {
  MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2',
  BININT = 'J', BININT1 = 'K', BININT2 = 'M', NONE = 'N', BINPERSID = 'Q', REDUCE = 'R',
  BINSTRING = 'T', SHORT_BINSTRING = 'U', BINUNICODE = 'X', APPEND = 'a', GLOBAL = 'c', DICT = 'd',
  EMPTY_DICT = '}', APPENDS = 'e', BINGET = 'h', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']',
  BINPUT = 'q', LONG_BINPUT = 'r', BUILD = 'b', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u',
  BINFLOAT = 'G',
  // protocol 2
  PROTO = 0x80, NEWOBJ = 0x81, TUPLE1 = 0x85, TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89,
  LONG1 = 0x8a, LONG4 = 0x8b,
  // protocol 3
  BINBYTES = 'B', SHORT_BINBYTES = 'C',
  // protocol 4
  SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90,
  FROZENSET = 0x91, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
  // protocol 5
  BYTEARRAY8 = 0x96,
};

constexpr int HIGHEST_PROTOCOL = 5;

// Formats a byte for error messages and adds the character when it is printable; e.g. 0x41 gives
// "0x41 ('A')".
std::string hex_byte(std::uint8_t b) {
  const char* digits = "0123456789abcdef";
  std::string s = "0x";
  s += digits[b >> 4];
  s += digits[b & 15];
  if (b >= 0x20 && b < 0x7f) s += std::string(" ('") + char(b) + "')";
  return s;
}

// Text form of a simple dict key, equal for keys Python considers equal
// (1, 1.0 and True are one key). Other keys are never merged.
std::optional<std::string> key_repr(const Value* k) {
  switch (k->kind) {
    case Kind::Str: return "s" + k->text;
    case Kind::Bytes: return "b" + k->text;
    case Kind::Int:
    case Kind::Bool: return "i" + std::to_string(k->integer);
    case Kind::None: return std::string("n");
    case Kind::Float:
      // The self-comparison rejects NaN, and the range check keeps the cast to int64 defined. An
      // integral float such as 1.0 gives "i1", the same key as the int 1 and True. A float such as
      // 1.5 gives "f" followed by its raw bit pattern.
      if (k->real == k->real && k->real >= -9.2e18 && k->real <= 9.2e18 &&
          static_cast<double>(static_cast<std::int64_t>(k->real)) == k->real)
        return "i" + std::to_string(static_cast<std::int64_t>(k->real));
      {
        std::uint64_t bits;
        std::memcpy(&bits, &k->real, sizeof bits);
        return "f" + std::to_string(bits);
      }
    // Big ints, tuples, lists, sets, dicts, globals and objects get no key text, so dict_set never
    // merges them with another key.
    default: return std::nullopt;
  }
}

// Holds the state of one run: the read position, the start of the current opcode for error
// messages, the value stack, the stack heights saved by MARK, and the memo. The stack and the memo
// only point at arena values.
class Machine {
 public:
  Machine(const std::uint8_t* data, std::size_t size, Arena& arena, Hooks& hooks)
      : data_(data), size_(size), arena_(arena), hooks_(hooks) {}

  Value* run();

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw PickleError(what + " at byte " + std::to_string(op_pos_));
  }
  const std::uint8_t* take(std::uint64_t n) {
    // The length is compared with the bytes that remain, not added to pos_, so a huge 64-bit
    // length cannot overflow and fails cleanly.
    if (n > size_ - pos_) fail("pickle data ends in the middle of an instruction");
    const std::uint8_t* p = data_ + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  std::uint64_t take_le(int bytes) {
    const std::uint8_t* p = take(bytes);
    std::uint64_t v = 0;
    // Reads from the last byte down so that the first byte lands lowest; e.g. bytes 0x34 0x12 give
    // 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  std::string take_line() {
    // Searches only the unread bytes. The newline is consumed but left out of the result.
    const void* nl = std::memchr(data_ + pos_, '\n', size_ - pos_);
    if (!nl) fail("pickle data ends in the middle of a text argument");
    const std::size_t end = static_cast<const std::uint8_t*>(nl) - data_;
    std::string s(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
    pos_ = end + 1;
    return s;
  }
  std::string take_text(std::uint64_t n) {
    const std::uint8_t* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

  void push(Value* v) { stack_.push_back(v); }
  Value* pop() {
    // A pop never goes below the height saved by the latest MARK, so an instruction cannot consume
    // values that belong to an enclosing construct.
    if (stack_.size() <= floor()) fail("pickle stack underflow");
    Value* v = stack_.back();
    stack_.pop_back();
    return v;
  }
  Value* top() {
    if (stack_.size() <= floor()) fail("pickle stack underflow");
    return stack_.back();
  }
  // Returns zero when no mark is open, otherwise the stack height at the time of the latest MARK.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // Pops everything above the last MARK, and the mark.
  std::vector<Value*> pop_mark() {
    if (marks_.empty()) fail("pickle instruction needs a MARK that is missing");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    // Items are copied oldest first, which becomes their order in the resulting tuple, list, set
    // or dict.
    std::vector<Value*> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return items;
  }

  Value* make_int(std::int64_t v) { return arena_.make_int(v); }
  Value* make_long(const std::uint8_t* p, std::size_t n);
  Value* make_sequence(Kind kind, std::vector<Value*> items) {
    Value* v = arena_.make(kind);
    v->items = std::move(items);
    return v;
  }
  void memo_put(std::uint64_t key) {
    // Stores the top value without popping it. A key that is already used gets the new value.
    memo_[key] = top();
  }
  void memo_get(std::uint64_t key) {
    const auto it = memo_.find(key);
    if (it == memo_.end()) fail("pickle refers to memo entry " + std::to_string(key) + ", which was never stored");
    push(it->second);
  }
  void push_global(const std::string& module, const std::string& name) {
    // Newlines are refused because a Global keeps its module and name joined by a newline, and an
    // embedded newline would split them in the wrong place.
    if (module.empty() || name.empty() || module.find('\n') != std::string::npos ||
        name.find('\n') != std::string::npos)
      fail("pickle holds a malformed global name");
    push(hooks_.find_global(arena_, module, name));
  }
  void call(Value* callable, Value* args) {
    // Only the argument kind is checked here; the hooks decide what the callable may be.
    if (args->kind != Kind::Tuple) fail("pickle calls something with arguments that are not a tuple");
    push(hooks_.call(arena_, callable, args));
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t op_pos_ = 0;
  Arena& arena_;
  Hooks& hooks_;
  std::vector<Value*> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, Value*> memo_;
};

// LONG1/LONG4: little-endian two's complement of any length.
Value* Machine::make_long(const std::uint8_t* p, std::size_t n) {
  // A LONG with zero bytes stands for zero.
  if (n == 0) return make_int(0);
  // Leading sign bytes carry no information; what remains must fit 8 bytes.
  const std::uint8_t sign = (p[n - 1] & 0x80) ? 0xff : 0x00;
  std::size_t used = n;
  while (used > 1 && p[used - 1] == sign && ((p[used - 2] & 0x80) == (sign & 0x80))) --used;
  if (used > 8) {
    // More than eight significant bytes: all n original bytes are kept as raw text.
    Value* v = arena_.make(Kind::BigInt);
    v->text.assign(reinterpret_cast<const char*>(p), n);
    return v;
  }
  // Starting from all ones for a negative value makes the shifts sign-extend; e.g. the single byte
  // 0xff ends as all ones, which is -1.
  std::uint64_t bits = sign ? ~std::uint64_t{0} : 0;
  for (std::size_t i = used; i-- > 0;) bits = (bits << 8) | p[i];
  return make_int(static_cast<std::int64_t>(bits));
}

Value* Machine::run() {
  while (true) {
    // Records the start of the opcode so that fail can report it.
    op_pos_ = pos_;
    if (pos_ == size_) fail("pickle data ends before its STOP instruction");
    const std::uint8_t op = *take(1);
    switch (op) {
      case PROTO: {
        const std::uint8_t proto = *take(1);
        // Only protocols above the highest known one are refused; each opcode is checked on its
        // own anyway.
        if (proto > HIGHEST_PROTOCOL) fail("pickle protocol " + std::to_string(proto) + " is not supported");
        break;
      }
      case FRAME: take(8); break;  // frames only group bytes; the whole stream is in memory
      case STOP: {
        if (!marks_.empty()) fail("pickle stops with an unclosed MARK");
        return pop();
      }
      case MARK: marks_.push_back(stack_.size()); break;
      case POP:
        // If a value sits above the latest mark, it is dropped; if the stack stands exactly at the
        // mark, the mark is dropped instead.
        if (stack_.size() > floor()) stack_.pop_back();
        else pop_mark();  // POP of a bare mark drops the mark, as CPython does
        break;
      case POP_MARK: pop_mark(); break;
      case DUP: push(top()); break;

      case NONE: push(arena_.make(Kind::None)); break;
      case NEWTRUE:
      case NEWFALSE: {
        Value* v = arena_.make(Kind::Bool);
        v->integer = op == NEWTRUE;
        push(v);
        break;
      }
      // BININT is signed, so ff ff ff ff gives -1. BININT1 and BININT2 are unsigned.
      case BININT: push(make_int(static_cast<std::int32_t>(take_le(4)))); break;
      case BININT1: push(make_int(static_cast<std::int64_t>(take_le(1)))); break;
      case BININT2: push(make_int(static_cast<std::int64_t>(take_le(2)))); break;
      case LONG1: {
        const std::size_t n = static_cast<std::size_t>(take_le(1));
        push(make_long(take(n), n));
        break;
      }
      case LONG4: {
        // The length is read as signed, so a length with its top bit set is refused instead of
        // being read as roughly four billion.
        const std::int32_t n = static_cast<std::int32_t>(take_le(4));
        if (n < 0) fail("pickle holds a negative length");
        push(make_long(take(static_cast<std::uint64_t>(n)), static_cast<std::size_t>(n)));
        break;
      }
      case BINFLOAT: {
        const std::uint8_t* p = take(8);  // big-endian IEEE double
        std::uint64_t bits = 0;
        // Assembles the bytes most significant first, the reverse of take_le.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        Value* v = arena_.make(Kind::Float);
        std::memcpy(&v->real, &bits, sizeof bits);
        push(v);
        break;
      }

      case SHORT_BINUNICODE: push(arena_.make_str(take_text(take_le(1)))); break;
      case BINUNICODE: push(arena_.make_str(take_text(take_le(4)))); break;
      case BINUNICODE8: push(arena_.make_str(take_text(take_le(8)))); break;
      case SHORT_BINSTRING:
      case SHORT_BINBYTES:
      case BINSTRING:
      case BINBYTES:
      case BINBYTES8:
      case BYTEARRAY8: {
        // The short forms have a 1-byte length, BINBYTES8 and BYTEARRAY8 an 8-byte length, and the
        // rest a 4-byte length. All of them become Bytes.
        const int width = (op == SHORT_BINSTRING || op == SHORT_BINBYTES) ? 1
                          : (op == BINBYTES8 || op == BYTEARRAY8)       ? 8
                                                                         : 4;
        Value* v = arena_.make(Kind::Bytes);
        v->text = take_text(take_le(width));
        push(v);
        break;
      }

      case EMPTY_TUPLE: push(arena_.make(Kind::Tuple)); break;
      case TUPLE1:
      case TUPLE2:
      case TUPLE3: {
        // TUPLE1 to TUPLE3 are consecutive opcodes, so n is 1 to 3. Filling from the end makes the
        // value pushed first become element 0.
        const std::size_t n = op - TUPLE1 + 1;
        std::vector<Value*> items(n);
        for (std::size_t i = n; i-- > 0;) items[i] = pop();
        push(make_sequence(Kind::Tuple, std::move(items)));
        break;
      }
      case TUPLE: push(make_sequence(Kind::Tuple, pop_mark())); break;
      case FROZENSET: push(make_sequence(Kind::Set, pop_mark())); break;
      case EMPTY_LIST: push(arena_.make(Kind::List)); break;
      case LIST: push(make_sequence(Kind::List, pop_mark())); break;
      case EMPTY_SET: push(arena_.make(Kind::Set)); break;
      case EMPTY_DICT: push(arena_.make(Kind::Dict)); break;
      case DICT: {
        std::vector<Value*> items = pop_mark();
        if (items.size() % 2) fail("pickle builds a dict from an odd number of items");
        Value* d = arena_.make(Kind::Dict);
        // Pairs are taken as key then value in pushed order, and a repeated key replaces the
        // earlier value through dict_set.
        for (std::size_t i = 0; i < items.size(); i += 2) dict_set(d, items[i], items[i + 1]);
        push(d);
        break;
      }
      case APPEND: {
        Value* item = pop();
        Value* list = top();
        // The list stays on the stack and grows in place, so values that already point at it see
        // the new items.
        if (list->kind != Kind::List) fail("pickle appends to " + describe(list));
        list->items.push_back(item);
        break;
      }
      case APPENDS: {
        std::vector<Value*> items = pop_mark();
        Value* list = top();
        if (list->kind != Kind::List) fail("pickle appends to " + describe(list));
        list->items.insert(list->items.end(), items.begin(), items.end());
        break;
      }
      case ADDITEMS: {
        std::vector<Value*> items = pop_mark();
        Value* set = top();
        if (set->kind != Kind::Set) fail("pickle adds set items to " + describe(set));
        set->items.insert(set->items.end(), items.begin(), items.end());
        break;
      }
      case SETITEM: {
        Value* value = pop();
        Value* key = pop();
        Value* dict = top();
        if (dict->kind != Kind::Dict) fail("pickle sets an item of " + describe(dict));
        dict_set(dict, key, value);
        break;
      }
      case SETITEMS: {
        std::vector<Value*> items = pop_mark();
        if (items.size() % 2) fail("pickle sets dict items from an odd number of values");
        Value* dict = top();
        if (dict->kind != Kind::Dict) fail("pickle sets items of " + describe(dict));
        for (std::size_t i = 0; i < items.size(); i += 2) dict_set(dict, items[i], items[i + 1]);
        break;
      }

      case BINPUT: memo_put(take_le(1)); break;
      case LONG_BINPUT: memo_put(take_le(4)); break;
      // Uses the number of distinct keys already stored as the new key; e.g. after three stores,
      // the next one goes under 3.
      case MEMOIZE: memo_put(memo_.size()); break;
      case BINGET: memo_get(take_le(1)); break;
      case LONG_BINGET: memo_get(take_le(4)); break;

      case GLOBAL: {
        const std::string module = take_line();
        const std::string name = take_line();
        push_global(module, name);
        break;
      }
      case STACK_GLOBAL: {
        Value* name = pop();
        Value* module = pop();
        // The name is popped first because the module was pushed before it.
        if (module->kind != Kind::Str || name->kind != Kind::Str) fail("pickle names a global with non-text values");
        push_global(module->text, name->text);
        break;
      }
      case REDUCE:
      case NEWOBJ: {
        // The argument tuple sits on top, with the callable below it.
        Value* args = pop();
        Value* callable = pop();
        call(callable, args);
        break;
      }
      case BUILD: {
        Value* state = pop();
        // The object stays on the stack; the hook changes it in place.
        hooks_.build(arena_, top(), state);
        break;
      }
      case BINPERSID: {
        Value* pid = pop();
        push(hooks_.persistent_load(arena_, pid));
        break;
      }
      default: fail("unsupported pickle instruction " + hex_byte(op));
    }
  }
}

}  // namespace

// Only text keys can be found: the key "s"+key is looked up in the index built by dict_set, and
// the value sits one slot after the key's position.
Value* Value::dict_get(const std::string& key) const {
  if (kind != Kind::Dict || !key_index) return nullptr;
  const auto it = key_index->find("s" + key);
  return it == key_index->end() ? nullptr : items[it->second + 1];
}

Value* Arena::make(Kind kind) {
  // The cap counts every value a stream creates, so a stream of tiny opcodes cannot grow memory
  // without limit. A deque keeps earlier Value pointers valid as new values are added at the back.
  if (values_.size() >= max_values_)
    throw PickleError("pickle creates more than " + std::to_string(max_values_) + " values");
  values_.emplace_back();
  values_.back().kind = kind;
  return &values_.back();
}

Value* Arena::make_int(std::int64_t v) {
  Value* x = make(Kind::Int);
  x->integer = v;
  return x;
}

Value* Arena::make_str(std::string s) {
  Value* x = make(Kind::Str);
  x->text = std::move(s);
  return x;
}

Value* Arena::make_global(const std::string& module, const std::string& name) {
  Value* x = make(Kind::Global);
  // The newline separator is what global_module and global_name split on.
  x->text = module + "\n" + name;
  return x;
}

Value* Arena::make_object(std::uint8_t tag, std::int64_t index) {
  Value* x = make(Kind::Object);
  x->tag = tag;
  x->integer = index;
  return x;
}

void dict_set(Value* dict, Value* key, Value* value) {
  const std::optional<std::string> repr = key_repr(key);
  if (repr) {
    if (!dict->key_index) dict->key_index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    // The index records the key's position in items; its value is at that position plus one.
    const auto [it, fresh] = dict->key_index->emplace(*repr, dict->items.size());
    if (!fresh) {
      dict->items[it->second + 1] = value;  // keeps its first position, as Python does
      return;
    }
  }
  // Keys with no text form are always appended, so two equal tuples become two separate entries.
  dict->items.push_back(key);
  dict->items.push_back(value);
}

std::string describe(const Value* v) {
  switch (v->kind) {
    case Kind::None: return "None";
    case Kind::Bool: return "a bool";
    case Kind::Int:
    case Kind::BigInt: return "an int";
    case Kind::Float: return "a float";
    case Kind::Str: return "text";
    case Kind::Bytes: return "bytes";
    case Kind::Tuple: return "a tuple";
    case Kind::List: return "a list";
    case Kind::Set: return "a set";
    case Kind::Dict: return "a dict";
    case Kind::Global: return "'" + v->global_dotted() + "'";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// The default hooks refuse everything; a subclass overrides only what it allows.
Value* Hooks::find_global(Arena&, const std::string& module, const std::string& name) {
  throw PickleError("global '" + module + "." + name + "' is not allowed");
}

Value* Hooks::persistent_load(Arena&, Value*) { throw PickleError("persistent ids are not allowed"); }

Value* Hooks::call(Arena&, Value* callable, Value*) {
  throw PickleError("calling " + describe(callable) + " is not allowed");
}

void Hooks::build(Arena&, Value* object, Value*) {
  throw PickleError("setting the state of " + describe(object) + " is not allowed");
}

Value* unpickle(const std::uint8_t* data, std::size_t size, Arena& arena, Hooks& hooks) {
  // Each call gets a fresh stack, mark list and memo. Values still go into the caller's arena and
  // count toward its cap.
  return Machine(data, size, arena, hooks).run();
}

}  // namespace morvelin::pickle
