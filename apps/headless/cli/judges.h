// Where `search`, `context` and `index` get their embedder, and where a
// `context` call gets its judges. The local judge runs in the shared
// model host and the external judge asks a language model with the user's
// key; both are optional, and the pipeline packs without either. These two
// functions are the only places that decide which ones a call may use.
#pragma once

#include <memory>

#include "embedding/model.h"
#include "error.h"
#include "reranking/external_check.h"
#include "retrieval/results.h"

namespace mindloft::cli {

// The embedder of a search in `mode`: none for keyword mode or when the
// embedding model is not installed; otherwise a shared slot for this call
// whose model is loaded in this process when the first text is embedded.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::TextEmbedder>> embedder_for(
    knowledge_core::SearchMode mode);

// The embedder of `index --semantic`, loaded now: the model not installed
// or not loadable is the command's failure.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::TextEmbedder>> loaded_embedder();

// The local judge, unless --no-judge: present only when it is installed.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::Judge>> judge_for(bool no_judge);

// The external judge, unless --no-external: present only when the user
// turned it on. The state folder is resolved for it; its failure is the
// command's failure.
[[nodiscard]] knowledge_core::Result<std::unique_ptr<knowledge_core::ExternalCheck>> external_for(bool no_external);

}  // namespace mindloft::cli
