#include "model_host/local_models.h"

#include "embedding/model_files.h"
#include "reranking/model_files.h"
#include "reranking/onnx_judge.h"

namespace knowledge_core::model_host {

namespace {

VaultError embedder_not_installed() {
  return vault::error(code::semantic_unavailable, "의미 검색 모델이 설치되어 있지 않습니다.");
}
VaultError judge_not_installed() {
  return vault::error(code::semantic_unavailable, "판단 모델이 설치되어 있지 않습니다.");
}

VaultError embedder_unrunnable() {
  return vault::error(code::semantic_unavailable,
                      "임베딩 모델을 실행하지 못했습니다. 키워드 검색은 그대로 사용할 수 있습니다.");
}
VaultError judge_unrunnable() {
  return vault::error(code::semantic_unavailable, "판단 모델을 실행하지 못했습니다. 검색 순위 그대로 답합니다.");
}

// This build runs no model of its own yet: an installed model still cannot
// be run, and says so in the model's own words.
class UnrunnableEmbedder : public TextEmbedder {
 public:
  std::string generation() const override { return std::string(embedding::kEmbedderGeneration); }
  std::size_t dimensions() const override { return 384; }
  Result<std::vector<embedding::Vector>> embed(const std::vector<std::string>& texts, bool is_query) override {
    if (texts.empty() && !is_query) return std::vector<embedding::Vector>{};
    return std::unexpected(embedder_unrunnable());
  }
};

class UnrunnableJudge : public Judge {
 public:
  std::string generation() const override { return std::string(embedding::kJudgeGeneration); }
  Result<std::vector<float>> score(std::string_view, const std::vector<std::string>&) override {
    return std::unexpected(judge_unrunnable());
  }
};

}  // namespace

Result<std::unique_ptr<TextEmbedder>> load_local_embedder(const std::filesystem::path& state,
                                                          const embedding::model::EmbedderSpec& spec) {
  if (!embedding::model::status_of(state, spec.record).installed) return std::unexpected(embedder_not_installed());
  return std::make_unique<UnrunnableEmbedder>();
}

Result<std::unique_ptr<Judge>> load_local_judge(const std::filesystem::path& state,
                                                const embedding::model::JudgeSpec& spec) {
  return std::make_unique<reranking::OnnxJudge>(KC_TRY(reranking::OnnxJudge::load_with(state, spec, std::nullopt)));
}

HostModels local_host_models(const std::filesystem::path&, std::chrono::milliseconds) {
  return HostModels{std::make_shared<UnrunnableEmbedder>(), std::make_shared<UnrunnableJudge>()};
}

}  // namespace knowledge_core::model_host
