// Context packing, the entry: Vault::context_checked (declared with the
// vault) turns a ContextRequest into a ContextBundle. It searches, reads
// every hit as it is now, sets aside what cannot or should not be shown as
// cards, asks the judge and the external check which notes answer the
// question, orders the rest (series newest first) and packs them into the
// budget. It runs on the caller's thread and keeps nothing between calls.
#pragma once

#include <cstdint>

#include "embedding/model.h"
#include "reranking/external_check.h"
#include "vault/context/records.h"
#include "vault/search/search.h"
#include "vault/store/vault.h"

namespace knowledge_core::context {

inline constexpr std::uint32_t kDefaultBudget = 8000;
inline constexpr std::uint32_t kMinBudget = 1000;
inline constexpr std::uint32_t kMaxBudget = 10000;
inline constexpr std::uint32_t kDefaultLimit = 5;
inline constexpr std::uint32_t kMaxLimit = 20;
// Notes searched when a judge or the external check can thin them out.
inline constexpr std::uint32_t kJudgedSearchLimit = 10;

// Scores on the judge's own scale: a passage or note at or above keep is
// kept; a note at or above sure needs no external check.
inline constexpr float kKeepScore = 4.0f;
inline constexpr float kSureScore = 10.0f;

std::uint32_t effective_budget(const ContextRequest& request);
std::uint32_t effective_limit(const ContextRequest& request);

}  // namespace knowledge_core::context
