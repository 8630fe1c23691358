// Where a `context` call gets its judges. The local judge runs in the shared
// model host and the external judge asks a language model with the user's
// key; both are optional, and the pipeline packs without either. These two
// functions are the only places that decide which ones a call may use.
#pragma once

#include <memory>

#include "embedding/model.h"
#include "error.h"
#include "reranking/external_check.h"

namespace mindloft::cli {

// The local judge, unless --no-judge: present only when it is installed.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::Judge>> judge_for(bool no_judge);

// The external judge, unless --no-external: present only when the user
// turned it on. The state folder is resolved for it; its failure is the
// command's failure.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::ExternalCheck>> external_for(bool no_external);

}  // namespace mindloft::cli
