/*
 * Wraps the ONNX Runtime C API for the rest of the program. The API table is fetched once and one
 * environment is shared by every session. A session opens from a path or from model bytes and
 * records its declared inputs and outputs right away. From then on, every caller buffer is checked
 * against those declarations before the runtime sees it. run() lets the runtime allocate the
 * outputs and copies them into vectors, while run_into() wraps the caller's buffers so the runtime
 * writes into them in place. Each failed status becomes an OnnxError carrying the runtime's
 * message and code.
 */
#include "core/onnx/onnx.h"

#include <mutex>
#include <sstream>
#include <utility>

#include "core/onnx/onnx_api.h"

#ifdef _WIN32
#include <filesystem>
#endif

namespace morvelin {

namespace {

using namespace ort;

// The runtime's table for `version`, or an OnnxError saying the runtime is
// too old. Asking costs nothing; the runtime returns the same static table.
const OrtApi* api_for_version(std::uint32_t version) {
  // GetApi returns null when the loaded runtime does not offer the requested C API version, which
  // is the case reported below.
  const OrtApiBase* base = OrtGetApiBase();
  const OrtApi* table = base->GetApi(version);
  if (!table) {
    const char* have = base->GetVersionString();
    // The minor release is derived from the API version: with version 16, for example, the message
    // asks for ONNX Runtime 1.16 or newer.
    throw OnnxError("ONNX Runtime " + std::string(have ? have : "?") +
                        " is too old: it does not provide C API version " + std::to_string(version) +
                        " (ONNX Runtime 1." + std::to_string(version) + " or newer is needed)",
                    OnnxErrorCode::NOT_IMPLEMENTED);
  }
  return table;
}

// The table this program uses, fetched once.
const OrtApi& api() {
  // This is a function-local static, so it is initialised once and thread-safely. If
  // api_for_version throws, the static stays uninitialised and the next call asks again.
  static const OrtApi* const table = api_for_version(ORT_API_VERSION_REQUESTED);
  return *table;
}

// Turns a failed status into an OnnxError with the runtime's message.
void check(OrtStatus* status) {
  // A null status means success; only a non-null one carries an error and must be released.
  if (!status) return;
  const OrtApi& a = api();
  // The message is copied into a std::string before ReleaseStatus, because the text belongs to the
  // status and is freed with it.
  const std::string message = a.GetErrorMessage(status);
  // The runtime's numeric error code is carried over unchanged, so callers can tell error kinds
  // apart.
  const auto code = static_cast<OnnxErrorCode>(a.GetErrorCode(status));
  a.ReleaseStatus(status);
  throw OnnxError(message, code);
}

// unique_ptr deleters for the runtime's objects.
struct ReleaseEnv { void operator()(OrtEnv* p) const { api().ReleaseEnv(p); } };
struct ReleaseSession { void operator()(OrtSession* p) const { api().ReleaseSession(p); } };
struct ReleaseSessionOptions {
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
};
struct ReleaseMemoryInfo { void operator()(OrtMemoryInfo* p) const { api().ReleaseMemoryInfo(p); } };
struct ReleaseValue { void operator()(OrtValue* p) const { api().ReleaseValue(p); } };
struct ReleaseTypeInfo { void operator()(OrtTypeInfo* p) const { api().ReleaseTypeInfo(p); } };
struct ReleaseShapeInfo {
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
};

using ValuePtr = std::unique_ptr<OrtValue, ReleaseValue>;

// One environment for the whole process (the runtime keeps one anyway).
// Sessions hold a reference so it outlives every session, whatever order
// static objects are destroyed in at exit. A failed creation is retried by
// the next caller.
std::shared_ptr<OrtEnv> shared_env() {
  // The mutex guards the lazy creation of env. If CreateEnv fails, check throws before env is
  // assigned, so env stays null and the next caller tries again.
  static std::mutex mutex;
  static std::shared_ptr<OrtEnv> env;
  std::lock_guard<std::mutex> lock(mutex);
  if (!env) {
    OrtEnv* raw = nullptr;
    // Failures reach the caller through statuses (as OnnxError); the
    // runtime's own log would print each failed run a second time on stderr,
    // so it reports only fatal conditions.
    check(api().CreateEnv(ORT_LOGGING_LEVEL_FATAL, "morvelin", &raw));
    // The deleter releases the environment only when the last holder lets go: this static or any
    // session's Impl.
    env = std::shared_ptr<OrtEnv>(raw, ReleaseEnv{});
  }
  return env;
}

const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "complex128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "unknown";
  }
}

// A rank of zero (a scalar) gives an empty vector, and GetDimensions is then not called with a
// null buffer.
std::vector<std::int64_t> dimensions(const OrtTensorTypeAndShapeInfo* info) {
  std::size_t rank = 0;
  check(api().GetDimensionsCount(info, &rank));
  std::vector<std::int64_t> dims(rank);
  if (rank > 0) check(api().GetDimensions(info, dims.data(), rank));
  return dims;
}

// Name and declared type of input or output `index`.
OnnxTensorInfo describe(const OrtSession* session, std::size_t index, bool is_input) {
  const OrtApi& a = api();
  OrtAllocator* allocator = nullptr;
  // The runtime allocates names with this allocator, and the same allocator must free them.
  check(a.GetAllocatorWithDefaultOptions(&allocator));

  OnnxTensorInfo info;
  char* name = nullptr;
  check(is_input ? a.SessionGetInputName(session, index, allocator, &name)
                 : a.SessionGetOutputName(session, index, allocator, &name));
  // The name is copied before AllocatorFree, which would otherwise leave info.name pointing at
  // freed memory.
  info.name = name;
  check(a.AllocatorFree(allocator, name));

  OrtTypeInfo* raw_type = nullptr;
  check(is_input ? a.SessionGetInputTypeInfo(session, index, &raw_type)
                 : a.SessionGetOutputTypeInfo(session, index, &raw_type));
  std::unique_ptr<OrtTypeInfo, ReleaseTypeInfo> type(raw_type);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `type`
  check(a.CastTypeInfoToTensorInfo(type.get(), &tensor));
  // A null tensor view means the value is not a plain tensor. It is described as "non-tensor" with
  // no shape, and check_buffer then rejects it as not float32.
  if (!tensor) {
    info.element_type = "non-tensor";
    return info;
  }
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  check(a.GetTensorElementType(tensor, &element));
  info.is_float = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  info.element_type = element_type_name(element);
  info.shape = dimensions(tensor);
  // Free (symbolic) dimensions come back negative. Folding them all to -1 lets shape_text print
  // '?' and lets check_buffer accept any size there.
  for (std::int64_t& d : info.shape)
    if (d < 0) d = -1;
  return info;
}

OnnxError invalid(const std::string& message) {
  return OnnxError(message, OnnxErrorCode::INVALID_ARGUMENT);
}

std::string name_list(const std::vector<OnnxTensorInfo>& infos) {
  std::string text;
  for (const OnnxTensorInfo& info : infos) {
    if (!text.empty()) text += ", ";
    text += "'" + info.name + "'";
  }
  return text;
}

const OnnxTensorInfo& find_info(const std::vector<OnnxTensorInfo>& infos, const std::string& name,
                                const char* kind) {
  for (const OnnxTensorInfo& info : infos)
    if (info.name == name) return info;
  // The message lists every declared name, for example: the model has no input named 'x' (its
  // inputs: 'a', 'b').
  throw invalid(std::string("the model has no ") + kind + " named '" + name + "' (its " + kind +
                "s: " + name_list(infos) + ")");
}

// A caller's float buffer against what the model declares for it: same
// rank, the same size wherever the model fixes one, and exactly as many
// values as the shape holds (the runtime would otherwise read or write past
// the buffer).
void check_buffer(const OnnxTensorInfo& declared, const char* kind, const float* data, std::size_t size,
                  const std::vector<std::int64_t>& shape) {
  const std::string what = std::string(kind) + " '" + declared.name + "'";
  if (!declared.is_float)
    throw invalid(what + " holds " + declared.element_type + " values, not float32");
  // Example: declared [1, -1, 88] and given {1, 172, 88}. The ranks match and -1 accepts 172, so
  // count becomes 1*172*88 = 15136, and the buffer must then hold exactly 15136 floats.
  bool fits = shape.size() == declared.shape.size();
  std::size_t count = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A negative size is refused before the cast to size_t, which would otherwise wrap it to a
    // huge count.
    if (shape[i] < 0) throw invalid(what + ": shape " + shape_text(shape) + " has a negative size");
    count *= static_cast<std::size_t>(shape[i]);
    if (fits && declared.shape[i] >= 0 && declared.shape[i] != shape[i]) fits = false;
  }
  if (!fits)
    throw invalid(what + " takes shape " + shape_text(declared.shape) + ", got " + shape_text(shape));
  if (count != size)
    throw invalid(what + ": shape " + shape_text(shape) + " holds " + std::to_string(count) +
                  " values but the buffer has " + std::to_string(size));
  // A rank-zero shape counts one value, so a scalar buffer still needs data. Only a shape
  // containing a zero may come with a null pointer.
  if (count > 0 && !data) throw invalid(what + ": no data");
}

}  // namespace

std::uint32_t onnx_api_version_requested() { return ORT_API_VERSION_REQUESTED; }

std::string onnx_runtime_version() {
  const char* version = OrtGetApiBase()->GetVersionString();
  return version ? version : "";
}

void require_onnx_api(std::uint32_t version) { api_for_version(version); }

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out << ", ";
    if (shape[i] < 0)
      out << '?';
    else
      out << shape[i];
  }
  out << ']';
  return out.str();
}

struct OnnxSession::Impl {
  std::shared_ptr<OrtEnv> env;  // declared first: released last
  std::unique_ptr<OrtMemoryInfo, ReleaseMemoryInfo> cpu_memory;
  std::unique_ptr<OrtSession, ReleaseSession> session;
  std::string model_path;
  std::vector<OnnxTensorInfo> inputs;
  std::vector<OnnxTensorInfo> outputs;

  // Wraps the caller's inputs as tensors over their own memory.
  std::vector<ValuePtr> wrap_inputs(const std::vector<OnnxInput>& given,
                                    std::vector<const char*>& names) const {
    std::vector<ValuePtr> values;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const OnnxInput& in = given[i];
      // Each given input must be declared by the model and given only once. The duplicate scan is
      // quadratic, which is small for a handful of inputs.
      const OnnxTensorInfo& declared = find_info(inputs, in.name, "input");
      for (std::size_t j = 0; j < i; ++j)
        if (given[j].name == in.name) throw invalid("input '" + in.name + "' is given twice");
      check_buffer(declared, "input", in.data, in.size, in.shape);
      values.push_back(wrap(const_cast<float*>(in.data), in.size, in.shape));
      // The name pointer comes from the Impl's own declared info, not from the caller's OnnxInput.
      // It therefore stays valid for the whole run, whatever the caller's strings do.
      names.push_back(declared.name.c_str());
    }
    return values;
  }

  // The runtime only reads input tensors; the const_cast above is its API's.
  ValuePtr wrap(float* data, std::size_t size, const std::vector<std::int64_t>& shape) const {
    OrtValue* raw = nullptr;
    // The tensor wraps the caller's memory without copying, and its byte length is size * 4. The
    // caller's buffer must outlive the returned value, which the run functions keep only for the
    // duration of their call.
    check(api().CreateTensorWithDataAsOrtValue(cpu_memory.get(), data, size * sizeof(float), shape.data(),
                                               shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    return ValuePtr(raw);
  }

  std::vector<const char*> output_names(const std::vector<std::string>& asked) const {
    // Asking for no outputs is refused here, before Run is called.
    if (asked.empty()) throw invalid("no output asked for");
    std::vector<const char*> names;
    for (const std::string& name : asked) names.push_back(find_info(outputs, name, "output").name.c_str());
    return names;
  }

  // The memory description and the declared inputs and outputs, once the
  // session is open.
  void describe_model() {
    const OrtApi& a = api();
    OrtMemoryInfo* raw_memory = nullptr;
    // One CPU memory description, made once per session, serves for every tensor this session
    // wraps.
    check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
    cpu_memory.reset(raw_memory);
    std::size_t count = 0;
    check(a.SessionGetInputCount(session.get(), &count));
    for (std::size_t i = 0; i < count; ++i) inputs.push_back(describe(session.get(), i, true));
    check(a.SessionGetOutputCount(session.get(), &count));
    for (std::size_t i = 0; i < count; ++i) outputs.push_back(describe(session.get(), i, false));
  }

  void run(const std::vector<const char*>& input_names, const std::vector<ValuePtr>& input_values,
           const std::vector<const char*>& names, std::vector<OrtValue*>& raw_outputs) const {
    // Run takes plain const pointers. Ownership of the inputs stays with input_values, which
    // releases them when the caller returns.
    std::vector<const OrtValue*> in(input_values.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = input_values[i].get();
    // Null run options mean the defaults. A null entry in raw_outputs lets the runtime allocate
    // that output, while a non-null entry is an existing tensor it fills.
    check(api().Run(session.get(), nullptr, input_names.data(), in.data(), in.size(), names.data(),
                    names.size(), raw_outputs.data()));
  }
};

namespace {

using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, ReleaseSessionOptions>;

SessionOptionsPtr make_session_options(const OnnxSessionOptions& options) {
  const OrtApi& a = api();
  OrtSessionOptions* raw_options = nullptr;
  check(a.CreateSessionOptions(&raw_options));
  SessionOptionsPtr session_options(raw_options);
  // No execution provider is appended, so the runtime uses its CPU provider
  // alone.
  check(a.SetIntraOpNumThreads(session_options.get(), options.intra_op_threads));
  check(a.SetInterOpNumThreads(session_options.get(), options.inter_op_threads));
  return session_options;
}

}  // namespace

OnnxSession::OnnxSession(const std::string& model_path, const OnnxSessionOptions& options)
    : impl_(std::make_unique<Impl>()) {
  const OrtApi& a = api();
  Impl& s = *impl_;
  s.env = shared_env();
  s.model_path = model_path;
  // The options are needed only while the session is created, and they are released when the
  // constructor ends.
  const SessionOptionsPtr session_options = make_session_options(options);

  OrtSession* raw_session = nullptr;
#ifdef _WIN32
  // On Windows the runtime takes a wide-character path, so the UTF-8 path is converted first.
  // Elsewhere it is passed as bytes.
  const std::wstring path = std::filesystem::u8path(model_path).wstring();
  check(a.CreateSession(s.env.get(), path.c_str(), session_options.get(), &raw_session));
#else
  check(a.CreateSession(s.env.get(), model_path.c_str(), session_options.get(), &raw_session));
#endif
  s.session.reset(raw_session);
  // describe_model needs the open session, so it must come after session is set.
  s.describe_model();
}

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OnnxSession OnnxSession::from_bytes(const std::string& model_bytes, const std::string& label,
                                    const OnnxSessionOptions& options) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.env = shared_env();
  // The label is only recorded, as model_path(), for use in messages.
  s.model_path = label;
  const SessionOptionsPtr session_options = make_session_options(options);
  OrtSession* raw_session = nullptr;
  check(api().CreateSessionFromArray(s.env.get(), model_bytes.data(), model_bytes.size(), session_options.get(),
                                     &raw_session));
  s.session.reset(raw_session);
  s.describe_model();
  return OnnxSession(std::move(impl));
}

OnnxSession::~OnnxSession() = default;
// A moved-from session holds a null impl_, so none of its accessors or runs may be called
// afterwards.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept = default;

const std::string& OnnxSession::model_path() const { return impl_->model_path; }
const std::vector<OnnxTensorInfo>& OnnxSession::inputs() const { return impl_->inputs; }
const std::vector<OnnxTensorInfo>& OnnxSession::outputs() const { return impl_->outputs; }

const OnnxTensorInfo& OnnxSession::input(const std::string& name) const {
  return find_info(impl_->inputs, name, "input");
}

const OnnxTensorInfo& OnnxSession::output(const std::string& name) const {
  return find_info(impl_->outputs, name, "output");
}

std::vector<OnnxOutput> OnnxSession::run(const std::vector<OnnxInput>& inputs,
                                         const std::vector<std::string>& output_names) const {
  const Impl& s = *impl_;
  std::vector<const char*> input_names;
  const std::vector<ValuePtr> input_values = s.wrap_inputs(inputs, input_names);
  const std::vector<const char*> names = s.output_names(output_names);

  // All entries start null, so the runtime allocates every output of this run.
  std::vector<OrtValue*> raw(names.size(), nullptr);
  // Take ownership of whatever the runtime handed back, even on failure.
  struct Guard {
    std::vector<OrtValue*>& values;
    ~Guard() {
      for (OrtValue* v : values)
        if (v) api().ReleaseValue(v);
    }
  } guard{raw};
  s.run(input_names, input_values, names, raw);

  const OrtApi& a = api();
  std::vector<OnnxOutput> results;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    OnnxOutput out;
    out.name = names[i];
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    // Each output is checked to be float32, then its count of values is copied out. The runtime's
    // tensor itself is freed later by the guard.
    check(a.GetTensorTypeAndShape(raw[i], &raw_info));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ReleaseShapeInfo> info(raw_info);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check(a.GetTensorElementType(info.get(), &element));
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw invalid("output '" + out.name + "' holds " + element_type_name(element) + " values, not float32");
    out.shape = dimensions(info.get());
    std::size_t count = 0;
    check(a.GetTensorShapeElementCount(info.get(), &count));
    void* data = nullptr;
    check(a.GetTensorMutableData(raw[i], &data));
    const float* values = static_cast<const float*>(data);
    out.data.assign(values, values + count);
    results.push_back(std::move(out));
  }
  return results;
}

std::vector<OnnxOutput> OnnxSession::run(const std::string& input_name, const float* data, std::size_t size,
                                         const std::vector<std::int64_t>& shape,
                                         const std::vector<std::string>& output_names) const {
  // Single-input form: it builds one OnnxInput and goes through the same checks as the general
  // run().
  return run({OnnxInput{input_name, data, size, shape}}, output_names);
}

void OnnxSession::run_into(const std::vector<OnnxInput>& inputs,
                           const std::vector<OnnxOutputBuffer>& outputs) const {
  const Impl& s = *impl_;
  std::vector<const char*> input_names;
  const std::vector<ValuePtr> input_values = s.wrap_inputs(inputs, input_names);

  std::vector<std::string> asked;
  // Collecting the names lets output_names reject an empty request or an undeclared name before
  // any buffer is wrapped.
  for (const OnnxOutputBuffer& out : outputs) asked.push_back(out.name);
  const std::vector<const char*> names = s.output_names(asked);
  std::vector<ValuePtr> output_values;
  std::vector<OrtValue*> raw;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const OnnxOutputBuffer& out = outputs[i];
    for (std::size_t j = 0; j < i; ++j)
      if (outputs[j].name == out.name) throw invalid("output '" + out.name + "' is asked for twice");
    // This check ensures each buffer's rank, fixed sizes and value count match the declaration.
    // Without it, the runtime could write past the end of a caller's buffer.
    check_buffer(find_info(s.outputs, out.name, "output"), "output", out.data, out.size, out.shape);
    // output_values owns the wrappers, and raw borrows their pointers. Because these entries are
    // non-null, the runtime writes into the caller's memory and nothing needs to be copied back.
    output_values.push_back(s.wrap(out.data, out.size, out.shape));
    raw.push_back(output_values.back().get());
  }
  // The runtime fills the given tensors in place and fails when the shape it
  // computes differs from the buffer's.
  s.run(input_names, input_values, names, raw);
}

}  // namespace morvelin
