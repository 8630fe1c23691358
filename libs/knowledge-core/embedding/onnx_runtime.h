// ONNX Runtime, loaded at first use from its shared library, and sessions
// over model files. Errors carry the runtime's own text for logs; the
// embedder and the judge replace it with their fixed sentences.
//
// The library is looked for beside the installed program, then in the
// build's .deps folder (scripts/setup unpacks it there), then at
// $MINDLOFT_ONNXRUNTIME. A missing or unloadable library is only ever
// "SEMANTIC_UNAVAILABLE": nothing else in the program depends on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace knowledge_core::embedding::onnx {

inline constexpr std::string_view kLibraryName = "libonnxruntime.so.1";

// Where the library is looked for, in order.
std::vector<std::filesystem::path> library_candidates();

class Runtime;

// The process-wide runtime over the first candidate that loads; the
// outcome (either way) is kept for the life of the process.
[[nodiscard]] Result<std::shared_ptr<const Runtime>> runtime();

// A runtime over the first of `candidates` that loads (tests point it at
// files of their own). ONNX Runtime's logging is discarded.
[[nodiscard]] Result<std::shared_ptr<const Runtime>> load_runtime(const std::vector<std::filesystem::path>& candidates);

// The version text the library reports ("1.30.0").
std::string version(const Runtime& runtime);

// One declared input or output of a model: its name, element type (1 float,
// 7 int64) and dimensions, -1 where the model leaves one open.
struct TensorInfo {
  std::string name;
  int element_type = 0;
  std::vector<std::int64_t> dims;
};

// A 64-bit integer input bound by name, over the caller's buffer.
struct Int64Input {
  std::string_view name;
  std::span<const std::int64_t> values;
  std::vector<std::int64_t> shape;
};

// The first output of a run, read as 32-bit floats; owns the runtime's value.
class FloatOutput {
 public:
  FloatOutput(FloatOutput&&) noexcept;
  FloatOutput& operator=(FloatOutput&&) = delete;
  ~FloatOutput();
  std::span<const float> values() const { return values_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }

 private:
  friend class Session;
  FloatOutput() = default;
  std::shared_ptr<const Runtime> runtime_;
  void* value_ = nullptr;
  std::span<const float> values_;
  std::vector<std::int64_t> shape_;
};

class Session {
 public:
  struct Options {
    int intra_threads = 1;
  };
  // A CPU session over the model file: the given intra-op thread count,
  // memory pattern optimisation and the CPU arena allocator off.
  [[nodiscard]] static Result<Session> open(std::shared_ptr<const Runtime> runtime, const std::filesystem::path& model,
                                            const Options& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

  // Runs with every input given (in any order; each of the session's inputs
  // exactly once) and reads the first output as floats.
  [[nodiscard]] Result<FloatOutput> run(const std::vector<Int64Input>& inputs) const;

 private:
  Session() = default;
  void close();
  std::shared_ptr<const Runtime> runtime_;
  void* session_ = nullptr;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

// The encoder's token inputs bound by name, in the session's own order, over
// row-major [rows, width] tensors; none when the model asks for any other input.
[[nodiscard]] std::optional<std::vector<Int64Input>> token_inputs(const Session& session,
                                                                  std::span<const std::int64_t> ids,
                                                                  std::span<const std::int64_t> mask,
                                                                  std::span<const std::int64_t> types,
                                                                  std::size_t rows, std::size_t width);

}  // namespace knowledge_core::embedding::onnx
