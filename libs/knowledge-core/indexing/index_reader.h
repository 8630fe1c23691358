// What retrieval reads from the index, by name: every query on the index's
// tables lives here or in the index store, beside the schema, so the tables
// can change without a search noticing. A reader borrows the store's
// connection and lives no longer than it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "indexing/bm25_parts.h"
#include "platform/sqlite.h"

namespace knowledge_core::indexing {

// The two full-text tables: morphemes (title, path, headings, body) and
// trigrams (title, path, body).
enum class FtsTable { morph, exact };

struct ChunkHit {
  std::int64_t chunk = 0;
  std::int64_t note = 0;
  double score = 0.0;
};

// `hits` best first (lowest score, ties by chunk id) and cut to the best
// 5,000: the order and cap of every scored chunk list.
[[nodiscard]] std::vector<ChunkHit> best_hits(std::vector<ChunkHit> hits);

// A scored scan splits its rows among no more connections than this: more
// were measured no faster.
inline constexpr std::size_t kMostScanSlices = 6;

// Rowids from first to last, both included.
struct RowRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct NoteRow {
  std::string path, document_id, revision, hash, title;
};

// Where a chunk sits in its note.
struct ChunkPlace {
  std::int64_t ordinal = 0;
  std::string heading_path;  // JSON array text
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
};

// The chunk's texts as the trigram table holds them.
struct ChunkTexts {
  std::string title, path, body;
};

// Which note each chunk belongs to, as runs of consecutive chunk ids: read
// in one pass over the chunks' note index and kept beside a connection that
// searches many times, until another connection changes the index. The
// full-text scans then need not look each matching row up in the chunks
// table.
class ChunkNotes {
 public:
  // Looks chunks up; fastest when asked in ascending order, as scans give
  // them.
  class Walk {
   public:
    explicit Walk(const ChunkNotes& notes) : runs_(&notes.runs_) {}
    // nullopt when the chunks table holds no such chunk.
    std::optional<std::int64_t> note_of(std::int64_t chunk);

   private:
    const std::vector<std::array<std::int64_t, 3>>* runs_;
    std::size_t at_ = 0;
  };

 private:
  friend class IndexReader;
  std::int64_t version_ = -1;  // the connection's data_version they were read at
  std::int64_t missed_ = -1;   // one at which a scan met a chunk they did not know: not used at it
  std::vector<std::array<std::int64_t, 3>> runs_;  // (first, last, note), by first
};

class IndexReader {
 public:
  // With `notes`, the reader keeps them current and scans through them.
  explicit IndexReader(sql::Connection& db, ChunkNotes* notes = nullptr) : db_(&db), notes_(notes) {}

  // A read transaction, unless the connection is inside one already, so
  // that every read until it is dropped sees one state of the index.
  [[nodiscard]] sql::Expected<std::optional<sql::Transaction>> snapshot();
  // A read transaction on this connection and one on each connection of
  // `crew` (to the same index file, none inside a transaction), all at one
  // state of the index: while they last, the scored scans of this reader and
  // its copies split their rows among the connections and run at once, each
  // on its own thread. Should another connection commit while they begin,
  // they begin again; after a few tries, or when this connection is inside a
  // transaction already, the reader scans alone, as after snapshot().
  struct SharedSnapshot {
    std::optional<sql::Transaction> own;
    std::vector<sql::Transaction> crew;
  };
  [[nodiscard]] sql::Expected<SharedSnapshot> shared_snapshot(const std::vector<sql::Connection*>& crew);

  // ---- full-text matches; `scope` is a path prefix ----

  // The chunks of an FTS5 match expression with their BM25 scores (column
  // weights fixed per table), best first, ties by chunk id, at most 5000.
  [[nodiscard]] sql::Expected<std::vector<ChunkHit>> chunk_hits(FtsTable table, std::string_view match,
                                                                const std::optional<std::string>& scope);
  // The chunks chunk_hits would give, for a caller that never reads their
  // scores: when no more matches than the cap exist they are all of them,
  // fetched without scoring; above the cap the scores choose.
  [[nodiscard]] sql::Expected<std::vector<ChunkHit>> matching_chunks(FtsTable table, std::string_view match,
                                                                     const std::optional<std::string>& scope);
  // One scan of a match expression of `phrases` phrases that keeps, for
  // each list of `lists`, its best 5000 rows as chunk hits (or all of them,
  // unscored, for a list that allows it and has no more; see PhraseList),
  // scored with the column weights of chunk_hits. nullopt when FTS5 saw
  // another number of phrases.
  struct KeptHits {
    std::vector<ChunkHit> hits;
    bool scored = false;
  };
  using KeptLists = std::optional<std::vector<KeptHits>>;
  [[nodiscard]] sql::Expected<KeptLists> kept_scan(FtsTable table, std::string_view match,
                                                   const std::optional<std::string>& scope,
                                                   std::vector<PhraseList> lists, std::size_t phrases);
  // kept_scan's arguments.
  struct KeptScan {
    FtsTable table = FtsTable::morph;
    std::string match;
    std::optional<std::string> scope;
    std::vector<PhraseList> lists;
    std::size_t phrases = 0;
  };
  // Several kept scans at once, each answered as kept_scan answers it:
  // while the crew reads at this connection's state, each scan splits its
  // rows among its own share of the connections (the first scan's share
  // holds this one), all running at the same time. The first failure in
  // the order of `scans` is the answer.
  [[nodiscard]] sql::Expected<std::vector<KeptLists>> kept_scans(const std::vector<KeptScan>& scans);
  // Notes holding `term` as a whole identifier term, with the best field
  // it stands in (lower is stronger).
  [[nodiscard]] sql::Expected<std::map<std::int64_t, std::int64_t>> notes_with_term(
      std::string_view term, const std::optional<std::string>& scope);

  // ---- notes ----

  [[nodiscard]] sql::Expected<std::int64_t> note_count(const std::optional<std::string>& scope);
  [[nodiscard]] sql::Expected<std::optional<NoteRow>> note(std::int64_t note);
  // (title, path) of each note of `notes` still there, in one statement.
  [[nodiscard]] sql::Expected<std::unordered_map<std::int64_t, std::pair<std::string, std::string>>> titles_and_paths(
      const std::vector<std::int64_t>& notes);
  [[nodiscard]] sql::Expected<std::optional<std::int64_t>> note_id(std::string_view path);
  [[nodiscard]] sql::Expected<std::set<std::int64_t>> notes_under(std::string_view prefix);
  // Notes whose title key or file-name key is `key`.
  [[nodiscard]] sql::Expected<std::vector<std::int64_t>> notes_keyed(std::string_view key,
                                                                     const std::optional<std::string>& scope);

  // ---- chunks ----

  // The greatest chunk id; 0 for an empty index.
  [[nodiscard]] sql::Expected<std::int64_t> last_chunk();
  [[nodiscard]] sql::Expected<std::optional<ChunkPlace>> chunk_place(std::int64_t chunk);
  [[nodiscard]] sql::Expected<std::optional<std::int64_t>> first_chunk(std::int64_t note);
  // The chunk's body text; empty when the chunk is gone.
  [[nodiscard]] sql::Expected<std::string> chunk_body(std::int64_t chunk);
  // The body of the note's chunk at `ordinal`; nullopt when there is none.
  [[nodiscard]] sql::Expected<std::optional<std::string>> chunk_body_at(std::string_view path, std::int64_t ordinal);
  [[nodiscard]] sql::Expected<std::optional<ChunkTexts>> chunk_texts(std::int64_t chunk);
  // The texts of each chunk of `chunks` still there, in one statement.
  [[nodiscard]] sql::Expected<std::unordered_map<std::int64_t, ChunkTexts>> chunk_texts(
      const std::vector<std::int64_t>& chunks);
  // Title and body joined by a space, of each chunk of `chunks` still there.
  [[nodiscard]] sql::Expected<std::map<std::int64_t, std::string>> titles_and_bodies(
      const std::vector<std::int64_t>& chunks);

  // ---- vectors ----

  // (number of stored vectors, greatest chunk id among them)
  [[nodiscard]] sql::Expected<std::pair<std::int64_t, std::int64_t>> vector_tally();
  // The generation of the model the vectors belong to.
  [[nodiscard]] sql::Expected<std::optional<std::string>> vector_model();
  // Every stored vector with its chunk and note, as stored (blob).
  [[nodiscard]] sql::Expected<void> each_vector(
      const std::function<void(std::int64_t chunk, std::int64_t note, std::string blob)>& row);

 private:
  // The chunk notes, current for the open read transaction; nullptr when
  // this reader keeps none or no transaction is open.
  [[nodiscard]] sql::Expected<const ChunkNotes*> chunk_notes();
  // A walk over the chunk notes for an unscoped scan while they are current;
  // nullopt when the scan must join the chunks table.
  [[nodiscard]] sql::Expected<std::optional<ChunkNotes::Walk>> notes_walk(const std::optional<std::string>& scope);
  // After a scanned row whose chunk the notes did not know (notes read at
  // another state of the index, or a row the join would leave out): the
  // scan runs again, with fresh notes or, at the state they missed at, with
  // the chunks table.
  void forget_chunk_notes();
  // The connections a scored scan may split its rows among: this one
  // first, then the crew while it reads at this connection's state; else
  // this one alone.
  [[nodiscard]] std::vector<sql::Connection*> connections() const;
  // `n` even stretches of rowids, the first and last reaching past either
  // end; one range of every row when the index has fewer chunks than that.
  [[nodiscard]] sql::Expected<std::vector<RowRange>> slices(std::size_t n);

  sql::Connection* db_;
  ChunkNotes* notes_;
  std::vector<sql::Connection*> crew_;  // see shared_snapshot
};

}  // namespace knowledge_core::indexing
