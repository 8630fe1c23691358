#include "cli/judges.h"

#include "cli/model_commands.h"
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

// The model is reached (and the host started) only when it is first used;
// a call that never needs it costs nothing.
class LazyEmbedder : public kc::TextEmbedder {
 public:
  explicit LazyEmbedder(std::filesystem::path state) : state_(std::move(state)) {}
  std::string generation() const override { return std::string(kc::embedding::kEmbedderGeneration); }
  std::size_t dimensions() const override { return 384; }
  kc::Result<std::vector<kc::embedding::Vector>> embed(const std::vector<std::string>& texts, bool is_query) override {
    if (!model_) model_ = KC_TRY(load_embedder(state_));
    return model_->embed(texts, is_query);
  }

 private:
  std::filesystem::path state_;
  std::optional<mh::HostedEmbedder> model_;
};

class LazyJudge : public kc::Judge {
 public:
  explicit LazyJudge(std::filesystem::path state) : state_(std::move(state)) {}
  std::string generation() const override { return std::string(kc::embedding::kJudgeGeneration); }
  kc::Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override {
    if (!model_) model_ = KC_TRY(load_judge(state_));
    return model_->score(request, passages);
  }

 private:
  std::filesystem::path state_;
  std::optional<mh::HostedJudge> model_;
};

}  // namespace

kc::Result<std::unique_ptr<kc::TextEmbedder>> embedder_for(kc::SearchMode mode) {
  if (mode == kc::SearchMode::keyword) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  if (!files::status_of(state, model_records().embedder).installed) return nullptr;
  return std::make_unique<LazyEmbedder>(std::move(state));
}

kc::Result<std::unique_ptr<kc::Judge>> judge_for(bool no_judge) {
  if (no_judge) return nullptr;
  auto state = KC_TRY(kc::platform::local_state_dir());
  if (!files::status_of(state, model_records().judge).installed) return nullptr;
  return std::make_unique<LazyJudge>(std::move(state));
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
