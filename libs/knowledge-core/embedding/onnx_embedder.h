// The embedding model run in this process with ONNX Runtime on the CPU.
// Used by one caller at a time (its shared slot lends it out); a failed call
// leaves it usable.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "embedding/model.h"
#include "embedding/model_files.h"
#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"

namespace knowledge_core::embedding {

// One window of one text, ready for the model.
struct Piece {
  std::size_t text = 0;  // index of its text
  TokenIds ids;
};

class OnnxEmbedder : public TextEmbedder {
 public:
  // The installed model of `spec` in the state folder. `threads` is the
  // intra-op thread count; none means the machine's parallelism (2 when
  // unknown), clamped to 1..4 either way.
  [[nodiscard]] static Result<OnnxEmbedder> load_with(const std::filesystem::path& state,
                                                      const model::EmbedderSpec& spec,
                                                      std::optional<int> threads = std::nullopt);

  std::string generation() const override { return spec_.record.generation; }
  std::size_t dimensions() const override { return spec_.dimensions; }
  [[nodiscard]] Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, bool is_query) override;

  // How many times the model has run (one run per batch).
  std::size_t runs() const { return runs_; }
  int threads() const { return threads_; }

  // The batches of pieces with these token counts, as positions into the
  // list: shortest first (stable), at most 16 pieces and 2048 padded tokens
  // (pieces x longest) per batch.
  static std::vector<std::vector<std::size_t>> plan_batches(const std::vector<std::size_t>& token_counts);

 private:
  OnnxEmbedder(Tokenizer tokenizer, onnx::Session session, model::EmbedderSpec spec, std::int64_t pad_id,
               int threads)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        spec_(std::move(spec)),
        pad_id_(pad_id),
        threads_(threads) {}

  [[nodiscard]] Result<void> run_batch(const std::vector<Piece>& pieces, const std::vector<std::size_t>& batch,
                                       std::vector<Vector>& sums);

  Tokenizer tokenizer_;
  onnx::Session session_;
  model::EmbedderSpec spec_;
  std::int64_t pad_id_ = 1;
  int threads_ = 1;
  std::size_t runs_ = 0;
};

}  // namespace knowledge_core::embedding
