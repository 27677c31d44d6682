// Private to core/onnx/ (its sources, tests and benchmarks only).
// Our own declarations of the few pieces of ONNX Runtime's C API the engine
// uses. The runtime ships as a bare shared library without headers, so this
// file states the binary interface we rely on: the entry point
// OrtGetApiBase(), the OrtApiBase pair and the OrtApi function table.
//
// The table is versioned and append-only: a runtime of API version N serves
// every entry introduced up to N at a fixed slot. We declare the table in
// slot order up to the last entry we call; entries we never call keep their
// slot with a placeholder type (same size as any function pointer) and their
// published name, so the layout can be checked line by line against the
// runtime's public onnxruntime_c_api.h. Everything we call sits in the
// table's first 101 slots, which the earliest API versions already had; we
// ask for ORT_API_VERSION_REQUESTED, the version of the runtime the fixtures
// were recorded with (1.20), and refuse to run on anything older.
//
// Only core/onnx/onnx.cpp includes this; the rest of the engine uses the
// C++ wrapper in core/onnx/onnx.h.
// Thread-safety: the table is immutable; the runtime documents its functions
// as callable from any thread (Run concurrently on one session included).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvelin::ort {

// The C API version this program asks the runtime for.
constexpr std::uint32_t ORT_API_VERSION_REQUESTED = 20;

#ifdef _WIN32
#define MORVELIN_ORT_CALL __stdcall
using PathChar = wchar_t;  // the runtime takes wide paths on Windows
#else
#define MORVELIN_ORT_CALL
using PathChar = char;
#endif

// Opaque runtime objects (never defined on our side).
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;

// The runtime's allocator interface: a versioned struct of function pointers.
struct OrtAllocator {
  std::uint32_t version;
  void*(MORVELIN_ORT_CALL* Alloc)(OrtAllocator* self, std::size_t size);
  void(MORVELIN_ORT_CALL* Free)(OrtAllocator* self, void* p);
  const OrtMemoryInfo*(MORVELIN_ORT_CALL* Info)(const OrtAllocator* self);
};

enum OrtErrorCode : int {
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11,
};

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

// Element types, numbered as ONNX's TensorProto::DataType (we only use FLOAT
// and name the rest for messages).
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
};

enum OrtAllocatorType : int {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

enum OrtMemType : int {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeCPU = OrtMemTypeCPUOutput,
  OrtMemTypeDefault = 0,
};

// A slot of the table we never call. Any function pointer has the size of
// this one, so the slots after it stay where the runtime puts them.
using Unused = void (*)();

// Every status-returning entry gives nullptr on success, otherwise an
// OrtStatus the caller must release with ReleaseStatus.
#define MORVELIN_ORT_STATUS(name, ...) OrtStatus*(MORVELIN_ORT_CALL* name)(__VA_ARGS__)
#define MORVELIN_ORT_RELEASE(type) void(MORVELIN_ORT_CALL* Release##type)(Ort##type* object)

// The C API function table, slot by slot, up to ReleaseSessionOptions.
struct OrtApi {
  Unused CreateStatus;                                                            // 0
  OrtErrorCode(MORVELIN_ORT_CALL* GetErrorCode)(const OrtStatus* status);         // 1
  const char*(MORVELIN_ORT_CALL* GetErrorMessage)(const OrtStatus* status);       // 2
  MORVELIN_ORT_STATUS(CreateEnv, OrtLoggingLevel level, const char* log_id, OrtEnv** out);  // 3
  Unused CreateEnvWithCustomLogger;                                               // 4
  Unused EnableTelemetryEvents;                                                   // 5
  Unused DisableTelemetryEvents;                                                  // 6
  MORVELIN_ORT_STATUS(CreateSession, const OrtEnv* env, const PathChar* model_path,
                      const OrtSessionOptions* options, OrtSession** out);        // 7
  MORVELIN_ORT_STATUS(CreateSessionFromArray, const OrtEnv* env, const void* model_data,
                      std::size_t model_data_length, const OrtSessionOptions* options,
                      OrtSession** out);                                          // 8
  MORVELIN_ORT_STATUS(Run, OrtSession* session, const OrtRunOptions* run_options,
                      const char* const* input_names, const OrtValue* const* inputs,
                      std::size_t input_count, const char* const* output_names,
                      std::size_t output_count, OrtValue** outputs);              // 9
  MORVELIN_ORT_STATUS(CreateSessionOptions, OrtSessionOptions** out);            // 10
  Unused SetOptimizedModelFilePath;                                               // 11
  Unused CloneSessionOptions;                                                     // 12
  Unused SetSessionExecutionMode;                                                 // 13
  Unused EnableProfiling;                                                         // 14
  Unused DisableProfiling;                                                        // 15
  Unused EnableMemPattern;                                                        // 16
  Unused DisableMemPattern;                                                       // 17
  Unused EnableCpuMemArena;                                                       // 18
  Unused DisableCpuMemArena;                                                      // 19
  Unused SetSessionLogId;                                                         // 20
  Unused SetSessionLogVerbosityLevel;                                             // 21
  Unused SetSessionLogSeverityLevel;                                              // 22
  Unused SetSessionGraphOptimizationLevel;                                        // 23
  MORVELIN_ORT_STATUS(SetIntraOpNumThreads, OrtSessionOptions* options, int threads);  // 24
  MORVELIN_ORT_STATUS(SetInterOpNumThreads, OrtSessionOptions* options, int threads);  // 25
  Unused CreateCustomOpDomain;                                                    // 26
  Unused CustomOpDomain_Add;                                                      // 27
  Unused AddCustomOpDomain;                                                       // 28
  Unused RegisterCustomOpsLibrary;                                                // 29
  MORVELIN_ORT_STATUS(SessionGetInputCount, const OrtSession* session, std::size_t* out);   // 30
  MORVELIN_ORT_STATUS(SessionGetOutputCount, const OrtSession* session, std::size_t* out);  // 31
  Unused SessionGetOverridableInitializerCount;                                   // 32
  MORVELIN_ORT_STATUS(SessionGetInputTypeInfo, const OrtSession* session, std::size_t index,
                      OrtTypeInfo** out);                                         // 33
  MORVELIN_ORT_STATUS(SessionGetOutputTypeInfo, const OrtSession* session, std::size_t index,
                      OrtTypeInfo** out);                                         // 34
  Unused SessionGetOverridableInitializerTypeInfo;                                // 35
  MORVELIN_ORT_STATUS(SessionGetInputName, const OrtSession* session, std::size_t index,
                      OrtAllocator* allocator, char** out);                       // 36
  MORVELIN_ORT_STATUS(SessionGetOutputName, const OrtSession* session, std::size_t index,
                      OrtAllocator* allocator, char** out);                       // 37
  Unused SessionGetOverridableInitializerName;                                    // 38
  Unused CreateRunOptions;                                                        // 39
  Unused RunOptionsSetRunLogVerbosityLevel;                                       // 40
  Unused RunOptionsSetRunLogSeverityLevel;                                        // 41
  Unused RunOptionsSetRunTag;                                                     // 42
  Unused RunOptionsGetRunLogVerbosityLevel;                                       // 43
  Unused RunOptionsGetRunLogSeverityLevel;                                        // 44
  Unused RunOptionsGetRunTag;                                                     // 45
  Unused RunOptionsSetTerminate;                                                  // 46
  Unused RunOptionsUnsetTerminate;                                                // 47
  Unused CreateTensorAsOrtValue;                                                  // 48
  MORVELIN_ORT_STATUS(CreateTensorWithDataAsOrtValue, const OrtMemoryInfo* info, void* data,
                      std::size_t data_bytes, const std::int64_t* shape, std::size_t rank,
                      ONNXTensorElementDataType type, OrtValue** out);            // 49
  Unused IsTensor;                                                                // 50
  MORVELIN_ORT_STATUS(GetTensorMutableData, OrtValue* value, void** out);        // 51
  Unused FillStringTensor;                                                        // 52
  Unused GetStringTensorDataLength;                                               // 53
  Unused GetStringTensorContent;                                                  // 54
  MORVELIN_ORT_STATUS(CastTypeInfoToTensorInfo, const OrtTypeInfo* type_info,
                      const OrtTensorTypeAndShapeInfo** out);                     // 55
  Unused GetOnnxTypeFromTypeInfo;                                                 // 56
  Unused CreateTensorTypeAndShapeInfo;                                            // 57
  Unused SetTensorElementType;                                                    // 58
  Unused SetDimensions;                                                           // 59
  MORVELIN_ORT_STATUS(GetTensorElementType, const OrtTensorTypeAndShapeInfo* info,
                      ONNXTensorElementDataType* out);                            // 60
  MORVELIN_ORT_STATUS(GetDimensionsCount, const OrtTensorTypeAndShapeInfo* info,
                      std::size_t* out);                                          // 61
  MORVELIN_ORT_STATUS(GetDimensions, const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims,
                      std::size_t dims_length);                                   // 62
  Unused GetSymbolicDimensions;                                                   // 63
  MORVELIN_ORT_STATUS(GetTensorShapeElementCount, const OrtTensorTypeAndShapeInfo* info,
                      std::size_t* out);                                          // 64
  MORVELIN_ORT_STATUS(GetTensorTypeAndShape, const OrtValue* value,
                      OrtTensorTypeAndShapeInfo** out);                           // 65
  Unused GetTypeInfo;                                                             // 66
  Unused GetValueType;                                                            // 67
  Unused CreateMemoryInfo;                                                        // 68
  MORVELIN_ORT_STATUS(CreateCpuMemoryInfo, OrtAllocatorType type, OrtMemType mem_type,
                      OrtMemoryInfo** out);                                       // 69
  Unused CompareMemoryInfo;                                                       // 70
  Unused MemoryInfoGetName;                                                       // 71
  Unused MemoryInfoGetId;                                                         // 72
  Unused MemoryInfoGetMemType;                                                    // 73
  Unused MemoryInfoGetType;                                                       // 74
  Unused AllocatorAlloc;                                                          // 75
  MORVELIN_ORT_STATUS(AllocatorFree, OrtAllocator* allocator, void* p);           // 76
  Unused AllocatorGetInfo;                                                        // 77
  MORVELIN_ORT_STATUS(GetAllocatorWithDefaultOptions, OrtAllocator** out);        // 78
  Unused AddFreeDimensionOverride;                                                // 79
  Unused GetValue;                                                                // 80
  Unused GetValueCount;                                                           // 81
  Unused CreateValue;                                                             // 82
  Unused CreateOpaqueValue;                                                       // 83
  Unused GetOpaqueValue;                                                          // 84
  Unused KernelInfoGetAttribute_float;                                            // 85
  Unused KernelInfoGetAttribute_int64;                                            // 86
  Unused KernelInfoGetAttribute_string;                                           // 87
  Unused KernelContext_GetInputCount;                                             // 88
  Unused KernelContext_GetOutputCount;                                            // 89
  Unused KernelContext_GetInput;                                                  // 90
  Unused KernelContext_GetOutput;                                                 // 91
  MORVELIN_ORT_RELEASE(Env);                                                      // 92
  MORVELIN_ORT_RELEASE(Status);                                                   // 93
  MORVELIN_ORT_RELEASE(MemoryInfo);                                               // 94
  MORVELIN_ORT_RELEASE(Session);                                                  // 95
  MORVELIN_ORT_RELEASE(Value);                                                    // 96
  Unused ReleaseRunOptions;                                                       // 97
  MORVELIN_ORT_RELEASE(TypeInfo);                                                 // 98
  MORVELIN_ORT_RELEASE(TensorTypeAndShapeInfo);                                   // 99
  MORVELIN_ORT_RELEASE(SessionOptions);                                           // 100
  // Later slots exist in the runtime; we declare none of them.
};

#undef MORVELIN_ORT_STATUS
#undef MORVELIN_ORT_RELEASE

// Each slot is one pointer wide: the comment numbers above are the offsets.
static_assert(offsetof(OrtApi, GetErrorMessage) == 2 * sizeof(void*));
static_assert(offsetof(OrtApi, Run) == 9 * sizeof(void*));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == 24 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputName) == 36 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorShapeElementCount) == 64 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));

struct OrtApiBase {
  // The table of `version`, or nullptr when the runtime is older than that.
  const OrtApi*(MORVELIN_ORT_CALL* GetApi)(std::uint32_t version);
  // The runtime's release, e.g. "1.20.1".
  const char*(MORVELIN_ORT_CALL* GetVersionString)();
};

}  // namespace morvelin::ort

// The library's one exported entry point.
extern "C" const morvelin::ort::OrtApiBase* MORVELIN_ORT_CALL OrtGetApiBase(void) noexcept;
