#include "cli/judges.h"

#include "platform/state_dir.h"
#include "reranking/external.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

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
