// Index connections kept between the reads of one long-lived process (the
// MCP server, the desktop host), so that a search neither opens a connection
// nor starts from a cold page cache. A connection is handed to one taker at
// a time; several searches at once each get their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "error.h"
#include "indexing/index_store.h"

namespace knowledge_core::indexing {

class StorePool {
  struct Pooled;

 public:
  // A connection out of the pool, given back when dropped unless the pool
  // was cleared meanwhile or the connection is still inside a transaction.
  // Lives no longer than its pool.
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    IndexStore& store() const;

   private:
    friend class StorePool;
    Lease(StorePool* pool, std::unique_ptr<Pooled> held);
    StorePool* pool_;
    std::unique_ptr<Pooled> held_;
  };

  StorePool();
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // A connection to "search.sqlite" in `folder` reading through `mapping`:
  // a kept one when the file there is still the one it was opened on and
  // still of the schema and generations IndexStore::open accepts, else a new
  // one (created, migrated, a damaged file set aside, as IndexStore::open
  // does).
  [[nodiscard]] Result<Lease> take(const std::filesystem::path& folder, Mapping mapping);
  // More connections to the same file for a reader's crew (see
  // IndexReader::shared_snapshot): as many as splitting the scans of both
  // full-text tables at once over an index of `chunks` chunks is worth on
  // this machine; none for a small index, and fewer when no more can be
  // opened.
  [[nodiscard]] std::vector<Lease> take_crew(const std::filesystem::path& folder, std::int64_t chunks);
  // Drops every kept connection; those out on lease are dropped when given
  // back. For whoever sets the index file aside or replaces it.
  void clear();

 private:
  void give_back(std::unique_ptr<Pooled> held);

  // Whether this is the process that made the pool. A child forked from it
  // inherits the kept connections but must neither use nor close them (SQLite
  // forbids carrying a connection across fork): it opens its own and keeps
  // none.
  bool in_owner() const;

  std::mutex mu_;
  std::vector<std::unique_ptr<Pooled>> idle_;
  std::uint64_t cleared_ = 0;  // clear() calls so far
  pid_t owner_;
};

}  // namespace knowledge_core::indexing
