#include "cli/judges.h"

#include "cli/model_commands.h"
#include "embedding/model_files.h"
#include "embedding/onnx_embedder.h"
#include "embedding/shared_model.h"
#include "platform/state_dir.h"
#include "reranking/external.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

namespace {

// The embedding model's spec with the record `model` manages (tests put
// small generated models in its place).
kc::embedding::model::EmbedderSpec embedder_spec() {
  auto spec = kc::embedding::model::embedder_spec();
  spec.record = model_records().embedder;
  return spec;
}

kc::Result<std::unique_ptr<kc::TextEmbedder>> load_in_process(const std::filesystem::path& state) {
  auto embedder = KC_TRY(kc::embedding::OnnxEmbedder::load_with(state, embedder_spec()));
  return std::make_unique<kc::embedding::OnnxEmbedder>(std::move(embedder));
}

}  // namespace

kc::Result<std::unique_ptr<kc::TextEmbedder>> embedder_for(kc::SearchMode mode) {
  if (mode == kc::SearchMode::keyword) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto spec = embedder_spec();
  if (!kc::embedding::model::installed_for(state, spec).installed) return nullptr;
  // One command, one slot, no reaper: the model lives as long as the call.
  return std::make_unique<kc::embedding::SharedEmbedder>(spec.record.generation, spec.dimensions,
                                                         [state] { return load_in_process(state); });
}

kc::Result<std::unique_ptr<kc::TextEmbedder>> loaded_embedder() {
  auto state = KC_TRY(kc::platform::local_state_dir());
  return load_in_process(state);
}

kc::Result<std::unique_ptr<kc::Judge>> judge_for(bool no_judge) {
  if (no_judge) return nullptr;
  // The local judge runs in the model host, which is not part of this build
  // yet: the call packs without it, and the bundle says "판단 없음".
  return nullptr;
}

kc::Result<std::unique_ptr<kc::ExternalCheck>> external_for(bool no_external) {
  if (no_external) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto check = kc::reranking::external::configured(state);
  if (!check) return nullptr;
  return std::make_unique<kc::reranking::OpenRouterCheck>(std::move(*check));
}

}  // namespace mindloft::cli
