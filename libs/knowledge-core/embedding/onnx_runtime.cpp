#include "embedding/onnx_runtime.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "embedding/onnx_api.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"

namespace knowledge_core::embedding::onnx {

namespace fs = std::filesystem;

class Runtime {
 public:
  Runtime(platform::DynamicLibrary library, ort::Api api, std::string version)
      : library_(std::move(library)), api_(api), version_(std::move(version)) {}
  ~Runtime() {
    if (memory_ != nullptr) api_.get<ort::ReleaseMemoryInfo>()(memory_);
    if (env_ != nullptr) api_.get<ort::ReleaseEnv>()(env_);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ort::Api& api() const { return api_; }

  // Turns a status into an error (releasing it); success is nullptr.
  Result<void> check(ort::OrtStatus* status) const {
    if (status == nullptr) return {};
    std::string detail = api_.get<ort::GetErrorMessage>()(status);
    api_.get<ort::ReleaseStatus>()(status);
    return std::unexpected(vault::error(code::semantic_unavailable, "ONNX Runtime 오류: " + detail));
  }

  platform::DynamicLibrary library_;
  ort::Api api_;
  std::string version_;
  ort::OrtEnv* env_ = nullptr;
  ort::OrtMemoryInfo* memory_ = nullptr;
  ort::OrtAllocator* allocator_ = nullptr;
};

namespace {

VaultError unavailable(std::string_view detail) {
  return vault::error(code::semantic_unavailable, "ONNX Runtime을 사용할 수 없습니다: " + std::string(detail));
}

// The runtime's log lines never reach a standard stream: one program speaks
// a protocol on standard output.
void discard_log(void*, int, const char*, const char*, const char*, const char*) {}

// "1.30.0" -> 30: the table version a library reports is its minor release.
std::optional<std::uint32_t> api_version(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(dot + 1);
  std::uint32_t minor = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return minor;
}

Result<std::shared_ptr<const Runtime>> load_from(const fs::path& file) {
  auto library = platform::DynamicLibrary::open(file);
  if (!library) return std::unexpected(unavailable(library.error().message));
  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(library->symbol("OrtGetApiBase"));
  if (get_base == nullptr) return std::unexpected(unavailable("OrtGetApiBase가 없습니다"));
  const ort::ApiBase* base = get_base();
  if (base == nullptr) return std::unexpected(unavailable("OrtGetApiBase가 비었습니다"));
  std::string version = base->GetVersionString();
  auto wanted = api_version(version);
  // Every entry we call has been in the table since its first version.
  if (!wanted || *wanted < 1) return std::unexpected(unavailable("알 수 없는 버전 " + version));
  const void* table = base->GetApi(*wanted);
  if (table == nullptr) return std::unexpected(unavailable("API " + std::to_string(*wanted) + "을 주지 않습니다"));

  auto runtime = std::make_shared<Runtime>(std::move(*library), ort::Api(table), version);
  const ort::Api& api = runtime->api();
  KC_TRY(runtime->check(
      api.get<ort::CreateEnvWithCustomLogger>()(discard_log, nullptr, ort::kLogFatal, "mindloft", &runtime->env_)));
  KC_TRY(runtime->check(
      api.get<ort::CreateCpuMemoryInfo>()(ort::kDeviceAllocator, ort::kMemTypeDefault, &runtime->memory_)));
  KC_TRY(runtime->check(api.get<ort::GetAllocatorWithDefaultOptions>()(&runtime->allocator_)));
  return std::shared_ptr<const Runtime>(std::move(runtime));
}

Result<TensorInfo> describe(const Runtime& rt, ort::OrtTypeInfo* info, std::string name) {
  const ort::Api& api = rt.api();
  struct Release {
    const ort::Api& api;
    ort::OrtTypeInfo* info;
    ~Release() { api.get<ort::ReleaseTypeInfo>()(info); }
  } release{api, info};
  TensorInfo out{.name = std::move(name)};
  const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
  KC_TRY(rt.check(api.get<ort::CastTypeInfoToTensorInfo>()(info, &tensor)));
  if (tensor == nullptr) return out;  // not a tensor: element type 0
  KC_TRY(rt.check(api.get<ort::GetTensorElementType>()(tensor, &out.element_type)));
  std::size_t count = 0;
  KC_TRY(rt.check(api.get<ort::GetDimensionsCount>()(tensor, &count)));
  out.dims.assign(count, 0);
  KC_TRY(rt.check(api.get<ort::GetDimensions>()(tensor, out.dims.data(), count)));
  return out;
}

Result<std::string> take_name(const Runtime& rt, char* raw) {
  std::string name = raw != nullptr ? raw : "";
  if (raw != nullptr) KC_TRY(rt.check(rt.api().get<ort::AllocatorFree>()(rt.allocator_, raw)));
  return name;
}

}  // namespace

std::vector<fs::path> library_candidates() {
  std::vector<fs::path> out;
  const std::string name(kLibraryName);
  if (auto exe = platform::current_executable()) {
    fs::path dir = exe->parent_path();
    out.push_back(dir.parent_path() / "lib" / "mindloft" / name);
    out.push_back(dir / name);
  }
  out.push_back(fs::path(MINDLOFT_DEPS_DIR) / "onnxruntime" / name);
  if (const char* named = std::getenv("MINDLOFT_ONNXRUNTIME"); named != nullptr && *named != '\0')
    out.emplace_back(named);
  return out;
}

Result<std::shared_ptr<const Runtime>> load_runtime(const std::vector<fs::path>& candidates) {
  std::optional<VaultError> last;
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    auto loaded = load_from(file);
    if (loaded) return loaded;
    last = loaded.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(unavailable(std::string(kLibraryName) + "을 찾지 못했습니다"));
}

Result<std::shared_ptr<const Runtime>> runtime() {
  // Kept until the process ends and never torn down: the runtime's own
  // threads may still run while static objects are destroyed at exit.
  static const auto* loaded = new Result<std::shared_ptr<const Runtime>>(load_runtime(library_candidates()));
  return *loaded;
}

std::string version(const Runtime& runtime) { return runtime.version_; }

FloatOutput::FloatOutput(FloatOutput&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      value_(other.value_),
      values_(other.values_),
      shape_(std::move(other.shape_)) {
  other.value_ = nullptr;
}

FloatOutput::~FloatOutput() {
  if (value_ != nullptr) runtime_->api().get<ort::ReleaseValue>()(static_cast<ort::OrtValue*>(value_));
}

Result<Session> Session::open(std::shared_ptr<const Runtime> runtime, const fs::path& model,
                              const Options& options) {
  const Runtime& rt = *runtime;
  const ort::Api& api = rt.api();
  ort::OrtSessionOptions* raw_options = nullptr;
  KC_TRY(rt.check(api.get<ort::CreateSessionOptions>()(&raw_options)));
  std::unique_ptr<ort::OrtSessionOptions, void (*)(ort::OrtSessionOptions*)> session_options(
      raw_options, api.get<ort::ReleaseSessionOptions>());
  KC_TRY(rt.check(api.get<ort::SetIntraOpNumThreads>()(raw_options, options.intra_threads)));
  KC_TRY(rt.check(api.get<ort::DisableMemPattern>()(raw_options)));
  KC_TRY(rt.check(api.get<ort::DisableCpuMemArena>()(raw_options)));

  Session session;
  session.runtime_ = runtime;
  ort::OrtSession* raw = nullptr;
  KC_TRY(rt.check(api.get<ort::CreateSession>()(rt.env_, model.c_str(), raw_options, &raw)));
  session.session_ = raw;

  std::size_t inputs = 0, outputs = 0;
  KC_TRY(rt.check(api.get<ort::SessionGetInputCount>()(raw, &inputs)));
  KC_TRY(rt.check(api.get<ort::SessionGetOutputCount>()(raw, &outputs)));
  for (std::size_t i = 0; i < inputs; ++i) {
    char* name = nullptr;
    KC_TRY(rt.check(api.get<ort::SessionGetInputName>()(raw, i, rt.allocator_, &name)));
    std::string owned = KC_TRY(take_name(rt, name));
    ort::OrtTypeInfo* info = nullptr;
    KC_TRY(rt.check(api.get<ort::SessionGetInputTypeInfo>()(raw, i, &info)));
    session.inputs_.push_back(KC_TRY(describe(rt, info, std::move(owned))));
  }
  for (std::size_t i = 0; i < outputs; ++i) {
    char* name = nullptr;
    KC_TRY(rt.check(api.get<ort::SessionGetOutputName>()(raw, i, rt.allocator_, &name)));
    std::string owned = KC_TRY(take_name(rt, name));
    ort::OrtTypeInfo* info = nullptr;
    KC_TRY(rt.check(api.get<ort::SessionGetOutputTypeInfo>()(raw, i, &info)));
    session.outputs_.push_back(KC_TRY(describe(rt, info, std::move(owned))));
  }
  return session;
}

Session::Session(Session&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      session_(other.session_),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {
  other.session_ = nullptr;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    runtime_ = std::move(other.runtime_);
    session_ = other.session_;
    other.session_ = nullptr;
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() { close(); }

void Session::close() {
  if (session_ != nullptr) runtime_->api().get<ort::ReleaseSession>()(static_cast<ort::OrtSession*>(session_));
  session_ = nullptr;
}

Result<FloatOutput> Session::run(const std::vector<Int64Input>& given) const {
  const Runtime& rt = *runtime_;
  const ort::Api& api = rt.api();
  if (outputs_.empty()) return std::unexpected(vault::error(code::semantic_unavailable, "모델에 출력이 없습니다."));

  struct Values {
    const ort::Api& api;
    std::vector<ort::OrtValue*> held;
    ~Values() {
      for (auto* v : held) api.get<ort::ReleaseValue>()(v);
    }
  } values{api, {}};
  std::vector<const char*> names;
  for (const auto& input : inputs_) {
    const Int64Input* found = nullptr;
    for (const auto& g : given)
      if (g.name == input.name) found = &g;
    if (found == nullptr)
      return std::unexpected(vault::error(code::semantic_unavailable, "입력 " + input.name + "이 없습니다."));
    std::size_t count = 1;
    for (auto d : found->shape) count *= static_cast<std::size_t>(d);
    if (count != found->values.size())
      return std::unexpected(vault::error(code::semantic_unavailable, "입력 " + input.name + "의 모양이 맞지 않습니다."));
    ort::OrtValue* value = nullptr;
    KC_TRY(rt.check(api.get<ort::CreateTensorWithDataAsOrtValue>()(
        rt.memory_, const_cast<std::int64_t*>(found->values.data()), found->values.size_bytes(),
        found->shape.data(), found->shape.size(), ort::kInt64, &value)));
    values.held.push_back(value);
    names.push_back(input.name.c_str());
  }

  const char* output_name = outputs_.front().name.c_str();
  ort::OrtValue* output = nullptr;
  KC_TRY(rt.check(api.get<ort::Run>()(static_cast<ort::OrtSession*>(session_), nullptr, names.data(),
                                      values.held.data(), values.held.size(), &output_name, 1, &output)));
  FloatOutput out;
  out.runtime_ = runtime_;
  out.value_ = output;

  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  KC_TRY(rt.check(api.get<ort::GetTensorTypeAndShape>()(output, &info)));
  std::unique_ptr<ort::OrtTensorTypeAndShapeInfo, void (*)(ort::OrtTensorTypeAndShapeInfo*)> held_info(
      info, api.get<ort::ReleaseTensorTypeAndShapeInfo>());
  int type = 0;
  KC_TRY(rt.check(api.get<ort::GetTensorElementType>()(info, &type)));
  if (type != ort::kFloat)
    return std::unexpected(vault::error(code::semantic_unavailable, "출력이 32비트 실수가 아닙니다."));
  std::size_t count = 0, rank = 0;
  KC_TRY(rt.check(api.get<ort::GetTensorShapeElementCount>()(info, &count)));
  KC_TRY(rt.check(api.get<ort::GetDimensionsCount>()(info, &rank)));
  out.shape_.assign(rank, 0);
  KC_TRY(rt.check(api.get<ort::GetDimensions>()(info, out.shape_.data(), rank)));
  void* data = nullptr;
  KC_TRY(rt.check(api.get<ort::GetTensorMutableData>()(output, &data)));
  out.values_ = std::span<const float>(static_cast<const float*>(data), data != nullptr ? count : 0);
  return out;
}

std::optional<std::vector<Int64Input>> token_inputs(const Session& session, std::span<const std::int64_t> ids,
                                                    std::span<const std::int64_t> mask,
                                                    std::span<const std::int64_t> types, std::size_t rows,
                                                    std::size_t width) {
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
  std::vector<Int64Input> inputs;
  for (const auto& input : session.inputs()) {
    if (input.name == "input_ids")
      inputs.push_back({input.name, ids, shape});
    else if (input.name == "attention_mask")
      inputs.push_back({input.name, mask, shape});
    else if (input.name == "token_type_ids")
      inputs.push_back({input.name, types, shape});
    else
      return std::nullopt;
  }
  return inputs;
}

}  // namespace knowledge_core::embedding::onnx
