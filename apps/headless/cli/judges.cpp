#include "cli/judges.h"

#include "cli/model_commands.h"
#include "embedding/shared_model.h"
#include "model_host/local_models.h"
#include "platform/process.h"
#include "platform/state_dir.h"
#include "reranking/external.h"

namespace mindloft::cli {

namespace kc = knowledge_core;
namespace files = kc::embedding::model;
namespace mh = kc::model_host;

namespace {

// This program, to start the host with; without it the models run here.
std::optional<std::filesystem::path> program_path() {
  auto self = kc::platform::current_executable();
  if (!self) return std::nullopt;
  return *self;
}

files::EmbedderSpec embedder_spec() {
  auto spec = files::embedder_spec();
  spec.record = model_records().embedder;
  return spec;
}

files::JudgeSpec judge_spec() {
  auto spec = files::judge_spec();
  spec.record = model_records().judge;
  return spec;
}

kc::Result<mh::HostedEmbedder> load_embedder(const std::filesystem::path& state) {
  auto spec = embedder_spec();
  return mh::embedder_with(
      state, program_path(), spec.record, [spec](const auto& s) { return mh::load_local_embedder(s, spec); }, {});
}

kc::Result<mh::HostedJudge> load_judge(const std::filesystem::path& state) {
  auto spec = judge_spec();
  return mh::judge_with(
      state, program_path(), spec.record, [spec](const auto& s) { return mh::load_local_judge(s, spec); }, {});
}

}  // namespace

kc::Result<std::unique_ptr<kc::TextEmbedder>> embedder_for(kc::SearchMode mode) {
  if (mode == kc::SearchMode::keyword) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto spec = embedder_spec();
  if (!files::status_of(state, spec.record).installed) return nullptr;
  // One command, one slot, no reaper. The host is reached (and started if
  // needed) only when a text is first embedded.
  return std::make_unique<kc::embedding::SharedEmbedder>(
      spec.record.generation, spec.dimensions,
      [state]() -> kc::Result<std::unique_ptr<kc::TextEmbedder>> {
        return std::make_unique<mh::HostedEmbedder>(KC_TRY(load_embedder(state)));
      });
}

kc::Result<std::unique_ptr<kc::Judge>> judge_for(bool no_judge) {
  if (no_judge) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto spec = judge_spec();
  if (!files::status_of(state, spec.record).installed) return nullptr;
  return std::make_unique<kc::embedding::SharedJudge>(
      spec.record.generation, [state]() -> kc::Result<std::unique_ptr<kc::Judge>> {
        return std::make_unique<mh::HostedJudge>(KC_TRY(load_judge(state)));
      });
}

kc::Result<mh::HostedEmbedder> hosted_embedder() {
  auto state = KC_TRY(kc::platform::local_state_dir());
  return load_embedder(state);
}

kc::Result<std::unique_ptr<kc::ExternalCheck>> external_for(bool no_external) {
  if (no_external) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto check = kc::reranking::external::configured(state);
  if (!check) return nullptr;
  return std::make_unique<kc::reranking::OpenRouterCheck>(std::move(*check));
}

}  // namespace mindloft::cli
