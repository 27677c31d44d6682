/*
 * Loads a PyTorch zip checkpoint holding a model package (klass, args, kwargs, state) into plain
 * values and float tensors. read_checkpoint opens the archive, finds the single <prefix>/data.pkl
 * record and the byte order, then unpickles data.pkl with CheckpointHooks. These hooks admit only
 * a short list of globals and record storages, tensor rebuild arguments and fractions as indexed
 * objects. PlainConverter turns args and kwargs into JSON, then TensorReader decodes each state
 * tensor from its storage record into row-major floats, under budgets derived from the file size.
 * load_checkpoint wraps every failure in a CheckpointError naming the path.
 */
#include "core/checkpoint/checkpoint.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>

#include "core/base/paths.h"
#include "core/checkpoint/float16.h"
#include "core/checkpoint/pickle.h"
#include "core/checkpoint/zip_archive.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace morvelin {
namespace {

using pickle::Kind;
using pickle::Value;

// A checkpoint's pickle is small (tens of KiB for a model of 500 tensors).
constexpr std::uint64_t MAX_PICKLE_BYTES = 64ull << 20;
// Tensor data may not claim more float32 elements than the file has bytes
// (half precision holds two bytes per element, so this leaves room for
// tensors that share a storage) ...
constexpr std::uint64_t ELEMENT_ALLOWANCE = 1ull << 16;
// ... and no entry may inflate to more than this many times the file size.
constexpr std::uint64_t INFLATE_FACTOR = 8;
// Plain values in kwargs/args: deeper or larger structures are refused.
constexpr int MAX_VALUE_DEPTH = 100;
// One PlainConverter serves both args and kwargs and never resets its count, so this limit covers
// them together.
constexpr std::size_t MAX_PLAIN_VALUES = 1'000'000;
// A tensor with more dimensions than this is refused before its shape is walked.
constexpr std::size_t MAX_TENSOR_DIMS = 64;

// Tags of the Object values the hooks make; each object's integer is an index into the matching
// vector of CheckpointHooks.
enum Tag : std::uint8_t { TAG_STORAGE = 1, TAG_TENSOR, TAG_FRACTION };

// Unsupported covers integer, boolean, complex and untyped storages, which can be named but not
// decoded.
enum class ElementType { Half, BFloat16, Float, Double, Unsupported };

// One storage named by a persistent id; several tensors may view the same key.
struct StorageRef {
  ElementType type = ElementType::Unsupported;
  std::string type_name;  // "torch.HalfStorage"
  std::string key;        // the record name under data/
  // Element count as the pickle declares it; checked against the record's byte size each time a
  // tensor reads it.
  std::int64_t numel = 0;
};

// Kept in lowest terms with a positive denominator once normalise has accepted it.
struct Fraction {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
};

// Bytes per stored element; 0 for Unsupported, which TensorReader::read refuses before any element
// is read.
std::size_t element_size(ElementType t) {
  switch (t) {
    case ElementType::Half:
    case ElementType::BFloat16: return 2;
    case ElementType::Float: return 4;
    case ElementType::Double: return 8;
    case ElementType::Unsupported: break;
  }
  return 0;
}

// torch.<Name>Storage globals: the floating-point ones are read, the others
// are known so that the refusal can say what the tensor holds.
ElementType storage_type(const std::string& name, bool& known) {
  // known stays true for the four readable types; for any other name it is true only if the name
  // appears in OTHERS.
  known = true;
  if (name == "HalfStorage") return ElementType::Half;
  if (name == "BFloat16Storage") return ElementType::BFloat16;
  if (name == "FloatStorage") return ElementType::Float;
  if (name == "DoubleStorage") return ElementType::Double;
  static const char* const OTHERS[] = {"LongStorage", "IntStorage",          "ShortStorage",
                                       "CharStorage", "ByteStorage",         "BoolStorage",
                                       "ComplexFloatStorage", "ComplexDoubleStorage", "UntypedStorage"};
  known = std::find(std::begin(OTHERS), std::end(OTHERS), name) != std::end(OTHERS);
  return ElementType::Unsupported;
}

// Accepts the module demucs itself or any submodule below it; a module such as demucsx is refused
// because the prefix must end with a dot.
bool is_model_class(const std::string& module) { return module == "demucs" || module.rfind("demucs.", 0) == 0; }

bool is_global(const Value* v, const char* module, const char* name) {
  // A Global's text holds module and name joined by a newline, so one comparison checks both
  // parts.
  return v->kind == Kind::Global && v->text == std::string(module) + "\n" + name;
}

// Euclid's algorithm, with the sign dropped at the end: gcd64(-6, 4) gives 2, and gcd64(0, 5)
// gives 5.
std::int64_t gcd64(std::int64_t a, std::int64_t b) {
  while (b != 0) {
    const std::int64_t t = a % b;
    a = b;
    b = t;
  }
  return a < 0 ? -a : a;
}

// "39/5", "-3/4" or "7", as Python's str(Fraction) writes them.
bool parse_fraction(const std::string& s, Fraction& f) {
  // Accepts decimal digits only, with an optional leading sign where allowed; empty text, any
  // other character or a value above INT64_MAX fails.
  auto parse_int = [](const std::string& t, bool allow_sign, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (allow_sign && i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      // Tests v * 10 + digit <= INT64_MAX before computing it, so the accumulator never overflows.
      if (v > (std::numeric_limits<std::int64_t>::max() - (t[i] - '0')) / 10) return false;
      v = v * 10 + (t[i] - '0');
    }
    out = negative ? -v : v;
    return true;
  };
  // "-39/5" splits into -39 and 5; a sign after the slash, as in "3/-4", fails, and so does a
  // second slash, which is not a digit.
  const std::size_t slash = s.find('/');
  if (slash == std::string::npos) {
    f.denominator = 1;
    return parse_int(s, true, f.numerator);
  }
  return parse_int(s.substr(0, slash), true, f.numerator) && parse_int(s.substr(slash + 1), false, f.denominator);
}

// Python reduces fractions to lowest terms with a positive denominator.
bool normalise(Fraction& f) {
  // A zero denominator is refused.
  if (f.denominator == 0) return false;
  if (f.denominator < 0) {
    // Negating INT64_MIN would overflow, so either field holding it with a negative denominator is
    // refused.
    if (f.numerator == std::numeric_limits<std::int64_t>::min() ||
        f.denominator == std::numeric_limits<std::int64_t>::min())
      return false;
    f.numerator = -f.numerator;
    f.denominator = -f.denominator;
  }
  // 6/-4 becomes -6/4, the gcd is 2, and the result is -3/2; 0/5 becomes 0/1.
  const std::int64_t g = gcd64(f.numerator, f.denominator);
  if (g > 1) {
    f.numerator /= g;
    f.denominator /= g;
  }
  return true;
}

// The only names a checkpoint may use, and what calling them builds.
class CheckpointHooks : public pickle::Hooks {
 public:
  // Storages in persistent-load order; each TAG_STORAGE object indexes into this vector.
  std::vector<StorageRef> storages;
  // These point into the unpickled values, which TensorReader reads later while the arena in
  // read_checkpoint is still alive.
  std::vector<Value*> tensors;  // the arguments of each _rebuild_tensor_v2 call
  // Normalised fractions, indexed by TAG_FRACTION objects.
  std::vector<Fraction> fractions;

  // Called for each global the pickle names; any name outside the list throws at once, so no other
  // callable ever reaches call().
  Value* find_global(pickle::Arena& arena, const std::string& module, const std::string& name) override {
    bool storage_name = false;
    // storage_type sets storage_name to whether the torch name is a known storage, readable or
    // not; its return value is not needed here.
    if (module == "torch") storage_type(name, storage_name);
    const bool allowed = is_model_class(module) || storage_name ||
                         (module == "torch._utils" && name == "_rebuild_tensor_v2") ||
                         (module == "collections" && name == "OrderedDict") ||
                         (module == "fractions" && name == "Fraction");
    if (!allowed) throw pickle::PickleError("global '" + module + "." + name + "' is not allowed in a checkpoint");
    return arena.make_global(module, name);
  }

  // ('storage', torch.<T>Storage, key, location, numel)
  Value* persistent_load(pickle::Arena& arena, Value* pid) override {
    // A valid id looks like ('storage', torch.FloatStorage, '0', 'cpu', 1024); the location at
    // index 3 is neither checked nor used.
    const auto& f = pid->items;
    if (pid->kind != Kind::Tuple || f.size() != 5 || f[0]->kind != Kind::Str || f[0]->text != "storage" ||
        f[1]->kind != Kind::Global || f[2]->kind != Kind::Str || f[4]->kind != Kind::Int)
      throw pickle::PickleError("a persistent id is not a ('storage', type, key, location, size) tuple");
    if (f[1]->global_module() != "torch")
      throw pickle::PickleError("a storage has the type " + describe(f[1]) + ", which is not a storage type");
    StorageRef s;
    bool known = false;
    s.type = storage_type(f[1]->global_name(), known);
    s.type_name = f[1]->global_dotted();
    s.key = f[2]->text;
    s.numel = f[4]->integer;
    // An unknown torch name is refused here with the same message as a global from another module.
    if (!known) throw pickle::PickleError("a storage has the type " + describe(f[1]) + ", which is not a storage type");
    // The key becomes a record path under data/, so an empty key or one holding a slash is
    // refused.
    if (s.key.empty() || s.key.find('/') != std::string::npos)
      throw pickle::PickleError("a storage has the malformed record name '" + s.key + "'");
    if (s.numel < 0) throw pickle::PickleError("storage '" + s.key + "' has a negative size");
    storages.push_back(std::move(s));
    // The object carries the index of the new StorageRef for TensorReader to look up.
    return arena.make_object(TAG_STORAGE, static_cast<std::int64_t>(storages.size() - 1));
  }

  Value* call(pickle::Arena& arena, Value* callable, Value* args) override {
    const auto& a = args->items;
    if (is_global(callable, "torch._utils", "_rebuild_tensor_v2")) {
      // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata]);
      // checked once the tensor's name is known.
      if (a.size() != 6 && a.size() != 7)
        throw pickle::PickleError("a tensor is rebuilt from " + std::to_string(a.size()) + " arguments, not 6");
      // Only the argument tuple is kept; its storage, offset, shape and stride are checked by
      // TensorReader::read once the state key names the tensor.
      tensors.push_back(args);
      return arena.make_object(TAG_TENSOR, static_cast<std::int64_t>(tensors.size() - 1));
    }
    if (is_global(callable, "collections", "OrderedDict")) {
      // OrderedDict(), OrderedDict(dict) and OrderedDict(pairs) all give a plain Dict, filled in
      // the order the items are given.
      Value* dict = arena.make(Kind::Dict);
      if (a.empty()) return dict;
      if (a.size() == 1 && a[0]->kind == Kind::Dict) {
        for (std::size_t i = 0; i < a[0]->dict_size(); ++i) pickle::dict_set(dict, a[0]->dict_key(i), a[0]->dict_value(i));
        return dict;
      }
      if (a.size() == 1 && a[0]->is_sequence()) {
        for (const Value* pair : a[0]->items) {
          if (!pair->is_sequence() || pair->items.size() != 2)
            throw pickle::PickleError("an OrderedDict is built from items that are not pairs");
          pickle::dict_set(dict, pair->items[0], pair->items[1]);
        }
        return dict;
      }
      throw pickle::PickleError("an OrderedDict is built from unexpected arguments");
    }
    if (is_global(callable, "fractions", "Fraction")) {
      Fraction f;
      bool ok = false;
      if (a.size() == 1 && a[0]->kind == Kind::Str) {
        ok = parse_fraction(a[0]->text, f);  // Python <= 3.10: Fraction('39/5')
      } else if (a.size() == 1 && a[0]->kind == Kind::Int) {
        f = {a[0]->integer, 1};
        ok = true;
      } else if (a.size() == 2 && a[0]->kind == Kind::Int && a[1]->kind == Kind::Int) {
        f = {a[0]->integer, a[1]->integer};  // Python >= 3.11: Fraction(39, 5)
        ok = true;
      }
      // Both a malformed string and a zero denominator end here, as in Fraction('1/0') or
      // Fraction(3, 0).
      if (!ok || !normalise(f)) throw pickle::PickleError("a Fraction has arguments that are not a valid fraction");
      fractions.push_back(f);
      return arena.make_object(TAG_FRACTION, static_cast<std::int64_t>(fractions.size() - 1));
    }
    throw pickle::PickleError("calling " + describe(callable) + " is not allowed in a checkpoint");
  }

  // A state_dict() is an OrderedDict carrying a `_metadata` attribute; the
  // attribute means nothing here and is dropped.
  void build(pickle::Arena&, Value* object, Value*) override {
    // State set on a dict is ignored; state set on any other value refuses the checkpoint.
    if (object->kind != Kind::Dict)
      throw pickle::PickleError("setting the state of " + describe(object) + " is not allowed in a checkpoint");
  }
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
  // Walks one encoded character at a time; lo and hi narrow the second byte for the lead bytes
  // that would otherwise allow overlong forms (E0, F0), surrogates (ED) or code points above
  // U+10FFFF (F4).
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    // C0 and C1 are left out because they only begin overlong two-byte forms; stray continuation
    // bytes and F5 to FF fall through to the refusal.
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // n - i < len catches a sequence cut off at the end, and the short-circuit means no byte past
    // the end is read.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    i += len;
  }
  return true;
}

// Turns the unpickled args and kwargs into JSON depth-first, keeping a running count of visited
// values and building a path text such as kwargs['name'][0] that each error message names.
class PlainConverter {
 public:
  explicit PlainConverter(const CheckpointHooks& hooks) : hooks_(hooks) {}

  // depth counts the container levels below the top value, and visited_ keeps growing across
  // calls.
  nlohmann::json convert(const Value* v, const std::string& where, int depth = 0) {
    if (depth > MAX_VALUE_DEPTH) fail(where, "is nested too deeply");
    if (++visited_ > MAX_PLAIN_VALUES) fail(where, "holds too many values");
    switch (v->kind) {
      case Kind::None: return nullptr;
      // A Bool keeps its truth value in integer.
      case Kind::Bool: return v->integer != 0;
      case Kind::Int: return v->integer;
      case Kind::Float: return v->real;
      case Kind::Str:
        if (!valid_utf8(v->text)) fail(where, "holds text that is not valid UTF-8");
        return v->text;
      case Kind::Tuple:
      case Kind::List:
      // Tuples, lists and sets all become JSON arrays in item order.
      case Kind::Set: {
        nlohmann::json a = nlohmann::json::array();
        for (std::size_t i = 0; i < v->items.size(); ++i)
          a.push_back(convert(v->items[i], where + "[" + std::to_string(i) + "]", depth + 1));
        return a;
      }
      case Kind::Dict: {
        nlohmann::json o = nlohmann::json::object();
        for (std::size_t i = 0; i < v->dict_size(); ++i) {
          const Value* k = v->dict_key(i);
          // JSON objects need text keys, so a key of any other kind, or text that is not valid
          // UTF-8, is refused.
          if (k->kind != Kind::Str || !valid_utf8(k->text)) fail(where, "has a key that is not text");
          // A repeated key overwrites the value stored earlier.
          o[k->text] = convert(v->dict_value(i), where + "['" + k->text + "']", depth + 1);
        }
        return o;
      }
      // A global becomes its dotted name as text.
      case Kind::Global: return v->global_dotted();
      case Kind::Object:
        // Fractions become {numerator, denominator} objects; storages and tensors are refused.
        if (v->tag == TAG_FRACTION) {
          const Fraction& f = hooks_.fractions[static_cast<std::size_t>(v->integer)];
          return {{"numerator", f.numerator}, {"denominator", f.denominator}};
        }
        fail(where, "holds a tensor where a plain value was expected");
      // fail never returns, so no case falls through into the next.
      case Kind::BigInt: fail(where, "holds an integer too large for 64 bits");
      case Kind::Bytes: fail(where, "holds bytes where a plain value was expected");
    }
    fail(where, "holds an unexpected value");
  }

 private:
  [[noreturn]] static void fail(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + " " + what);
  }
  const CheckpointHooks& hooks_;
  std::size_t visited_ = 0;
};

// a * b and a + b on sizes, refusing overflow.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
// Used on every size, stride and byte product derived from pickled integers, which may be
// arbitrarily large.
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Reverses the byte order of each width-byte element in place; trailing bytes shorter than width
// are left untouched.
void byteswap_elements(std::vector<std::uint8_t>& bytes, std::size_t width) {
  for (std::size_t i = 0; i + width <= bytes.size(); i += width) std::reverse(&bytes[i], &bytes[i] + width);
}

// Converts `n` consecutive stored elements to float.
void convert_run(ElementType type, const std::uint8_t* src, float* dst, std::size_t n) {
  // Unsupported writes nothing; read refuses such storages before any decoding.
  switch (type) {
    case ElementType::Half: return halves_to_floats(src, dst, n);
    case ElementType::BFloat16: return bfloat16s_to_floats(src, dst, n);
    // Float elements are copied bit for bit.
    case ElementType::Float: std::memcpy(dst, src, n * sizeof(float)); return;
    case ElementType::Double:
      // Each double is copied through a local so the read needs no alignment, then narrowed to
      // float.
      for (std::size_t i = 0; i < n; ++i) {
        double x;
        std::memcpy(&x, src + 8 * i, sizeof x);
        dst[i] = static_cast<float>(x);
      }
      return;
    case ElementType::Unsupported: break;
  }
}

// Maps a fresh buffer's pages in one call before it is written. Under
// virtual machines each first-touch page fault is costly, and the tensors of a
// full model are some 110 MB of fresh memory; asking for them together saves
// about 40 % of the load time there. Older kernels refuse the request, which
// costs nothing.
void prefault(void* data, std::size_t bytes) {
#if defined(__linux__)
  // Below 64 KiB the single call is not worth making.
  constexpr std::size_t WORTHWHILE = 64 * 1024;
  constexpr int POPULATE_WRITE = 23;  // MADV_POPULATE_WRITE, Linux 5.14
  if (bytes < WORTHWHILE) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Only whole pages inside the buffer are advised: begin rounds up and end rounds down; with 4
  // KiB pages, a 100 KiB buffer starting at page offset 0x800 covers 24 pages.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  // The result is ignored; without the advice, pages simply fault in on first write.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Fills `out` with the view's elements in row-major order. The elements pass
// through a small buffer so that `out` is written once, never zero-filled first.
void decode_tensor(ElementType type, const std::uint8_t* base, std::uint64_t offset,
                   const std::vector<int64_t>& shape, const std::vector<std::uint64_t>& stride, std::size_t numel,
                   std::vector<float>& out) {
  // CHUNK floats (8 KiB on the stack) are converted at a time, then appended.
  constexpr std::size_t CHUNK = 2048;
  float chunk[CHUNK];
  const std::size_t width = element_size(type);
  // reserve allocates capacity without constructing elements, so prefault works on memory that is
  // not yet zero-filled.
  out.reserve(numel);
  prefault(out.data(), numel * sizeof(float));

  // Row-major strides (dimensions of size one may have any stride).
  bool contiguous = true;
  std::uint64_t expected = 1;
  // Each stride must equal the product of the later sizes: shape (2,3) needs strides (3,1), while
  // the transposed view with strides (1,2) is walked element by element.
  for (std::size_t d = shape.size(); d-- > 0;) {
    if (shape[d] != 1 && stride[d] != expected) contiguous = false;
    expected *= static_cast<std::uint64_t>(shape[d]);
  }
  if (contiguous) {
    for (std::size_t done = 0; done < numel;) {
      const std::size_t k = std::min(CHUNK, numel - done);
      // A contiguous view is one run of elements starting at offset, converted CHUNK elements per
      // call.
      convert_run(type, base + (offset + done) * width, chunk, k);
      out.insert(out.end(), chunk, chunk + k);
      done += k;
    }
    return;
  }
  // Any other view: walk the index like an odometer.
  std::vector<int64_t> index(shape.size(), 0);
  std::uint64_t at = offset;
  std::size_t fill = 0;
  for (std::size_t i = 0; i < numel; ++i) {
    convert_run(type, base + at * width, chunk + fill, 1);
    if (++fill == CHUNK || i + 1 == numel) {
      out.insert(out.end(), chunk, chunk + fill);
      fill = 0;
    }
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) {
        at += stride[d];
        break;
      }
      // When a dimension wraps, at steps back by (size - 1) * stride; for shape (2,3) and strides
      // (1,2), at goes 0, 2, 4, then back to 0 and +1 for the next row, giving 1, 3, 5.
      at -= stride[d] * static_cast<std::uint64_t>(shape[d] - 1);
      index[d] = 0;
    }
  }
}

// Decodes one named tensor at a time from its rebuild arguments, checking that the view stays
// inside its storage. The total element count must stay within a budget of the file size plus
// ELEMENT_ALLOWANCE. The last storage record read is kept, so consecutive tensors sharing a
// storage inflate it only once.
class TensorReader {
 public:
  // Budgets follow the archive's size: a 100 MB file allows about 100 million elements in all, and
  // any one entry may inflate to 800 MB plus 1 MiB.
  TensorReader(ZipArchive& zip, std::string prefix, bool big_endian, const CheckpointHooks& hooks)
      : zip_(zip), prefix_(std::move(prefix)), big_endian_(big_endian), hooks_(hooks),
        element_budget_(zip.file_size() + ELEMENT_ALLOWANCE),
        max_entry_bytes_(zip.file_size() * INFLATE_FACTOR + (1u << 20)) {}

  // args is one kept _rebuild_tensor_v2 tuple with 6 or 7 items, so a[0] to a[3] exist;
  // requires_grad, the hooks and the metadata are not read.
  CheckpointTensor read(const std::string& name, const Value* args) {
    const std::string what = "tensor '" + name + "'";
    const auto& a = args->items;
    if (a[0]->kind != Kind::Object || a[0]->tag != TAG_STORAGE) fail(what + " has no storage");
    const StorageRef& storage = hooks_.storages[static_cast<std::size_t>(a[0]->integer)];
    if (a[1]->kind != Kind::Int || a[1]->integer < 0) fail(what + " has an invalid storage offset");
    const std::uint64_t offset = static_cast<std::uint64_t>(a[1]->integer);
    const Value* size = a[2];
    const Value* stride = a[3];
    if (!size->is_sequence() || !stride->is_sequence() || size->items.size() != stride->items.size() ||
        size->items.size() > MAX_TENSOR_DIMS)
      fail(what + " has a malformed shape or stride");

    CheckpointTensor t;
    std::vector<std::uint64_t> strides;
    std::uint64_t numel = 1, last = offset;  // last: highest storage index the view reaches
    // For each dimension, numel is multiplied by the size and last grows by (size - 1) * stride,
    // both checked for overflow; offset 10, shape (2,3) and strides (3,1) give numel 6 and last 10
    // + 3 + 2 = 15.
    for (std::size_t d = 0; d < size->items.size(); ++d) {
      const Value* n = size->items[d];
      const Value* s = stride->items[d];
      if (n->kind != Kind::Int || n->integer < 0 || s->kind != Kind::Int || s->integer < 0)
        fail(what + " has a negative or non-integer size or stride");
      t.shape.push_back(n->integer);
      strides.push_back(static_cast<std::uint64_t>(s->integer));
      std::uint64_t reach = 0;
      // A zero size adds no reach and makes numel 0, so an empty tensor needs no storage elements.
      if (!mul_ok(numel, static_cast<std::uint64_t>(n->integer), numel) ||
          (n->integer > 0 && (!mul_ok(static_cast<std::uint64_t>(n->integer - 1), strides.back(), reach) ||
                              !add_ok(last, reach, last))))
        fail(what + " has a size too large to hold");
    }
    // The element type is checked only after the shape, so a malformed shape is reported first.
    if (storage.type == ElementType::Unsupported)
      fail(what + " holds " + storage.type_name + " data; only floating-point tensors can be read");
    const std::uint64_t storage_numel = static_cast<std::uint64_t>(storage.numel);
    // Every storage index the view touches is at most last, so last below the storage's count
    // keeps all reads in range.
    if (numel > 0 && last >= storage_numel)
      fail(what + " reaches element " + std::to_string(last) + " of storage '" + storage.key + "', which holds " +
           std::to_string(storage_numel) + " elements");
    // A view with more elements than its storage must reuse some elements, and is refused even
    // when it stays in range.
    if (numel > storage_numel)
      fail(what + " has more elements than its storage (overlapping views are not supported)");
    // The budget is shared by all tensors of the checkpoint and shrinks with each one read.
    if (numel > element_budget_) fail(what + " makes the checkpoint hold more data than its file could store");
    element_budget_ -= numel;

    // A reference into the reader's cache, valid until the next storage_bytes call.
    const std::vector<std::uint8_t>& bytes = storage_bytes(storage, what);
    if (numel > 0 && (last + 1) * element_size(storage.type) > bytes.size())  // implied by the checks above
      fail(what + " reaches past the end of its storage");
    decode_tensor(storage.type, bytes.data(), offset, t.shape, strides, static_cast<std::size_t>(numel), t.values);
    return t;
  }

 private:
  [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error(what); }

  // The storage's bytes, read once even when several tensors view it in turn.
  // The size check runs for every tensor: each one declares its storage anew.
  const std::vector<std::uint8_t>& storage_bytes(const StorageRef& storage, const std::string& what) {
    // Records live at <prefix>data/<key>, as in archive/data/0.
    const std::string record = prefix_ + "data/" + storage.key;
    const ZipEntry* entry = zip_.find(record);
    if (!entry) fail(what + " needs the record '" + record + "', which the archive lacks");
    const std::size_t width = element_size(storage.type);
    std::uint64_t needed = 0;
    // The record must hold at least numel * width bytes; extra bytes are allowed.
    if (!mul_ok(static_cast<std::uint64_t>(storage.numel), width, needed) || entry->size < needed)
      fail("storage '" + storage.key + "' of " + what + " is too short: it declares " +
           std::to_string(storage.numel) + " elements of " + std::to_string(width) + " bytes, the archive holds " +
           std::to_string(entry->size) + " bytes");
    // Reused only when the same entry was last read at the same width, since the byte-swapped copy
    // depends on the width.
    if (cached_entry_ == entry && cached_width_ == width) return cached_;
    // The cache is marked empty before reading, so a read that throws leaves no stale match for
    // the next call.
    cached_entry_ = nullptr;
    zip_.read(*entry, cached_, max_entry_bytes_);
    if (big_endian_) byteswap_elements(cached_, width);
    cached_entry_ = entry;
    cached_width_ = width;
    return cached_;
  }

  ZipArchive& zip_;
  std::string prefix_;
  bool big_endian_;
  const CheckpointHooks& hooks_;
  std::uint64_t element_budget_;
  std::uint64_t max_entry_bytes_;
  const ZipEntry* cached_entry_ = nullptr;  // what `cached_` holds, byte-swapped for `cached_width_`
  std::size_t cached_width_ = 0;
  // Bytes of the last storage read; storage_bytes returns references to it.
  std::vector<std::uint8_t> cached_;
};

// "<name>/data.pkl": PyTorch names the top folder after the file it saved to
// ("archive" when saved to memory, as demucs does).
std::string record_prefix(const ZipArchive& zip) {
  // Only the first slash counts, so a nested name such as a/b/data.pkl does not match.
  std::string prefix;
  int found = 0;
  for (const ZipEntry& e : zip.entries()) {
    const std::string& n = e.name;
    const std::size_t slash = n.find('/');
    if (slash != std::string::npos && slash > 0 && n.compare(slash, std::string::npos, "/data.pkl") == 0) {
      // The prefix keeps its slash, as in "archive/".
      prefix = n.substr(0, slash + 1);
      ++found;
    }
  }
  if (found == 0) throw std::runtime_error("it is a zip archive but not a PyTorch checkpoint (no data.pkl record)");
  if (found > 1) throw std::runtime_error("it holds more than one data.pkl record");
  return prefix;
}

bool big_endian_records(ZipArchive& zip, const std::string& prefix) {
  const ZipEntry* e = zip.find(prefix + "byteorder");
  if (!e) return false;  // PyTorch 1.x wrote none, and only little-endian data
  std::vector<std::uint8_t> bytes;
  zip.read(*e, bytes, 16);
  // The record must spell little or big exactly, with no trailing newline or padding.
  const std::string order(bytes.begin(), bytes.end());
  if (order == "little") return false;
  if (order == "big") return true;
  throw std::runtime_error("its byteorder record says '" + order + "'");
}

// Used only after opening as a zip fails, to tell an old pickle-format file from other unreadable
// ones; 0x80 is the pickle protocol opcode.
bool starts_like_legacy_pickle(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  char first = 0;
  return in.get(first) && static_cast<unsigned char>(first) == 0x80;
}

Checkpoint read_checkpoint(const std::string& path) {
  std::error_code ec;
  // With an error code, status does not throw; a missing or unreadable path gives a status that
  // exists() reports as false.
  const auto status = std::filesystem::status(utf8_path(path), ec);
  if (!std::filesystem::exists(status)) throw std::runtime_error("file not found");
  if (std::filesystem::is_directory(status)) throw std::runtime_error("it is a directory");

  std::unique_ptr<ZipArchive> zip;
  try {
    zip = std::make_unique<ZipArchive>(path);
  } catch (const ZipError&) {
    if (starts_like_legacy_pickle(path))
      throw std::runtime_error("it is in the legacy PyTorch format (before 1.6), which is not supported");
    // Other zip failures pass on unchanged, to be wrapped by load_checkpoint.
    throw;
  }
  const std::string prefix = record_prefix(*zip);
  const bool big_endian = big_endian_records(*zip, prefix);

  std::vector<std::uint8_t> pickled;
  // find cannot return null here, since record_prefix has just matched this exact name.
  zip->read(*zip->find(prefix + "data.pkl"), pickled, MAX_PICKLE_BYTES);
  pickle::Arena arena;
  CheckpointHooks hooks;
  const Value* top = nullptr;
  try {
    top = pickle::unpickle(pickled.data(), pickled.size(), arena, hooks);
  } catch (const pickle::PickleError& e) {
    throw std::runtime_error(std::string("data.pkl: ") + e.what());
  }
  // The pickled bytes are released before the tensors are decoded, which lowers peak memory.
  pickled = {};
  if (top->kind != Kind::Dict) throw std::runtime_error("it holds " + describe(top) + ", not a model package");
  for (std::size_t i = 0; i < top->dict_size(); ++i)
    if (top->dict_key(i)->kind != Kind::Str) throw std::runtime_error("its package has a key that is not text");
  // Looks up a required top-level key and throws naming it when it is absent.
  auto entry = [&](const char* key) {
    const Value* v = top->dict_get(key);
    if (!v) throw std::runtime_error(std::string("its package has no '") + key + "' entry");
    return v;
  };

  Checkpoint ck;
  const Value* klass = entry("klass");
  if (klass->kind != Kind::Global || !is_model_class(klass->global_module()))
    throw std::runtime_error("its 'klass' entry is " + describe(klass) + ", not a model class");
  ck.klass = klass->global_dotted();

  PlainConverter plain(hooks);
  const Value* args = entry("args");
  if (!args->is_sequence()) throw std::runtime_error("its 'args' entry is " + describe(args) + ", not a tuple");
  // A tensor or storage anywhere inside args or kwargs refuses the whole checkpoint, since tensors
  // belong only in state.
  ck.args = plain.convert(args, "args");
  const Value* kwargs = entry("kwargs");
  if (kwargs->kind != Kind::Dict) throw std::runtime_error("its 'kwargs' entry is " + describe(kwargs) + ", not a dict");
  ck.kwargs = plain.convert(kwargs, "kwargs");

  const Value* state = entry("state");
  if (state->kind != Kind::Dict) throw std::runtime_error("its 'state' entry is " + describe(state) + ", not a dict");
  // A __quantized key in the state refuses the checkpoint before any tensor is read.
  if (state->dict_get("__quantized"))
    throw std::runtime_error("its weights are quantised, which is not supported");
  TensorReader tensors(*zip, prefix, big_endian, hooks);
  ck.state.reserve(state->dict_size());
  for (std::size_t i = 0; i < state->dict_size(); ++i) {
    const Value* key = state->dict_key(i);
    const Value* value = state->dict_value(i);
    if (key->kind != Kind::Str) throw std::runtime_error("its state has a key that is not text");
    // Every state value must be a rebuilt tensor; its index selects the kept rebuild arguments.
    if (value->kind != Kind::Object || value->tag != TAG_TENSOR)
      throw std::runtime_error("state entry '" + key->text + "' is " + describe(value) + ", not a tensor");
    // Tensors are read in the state's order, which lets consecutive views of one storage reuse the
    // cached record.
    ck.state.emplace_back(key->text, tensors.read(key->text, hooks.tensors[static_cast<std::size_t>(value->integer)]));
  }
  return ck;
}

}  // namespace

// Linear search in state order; with duplicate names the first match is returned.
const CheckpointTensor* Checkpoint::find(const std::string& name) const {
  for (const auto& [key, tensor] : state)
    if (key == name) return &tensor;
  return nullptr;
}

Checkpoint load_checkpoint(const std::string& path) {
  try {
    return read_checkpoint(path);
  } catch (const std::bad_alloc&) {
    throw CheckpointError("Cannot load checkpoint " + path + ": not enough memory");
  } catch (const std::exception& e) {
    // The underlying reason follows the path, as in "Cannot load checkpoint m.th: file not found".
    throw CheckpointError("Cannot load checkpoint " + path + ": " + e.what());
  }
}

}  // namespace morvelin
