// The local judge: a cross-encoder run with ONNX Runtime on the CPU. Each
// passage is read together with the request (request first) and scored;
// the raw scores go unchanged to the caller, who calibrates them
// (reranking/calibration.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "embedding/model.h"
#include "embedding/model_files.h"
#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"

namespace knowledge_core::reranking {

// Pairs per batch and padded tokens per batch, at most.
inline constexpr std::size_t kJudgeBatchPairs = 16;
inline constexpr std::size_t kJudgeBatchTokens = 4096;

// Groups pair positions (already ordered shortest first) into batches: a
// pair joins the latest batch while it holds fewer than kJudgeBatchPairs and
// (pairs + 1) × this pair's length stays within kJudgeBatchTokens.
std::vector<std::vector<std::size_t>> judge_batches(const std::vector<std::size_t>& ordered_lengths);

class OnnxJudge : public Judge {
 public:
  // The installed judge of the state folder; `threads` else the machine's
  // parallelism, kept within 1 and 8.
  [[nodiscard]] static Result<OnnxJudge> load_with(const std::filesystem::path& state,
                                                   const embedding::model::JudgeSpec& spec,
                                                   std::optional<std::size_t> threads);

  std::string generation() const override { return spec_.record.generation; }
  Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override;

 private:
  OnnxJudge(embedding::Tokenizer tokenizer, embedding::onnx::Session session, embedding::model::JudgeSpec spec,
            std::int64_t pad)
      : tokenizer_(std::move(tokenizer)), session_(std::move(session)), spec_(std::move(spec)), pad_(pad) {}

  embedding::Tokenizer tokenizer_;
  embedding::onnx::Session session_;
  embedding::model::JudgeSpec spec_;
  std::int64_t pad_;
};

}  // namespace knowledge_core::reranking
