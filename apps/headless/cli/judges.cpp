#include "cli/judges.h"

#include "platform/state_dir.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

kc::Result<std::unique_ptr<kc::Judge>> judge_for(bool no_judge) {
  if (no_judge) return nullptr;
  // No local judge model is part of this build yet: the call packs in
  // search order, and the bundle says "판단 없음".
  return nullptr;
}

kc::Result<std::unique_ptr<kc::ExternalCheck>> external_for(bool no_external) {
  if (no_external) return nullptr;
  KC_TRY(kc::platform::local_state_dir());
  // The external judge's client and its settings file are not part of this
  // build yet, so it is never configured.
  return nullptr;
}

}  // namespace mindloft::cli
