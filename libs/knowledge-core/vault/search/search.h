// The vault search service: one search request answered against one vault.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embedding/model.h"
#include "retrieval/candidates.h"
#include "retrieval/results.h"
#include "retrieval/vector_set.h"

namespace knowledge_core {

struct SearchRequest {
  std::string query;
  std::optional<std::string> question;
  std::optional<std::string> scope;
  std::optional<std::uint32_t> limit;  // absent: 5; 0: 1; above 50: 50
  bool sync = false;                   // reconcile incrementally first
  SearchMode mode = SearchMode::keyword;
};

// At most one loaded vector set per process, reloaded when the index's
// vectors change or another vault is searched. Shared by every search of a
// process; the set itself is shared read-only.
class VectorCache {
 public:
  [[nodiscard]] Result<std::shared_ptr<const retrieval::VectorSet>> current(const std::string& vault_id,
                                                                            indexing::IndexReader index,
                                                                            std::size_t dimensions);
  void clear();

 private:
  std::mutex mu_;
  std::string vault_id_;
  std::shared_ptr<const retrieval::VectorSet> set_;
};

// What meaning search needs beside the request; both or nothing.
struct MeaningSource {
  TextEmbedder* embedder = nullptr;
  VectorCache* cache = nullptr;
};

// Per hit: the content hash stored in the index and its chunk matches.
using RankedMatches = std::vector<std::pair<std::string, std::vector<retrieval::ChunkMatch>>>;

}  // namespace knowledge_core
