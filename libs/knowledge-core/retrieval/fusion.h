// Keyword and meaning rankings merged into one candidate order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/candidates.h"
#include "retrieval/vector_set.h"

namespace knowledge_core::retrieval {

// The fixed merge: strong keyword notes (tiers 0-2); the first weaker one
// when it covers every required word; the best note by meaning; notes among
// the first five of both lists; then meaning and weaker notes alternately.
// Repeats keep their first place.
std::vector<std::int64_t> fused_order(const std::vector<std::int64_t>& strong, const std::vector<std::int64_t>& weaker,
                                      bool first_weaker_covers, const std::vector<std::int64_t>& by_meaning);

// `keyword` false is the "semantic" mode: meaning alone.
[[nodiscard]] sql::Expected<std::vector<Offered>> rank_with_meaning_filtered(
    indexing::IndexReader index, const QueryPlan& plan, const std::vector<float>& query, const VectorSet& set,
    bool keyword, bool outlier_filter, std::size_t limit, const std::optional<std::string>& scope,
    const SourceCheck& check, bool with_matches = true);

}  // namespace knowledge_core::retrieval
