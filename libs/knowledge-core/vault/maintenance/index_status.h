// The parts of the index's status a search answers with, read on the
// search's own connection; Vault::index_status reads the whole record.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "indexing/index_store.h"

namespace knowledge_core {

class Vault;

struct KeywordStatus {
  std::string state;  // as IndexStatus::keyword_state
  std::optional<double> last_reconciled_at;
};

struct SemanticStatus {
  std::string state = "unavailable";  // as IndexStatus::semantic_state
  std::optional<std::string> model_generation;
};

[[nodiscard]] Result<KeywordStatus> keyword_status(const Vault& v, indexing::IndexStore& store);
// Counts vectors only when a model is recorded.
[[nodiscard]] Result<SemanticStatus> semantic_status(indexing::IndexStore& store);

}  // namespace knowledge_core
