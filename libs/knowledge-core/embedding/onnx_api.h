// Our own declaration of the few entries of ONNX Runtime's C API table that
// we call. The library ships no headers here; its `OrtApi` table is
// append-only and keeps its order across releases, so an entry is named by
// its position (as ordered in the public onnxruntime_c_api.h) and given the
// signature that header declares for it. Only the opaque handle types and
// the enumeration values we pass appear.
#pragma once

#include <cstddef>
#include <cstdint>

namespace knowledge_core::embedding::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

// OrtLoggingLevel
inline constexpr int kLogFatal = 4;
// ONNXTensorElementDataType
inline constexpr int kFloat = 1;
inline constexpr int kInt64 = 7;
// OrtAllocatorType / OrtMemType
inline constexpr int kDeviceAllocator = 0;
inline constexpr int kMemTypeDefault = 0;

using LoggingFunction = void (*)(void* param, int severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

// The first two entries of OrtApiBase, returned by the exported OrtGetApiBase.
struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const ApiBase* (*)();

// Position and signature of one table entry.
template <std::size_t Index, class Fn>
struct Entry {
  static constexpr std::size_t index = Index;
  using type = Fn;
};

using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnvWithCustomLogger =
    Entry<4, OrtStatus* (*)(LoggingFunction, void* param, int level, const char* logid, OrtEnv** out)>;
using CreateSession =
    Entry<7, OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                    const OrtValue* const* inputs, std::size_t input_count,
                                    const char* const* output_names, std::size_t output_count, OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using DisableMemPattern = Entry<17, OrtStatus* (*)(OrtSessionOptions*)>;
using DisableCpuMemArena = Entry<19, OrtStatus* (*)(OrtSessionOptions*)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int threads)>;
using SessionGetInputCount = Entry<30, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetOutputCount = Entry<31, OrtStatus* (*)(const OrtSession*, std::size_t* out)>;
using SessionGetInputTypeInfo = Entry<33, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtTypeInfo** out)>;
using SessionGetOutputTypeInfo = Entry<34, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtTypeInfo** out)>;
using SessionGetInputName =
    Entry<36, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using SessionGetOutputName =
    Entry<37, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t data_bytes, const std::int64_t* shape,
                             std::size_t shape_len, int element_type, OrtValue** out)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void** out)>;
using CastTypeInfoToTensorInfo = Entry<55, OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out)>;
using GetTensorElementType = Entry<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetDimensionsCount = Entry<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetDimensions =
    Entry<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* values, std::size_t count)>;
using GetTensorShapeElementCount = Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out)>;
using AllocatorFree = Entry<76, OrtStatus* (*)(OrtAllocator*, void* p)>;
using GetAllocatorWithDefaultOptions = Entry<78, OrtStatus* (*)(OrtAllocator** out)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTypeInfo = Entry<98, void (*)(OrtTypeInfo*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;

// The table as the library hands it out: an array of function pointers.
class Api {
 public:
  explicit Api(const void* table) : table_(static_cast<void* const*>(table)) {}

  template <class E>
  typename E::type get() const {
    return reinterpret_cast<typename E::type>(table_[E::index]);
  }

 private:
  void* const* table_;
};

}  // namespace knowledge_core::embedding::ort
