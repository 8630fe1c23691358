// Where a command-line call gets its models. The local models run in the
// shared model host (started when needed) or, when it cannot be used, in
// this process; the external judge asks a language model with the user's
// key. All are optional: search answers by key words and context packs
// without judges when a model is missing. These functions are the only
// places that decide which models a call may use.
#pragma once

#include <memory>

#include "embedding/model.h"
#include "error.h"
#include "model_host/client.h"
#include "reranking/external_check.h"
#include "vault/search/search.h"

namespace mindloft::cli {

// The embedding model for a search or context call: none in keyword mode or
// when it is not installed. Nothing is loaded or started until a text is
// first embedded.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::TextEmbedder>> embedder_for(
    knowledge_core::SearchMode mode);

// The local judge, unless --no-judge: present only when it is installed.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::Judge>> judge_for(bool no_judge);

// The embedding model now, through the host or in this process; its failure
// (not installed, cannot be loaded) is the caller's (index --semantic).
[[nodiscard]] knowledge_core::Result<knowledge_core::model_host::HostedEmbedder> hosted_embedder();

// The external judge, unless --no-external: present only when the user
// turned it on. The state folder is resolved for it; its failure is the
// command's failure.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::ExternalCheck>> external_for(bool no_external);

}  // namespace mindloft::cli
