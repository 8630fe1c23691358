// The search index of one vault: "search.sqlite" in the vault's index folder.
// Everything in it can be derived again from the notes, so a damaged file is
// rebuilt rather than repaired. One store is one connection, used by one
// thread for one operation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/index_reader.h"
#include "indexing/prepare.h"
#include "platform/sqlite.h"
#include "error.h"

namespace knowledge_core::indexing {

// SQLite failures of the index: busy or locked is "BUSY", a full disk the
// disk-full "IO_ERROR", damage index_damaged(), anything else
// "INDEX_UNAVAILABLE".
VaultError index_error(const sql::Error& e);
// SQLite's verdict that the file is damaged or no database.
bool damaged(const sql::Error& e);
// "INDEX_UNAVAILABLE" for a damaged index; the vault sets the file aside
// and builds it again when it sees this.
VaultError index_damaged();

// What the index knows of an indexed note's identity.
struct Entry {
  std::string document_id;
  std::string revision;
  std::string hash;
  bool operator==(const Entry&) const = default;
};

// The file stamp a note had when it was indexed.
struct Stamp {
  std::int64_t mtime = 0;  // ns since the epoch
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

struct StampRecord {
  std::string path;
  std::string hash;
  Stamp stamp;
};

struct SkippedEntry {
  std::string path;
  std::string reason;
  bool operator==(const SkippedEntry&) const = default;
};

// The record of the last reconcile.
struct Reconciled {
  std::optional<double> at;  // ms since the epoch
  std::vector<SkippedEntry> skipped;
  bool complete = false;
};

using PassageKey = std::array<unsigned char, 32>;

// Vectors kept across a full rebuild, by passage key. The blobs wait in a
// temporary table of the store's own connection rather than in memory, so a
// large vault's vectors never have to fit in memory at once; restore them on
// the same store.
struct KeptVectors {
  std::optional<std::string> model_gen;
  std::uint64_t count = 0;
};

struct ChunkToEmbed {
  std::int64_t chunk = 0;
  std::string title;
  std::string heading_path;  // JSON array text
  std::string body;          // verbatim chunk text
};

class IndexStore;

// Whether a connection reads through a memory map: worth it for a connection
// that lives long, not for a search's. An unmapped one is a keyword search's:
// it writes nothing, keeps the log files when it closes last (emptied, not
// deleted) and has the page cache set_search_cache gives.
enum class Mapping { mapped, unmapped };

// The page cache of each unmapped connection opened afterwards, in KiB;
// 16 MiB unless set. A process that runs one command and exits sets a small
// one: its pages would land in fresh memory, and faulting that in costs more
// than reading a page once more from the system's file cache. One that keeps
// its connections finds a search's pages still there at the next.
void set_search_cache(std::int64_t kib);

// Keeps WAL auto-checkpoints off while alive; on drop restores the setting
// and folds the WAL back with one passive checkpoint. One taken while
// another is alive does nothing: the outer one checkpoints.
class DeferredCheckpoint {
 public:
  DeferredCheckpoint(DeferredCheckpoint&& o) noexcept : db_(std::exchange(o.db_, nullptr)), previous_(o.previous_) {}
  DeferredCheckpoint& operator=(DeferredCheckpoint&&) = delete;
  ~DeferredCheckpoint();

 private:
  friend class IndexStore;
  DeferredCheckpoint(sqlite3* db, int previous) : db_(db), previous_(previous) {}
  sqlite3* db_;
  int previous_;
};

class IndexStore {
 public:
  // Opens (creating) "search.sqlite" in `folder`, at schema version 3 with
  // the current generations; a damaged file is set aside and made anew once.
  [[nodiscard]] static Result<IndexStore> open(const std::filesystem::path& folder, Mapping mapping = Mapping::mapped);
  // Moves a damaged index aside as "search.sqlite.damaged" (replacing an
  // earlier one); the next open starts a new file.
  [[nodiscard]] static Result<void> set_aside(const std::filesystem::path& folder);
  // A new, empty index in place of the old one, for a full rebuild: the old
  // file's vectors are carried over (restore_vectors puts them back) and its
  // model adopted; a damaged old file is set aside instead. The caller holds
  // the reconcile and embedding locks.
  [[nodiscard]] static Result<std::pair<IndexStore, KeptVectors>> open_fresh(const std::filesystem::path& folder);

  // What retrieval reads, through named queries.
  IndexReader reader() { return IndexReader(db_, chunk_notes_.get()); }
  // From now on the readers of this store keep the chunks' notes beside the
  // connection (see ChunkNotes): worth it for a connection that searches
  // again and again, not for one search.
  void keep_chunk_notes() {
    if (!chunk_notes_) chunk_notes_ = std::make_unique<ChunkNotes>();
  }
  // The connection itself, for tests and benchmarks (the raw FTS5 floor, the
  // golden digest of every row).
  sql::Connection& db() { return db_; }

  [[nodiscard]] sql::Expected<std::optional<std::string>> meta(std::string_view key);
  // Whether the file is still of the schema version and generations open()
  // accepts without migrating: a connection kept open across operations asks
  // this before it reads for another one.
  [[nodiscard]] sql::Expected<bool> current();
  [[nodiscard]] sql::Expected<DeferredCheckpoint> defer_checkpoint();

  // ---- notes, chunks and stamps ----

  // Opens a write transaction, replaces the note's rows (when `note` is
  // given) and hands the open transaction back: the caller records the
  // matching state change, then commits it or drops it.
  [[nodiscard]] sql::Expected<sql::Transaction> stage(std::string_view path, const PreparedNote* note);
  // The same for many notes: one write transaction, then each note's rows
  // replaced inside it, then the staged rows settled (FTS5 writes its
  // pending terms, the pages go to the synced log, uncommitted) so the
  // commit that follows has little left to do.
  [[nodiscard]] sql::Expected<sql::Transaction> begin_staging();
  [[nodiscard]] sql::Expected<void> write_note(std::string_view path, const PreparedNote& note);
  [[nodiscard]] sql::Expected<void> settle_staged();
  // The open transaction and whether a note was removed.
  [[nodiscard]] sql::Expected<std::pair<sql::Transaction, bool>> stage_removal(std::string_view path);
  // Deletes a note's rows inside the caller's transaction.
  [[nodiscard]] sql::Expected<bool> forget(std::string_view path);
  // Gives a staged note its identity and stamp; a row whose hash differs is left alone.
  [[nodiscard]] sql::Expected<void> relabel(std::string_view path, const Entry& entry, const std::optional<Stamp>& stamp);
  [[nodiscard]] sql::Expected<std::map<std::string, Entry>> entries();
  [[nodiscard]] sql::Expected<std::map<std::string, Stamp>> stamps();
  [[nodiscard]] sql::Expected<void> record_stamps(const std::vector<StampRecord>& records);
  // Empties notes, chunks, terms, vectors and the reconcile record; keeps
  // the generations and the model adoption.
  [[nodiscard]] sql::Expected<void> clear();
  // Every stored vector gone; notes and chunks stay.
  [[nodiscard]] sql::Expected<void> clear_vectors();
  // Whether a note is indexed at the vault-relative path.
  [[nodiscard]] sql::Expected<bool> holds(std::string_view path);
  [[nodiscard]] sql::Expected<Reconciled> reconciled();
  [[nodiscard]] sql::Expected<void> set_reconciled(const Reconciled& r);
  [[nodiscard]] sql::Expected<std::uint32_t> count();

  // ---- vectors ----

  [[nodiscard]] sql::Expected<void> adopt_model(std::string_view model);
  // Chunks without a vector, by chunk id, after `after` (chunk ids only
  // grow, so a pass that has handled every id up to `after` need not look
  // at them again).
  [[nodiscard]] sql::Expected<std::vector<ChunkToEmbed>> chunks_without_vector(std::uint32_t limit, std::int64_t after = 0);
  [[nodiscard]] sql::Expected<std::uint32_t> store_vectors(std::string_view model,
                                             const std::vector<std::pair<std::int64_t, std::vector<float>>>& vectors);
  [[nodiscard]] sql::Expected<std::optional<std::uint32_t>> vector_width();
  // (vectors, chunks)
  [[nodiscard]] sql::Expected<std::pair<std::uint32_t, std::uint32_t>> vector_progress();
  [[nodiscard]] sql::Expected<std::optional<double>> embedded_at();
  [[nodiscard]] sql::Expected<KeptVectors> kept_vectors();
  [[nodiscard]] sql::Expected<std::uint32_t> restore_vectors(const KeptVectors& kept);

  IndexStore(IndexStore&&) noexcept = default;
  IndexStore& operator=(IndexStore&&) noexcept = default;

 private:
  explicit IndexStore(sql::Connection db) : db_(std::move(db)) {}
  [[nodiscard]] sql::Expected<KeptVectors> kept_vectors_of(std::string_view schema);
  [[nodiscard]] sql::Expected<KeptVectors> carry_vectors(const std::filesystem::path& previous);
  sql::Connection db_;
  std::optional<sql::Statement> without_vector_;
  std::unique_ptr<ChunkNotes> chunk_notes_;
};

namespace store {

// The passage of a chunk, from what the index holds.
std::string chunk_passage(std::string_view title, std::string_view heading_path_json, std::string_view body);
PassageKey passage_key(std::string_view passage);

// Components as 32-bit little-endian floats, back to back.
std::string encode_vector(const std::vector<float>& v);
std::vector<float> decode_vector(std::string_view blob);

// Milliseconds as the index stores times: decimal, shortest, never an exponent.
std::string format_ms(double ms);
std::optional<double> parse_ms(std::string_view text);
// Generations: unsigned 32-bit decimal, optional leading "+"; 0 when unreadable.
std::uint32_t parse_generation(std::optional<std::string_view> text);

}  // namespace store
}  // namespace knowledge_core::indexing
