#include "indexing/store_pool.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "indexing/index_store.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace knowledge_core::indexing {

namespace {

// A scan is split only where each part still has this many chunks to look
// through. A crew is large enough for the two tables' scans to run at once,
// each split as far as a scan is (kMostScanSlices), up to this many
// connections with the reader's own.
constexpr std::int64_t kChunksPerSlice = 4096;
constexpr std::int64_t kMostSlices = static_cast<std::int64_t>(kMostScanSlices);
constexpr std::int64_t kMostConnections = 2 * kMostSlices;

// Enough for a search and its crew, or for a few searches at once; more
// are opened and closed as before.
constexpr std::size_t kMaxIdle = kMostConnections;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& folder) {
  auto meta = platform::metadata(folder / "search.sqlite", false);
  if (!meta || !meta->is_file()) return std::nullopt;
  return FileId{meta->device, meta->inode};
}

// Every statement of the connection reset, so that none holds a read
// transaction open while the connection waits in the pool.
void reset_statements(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
}

}  // namespace

struct StorePool::Pooled {
  IndexStore store;
  std::filesystem::path folder;
  Mapping mapping;
  // The file the connection opened; nullopt when it cannot be told (the
  // file changed while it was being opened), and then it is never kept.
  std::optional<FileId> file;
  std::uint64_t cleared = 0;  // the pool's clear() count when taken
};

StorePool::StorePool() : owner_(platform::current_process()) {}
StorePool::~StorePool() {
  if (!in_owner())
    for (auto& p : idle_) (void)p.release();  // the parent's: left alone
}

bool StorePool::in_owner() const { return platform::current_process() == owner_; }

StorePool::Lease::Lease(StorePool* pool, std::unique_ptr<Pooled> held) : pool_(pool), held_(std::move(held)) {}
StorePool::Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), held_(std::move(o.held_)) {}
StorePool::Lease::~Lease() {
  if (held_) pool_->give_back(std::move(held_));
}
IndexStore& StorePool::Lease::store() const { return held_->store; }

Result<StorePool::Lease> StorePool::take(const std::filesystem::path& folder, Mapping mapping) {
  if (!in_owner()) {
    auto store = KC_TRY(IndexStore::open(folder, mapping));
    return Lease(this, std::make_unique<Pooled>(Pooled{std::move(store), folder, mapping, std::nullopt, 0}));
  }
  const auto now = file_id(folder);
  std::vector<std::unique_ptr<Pooled>> stale;  // closed after the lock is let go
  std::unique_ptr<Pooled> found;
  std::uint64_t cleared = 0;
  {
    std::lock_guard g(mu_);
    cleared = cleared_;
    // The one given back last first: its pages are the likeliest still cached.
    std::vector<std::unique_ptr<Pooled>> still;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      auto& p = *it;
      if (!now || p->file != now || p->folder != folder)
        stale.push_back(std::move(p));
      else if (!found && p->mapping == mapping)
        found = std::move(p);
      else
        still.push_back(std::move(p));
    }
    idle_.assign(std::make_move_iterator(still.rbegin()), std::make_move_iterator(still.rend()));
  }
  // The same file may still have been migrated in place by another program.
  if (found) {
    auto current = found->store.current();
    if (!current || !*current) stale.push_back(std::move(found));
  }
  // A connection searching a second time is likely to search many more.
  if (found) found->store.keep_chunk_notes();
  stale.clear();
  if (!found) {
    auto store = KC_TRY(IndexStore::open(folder, mapping));
    auto after = file_id(folder);
    found = std::make_unique<Pooled>(
        Pooled{std::move(store), folder, mapping, now && after == now ? after : std::nullopt, 0});
  }
  found->cleared = cleared;
  return Lease(this, std::move(found));
}

std::vector<StorePool::Lease> StorePool::take_crew(const std::filesystem::path& folder, std::int64_t chunks) {
  const auto cores = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  const std::int64_t per_scan = std::min(chunks / kChunksPerSlice, kMostSlices);
  std::vector<Lease> crew;
  if (per_scan < 2) return crew;
  // A process's first search opens only as many as one scan splits over:
  // each connection opened costs a fresh process more than it saves (its
  // memory and pages are cold). Once the pool keeps connections the process
  // is likely to search again, and the crew grows until both tables' scans
  // can split at once.
  bool kept = false;
  if (in_owner()) {
    std::lock_guard g(mu_);
    kept = std::any_of(idle_.begin(), idle_.end(), [&](const auto& p) { return p->folder == folder; });
  }
  const std::int64_t connections = std::min({kept ? 2 * per_scan : per_scan, kMostConnections, cores});
  for (std::int64_t k = 1; k < connections; ++k) {
    auto lease = take(folder, Mapping::unmapped);
    if (!lease) break;  // the crew is a help, not a need
    crew.push_back(std::move(*lease));
  }
  return crew;
}

void StorePool::clear() {
  std::vector<std::unique_ptr<Pooled>> dropped;
  std::lock_guard g(mu_);
  ++cleared_;
  if (!in_owner()) return;  // the parent's connections are not this process's to close
  dropped.swap(idle_);
  // `dropped` closes its connections after the lock is let go (declared first).
}

void StorePool::give_back(std::unique_ptr<Pooled> held) {
  sqlite3* db = held->store.db().handle();
  reset_statements(db);
  if (!held->file || !sqlite3_get_autocommit(db)) return;
  std::lock_guard g(mu_);
  if (held->cleared != cleared_ || idle_.size() >= kMaxIdle) return;  // closes after the lock is let go
  idle_.push_back(std::move(held));
}

}  // namespace knowledge_core::indexing
