#include "model_host/local_models.h"

#include "embedding/onnx_embedder.h"
#include "embedding/shared_model.h"
#include "reranking/onnx_judge.h"

namespace knowledge_core::model_host {

namespace fs = std::filesystem;
namespace files = embedding::model;

Result<std::unique_ptr<TextEmbedder>> load_local_embedder(const fs::path& state, const files::EmbedderSpec& spec) {
  return std::make_unique<embedding::OnnxEmbedder>(KC_TRY(embedding::OnnxEmbedder::load_with(state, spec)));
}

Result<std::unique_ptr<Judge>> load_local_judge(const fs::path& state, const files::JudgeSpec& spec) {
  return std::make_unique<reranking::OnnxJudge>(KC_TRY(reranking::OnnxJudge::load_with(state, spec, std::nullopt)));
}

HostModels local_host_models(const fs::path& state, std::chrono::milliseconds idle) {
  auto embedder = std::make_shared<embedding::SharedEmbedder>(
      std::string(embedding::kEmbedderGeneration), files::embedder_spec().dimensions,
      [state] { return load_local_embedder(state, files::embedder_spec()); });
  auto judge = std::make_shared<embedding::SharedJudge>(std::string(embedding::kJudgeGeneration),
                                                        [state] { return load_local_judge(state, files::judge_spec()); });
  embedder->start_idle_reaper(idle);
  judge->start_idle_reaper(idle);
  return HostModels{std::move(embedder), std::move(judge)};
}

}  // namespace knowledge_core::model_host
