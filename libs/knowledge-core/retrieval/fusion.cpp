#include "retrieval/fusion.h"

#include <algorithm>
#include <set>

namespace knowledge_core::retrieval {

namespace {

constexpr std::size_t kHybridPool = 10;
constexpr std::size_t kAgreement = 5;
constexpr std::uint8_t kMeaningOnlyTier = 6;

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}

}  // namespace

std::vector<std::int64_t> fused_order(const std::vector<std::int64_t>& strong, const std::vector<std::int64_t>& weaker,
                                      bool first_weaker_covers, const std::vector<std::int64_t>& by_meaning) {
  std::vector<std::int64_t> order(strong.begin(), strong.end());
  if (!weaker.empty() && first_weaker_covers) order.push_back(weaker.front());
  if (!by_meaning.empty()) order.push_back(by_meaning.front());
  std::set<std::int64_t> top_weaker(weaker.begin(), weaker.begin() + std::min(kAgreement, weaker.size()));
  for (std::size_t i = 0; i < std::min(kAgreement, by_meaning.size()); ++i)
    if (top_weaker.contains(by_meaning[i])) order.push_back(by_meaning[i]);
  for (std::size_t j = 0; j < std::max(by_meaning.size(), weaker.size()); ++j) {
    if (j < by_meaning.size()) order.push_back(by_meaning[j]);
    if (j < weaker.size()) order.push_back(weaker[j]);
  }
  std::set<std::int64_t> seen;
  std::erase_if(order, [&](std::int64_t note) { return !seen.insert(note).second; });
  return order;
}

sql::Expected<std::vector<Offered>> rank_with_meaning_filtered(indexing::IndexReader index, const QueryPlan& plan,
                                                               const std::vector<float>& query, const VectorSet& set,
                                                               bool keyword, bool outlier_filter, std::size_t limit,
                                                               const std::optional<std::string>& scope,
                                                               const SourceCheck& check, bool with_matches) {
  auto snapshot = index.snapshot();
  if (!snapshot) return fail<std::vector<Offered>>(snapshot.error());

  Ranked keyword_list;
  std::size_t pool = std::max(limit, kHybridPool);
  if (keyword) {
    auto ranked = order(index, plan, scope, with_matches);
    if (!ranked) return fail<std::vector<Offered>>(ranked.error());
    keyword_list = std::move(*ranked);
    pool = kHybridPool;
  }

  std::optional<std::set<std::int64_t>> in_scope;
  if (scope) {
    auto notes = index.notes_under(*scope);
    if (!notes) return fail<std::vector<Offered>>(notes.error());
    in_scope = std::move(*notes);
  }
  Nearest nearest = set.nearest(query, pool, in_scope ? &*in_scope : nullptr);

  std::map<std::int64_t, Scored> records;
  std::vector<std::int64_t> strong, weaker;
  for (auto& [note, s] : keyword_list) {
    (s.tier <= 2 ? strong : weaker).push_back(note);
    records.emplace(note, std::move(s));
  }

  std::set<std::int64_t> below_floor;
  if (keyword) {
    bool one_word = plan.identifiers.empty() && plan.terms.size() == 1 && plan.standalone.size() == 1;
    if (plan.literal_identifier_query() || one_word)
      std::erase_if(nearest.hits, [&](const NearestHit& h) { return !records.contains(h.note); });
    if (outlier_filter && nearest.outlier_floor)
      for (const auto& h : nearest.hits)
        if (h.score < *nearest.outlier_floor) below_floor.insert(h.note);
  }

  std::vector<std::int64_t> by_meaning;
  for (const auto& h : nearest.hits) {
    by_meaning.push_back(h.note);
    auto [it, fresh] = records.try_emplace(h.note);
    if (fresh) it->second.tier = kMeaningOnlyTier;
    it->second.semantic = true;
    it->second.vector_chunk = h.chunk;
  }

  bool covers = !weaker.empty() && records.at(weaker.front()).covers_required;
  std::vector<std::int64_t> fused = keyword ? fused_order(strong, weaker, covers, by_meaning) : by_meaning;

  Ranked candidates;
  for (auto note : fused) {
    auto it = records.find(note);
    if (it == records.end()) continue;
    if (it->second.tier == kMeaningOnlyTier && below_floor.contains(note)) continue;
    candidates.emplace_back(note, std::move(it->second));
    records.erase(it);
  }
  return offer(index, plan, candidates, limit, check, with_matches);
}

}  // namespace knowledge_core::retrieval
