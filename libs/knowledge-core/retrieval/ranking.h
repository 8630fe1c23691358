// Keyword ranking: a query plan turned into an ordered list of notes of one
// index, by FTS5 BM25 corrected by inverse document frequency and promoted in
// tiers by stronger evidence (phrase, title and file name, standalone word,
// identifier, identity key).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexing/index_reader.h"
#include "platform/sqlite.h"
#include "retrieval/plan.h"

namespace knowledge_core::retrieval {

// The ranking record of one admitted note; lower scores and tiers rank first.
// Its chunk lists are sorted by chunk id, each chunk once: a note has few
// matching chunks, and a search admits thousands of notes, so vectors cost
// far less than a tree node per chunk.
struct Scored {
  std::optional<std::int64_t> vector_chunk;  // set by fusion
  std::vector<std::pair<std::int64_t, double>> chunks;  // (chunk, score)
  std::vector<std::int64_t> content_chunks;
  double score = 0.0;
  bool covers_required = false;
  bool phrase = false;
  bool keyword = false;
  bool semantic = false;
  std::uint8_t tier = 5;
};

using Ranked = std::vector<std::pair<std::int64_t, Scored>>;

using indexing::ChunkHit;
using indexing::FtsTable;

// The ranked list; no limit. Without `with_matches` the chunks that matched
// in heading or body text are not told apart (content_chunks stays empty):
// a search that hands out no chunk matches saves two full-text queries.
[[nodiscard]] sql::Expected<Ranked> order(indexing::IndexReader index, const QueryPlan& plan,
                                          const std::optional<std::string>& scope, bool with_matches = true);

// The list as far as a caller taking `limit` notes needs it: the one-word
// test of standalone words stops once `limit` notes have passed it, and the
// text check of a lone identifier once `limit` notes are placed for good.
// The first `settled` entries are order()'s; the rest may rank lower than
// order() puts them, or be missing.
struct Settled {
  Ranked ranked;
  std::size_t settled = 0;
};
[[nodiscard]] sql::Expected<Settled> order_settled(indexing::IndexReader index, const QueryPlan& plan,
                                                   const std::optional<std::string>& scope, bool with_matches,
                                                   std::size_t limit);

// Tier, then score in IEEE total order, then note id.
bool ranks_before(const std::pair<std::int64_t, Scored>& a, const std::pair<std::int64_t, Scored>& b);

}  // namespace knowledge_core::retrieval
