#include "indexing/index_reader.h"

#include "indexing/bm25_parts.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>

namespace knowledge_core::indexing {

namespace {

constexpr std::int64_t kHitLimit = 5000;

// Table names and weights are constants; only the match expression, the
// rowid range and the scope are bound. Every matching row is scored in one
// unsorted scan and the best chosen in C++ (ties by chunk id, the order of
// rowids in the scan). ?1 match, ?2..?3 rowids, ?4 scope, ?5 kept rows.
constexpr std::string_view kMorphAll =
    "SELECT fts_morph.rowid, chunks.note, bm25(fts_morph, 8.0, 4.0, 3.0, 1.0) FROM fts_morph "
    "JOIN chunks ON chunks.id = fts_morph.rowid WHERE fts_morph MATCH ?1 AND fts_morph.rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kExactAll =
    "SELECT fts_exact.rowid, chunks.note, bm25(fts_exact, 8.0, 4.0, 1.0) FROM fts_exact "
    "JOIN chunks ON chunks.id = fts_exact.rowid WHERE fts_exact MATCH ?1 AND fts_exact.rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kMorphScoped =
    "SELECT fts_morph.rowid, chunks.note, bm25(fts_morph, 8.0, 4.0, 3.0, 1.0) FROM fts_morph "
    "JOIN chunks ON chunks.id = fts_morph.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_morph MATCH ?1 AND fts_morph.rowid BETWEEN ?2 AND ?3 AND substr(notes.path,1,length(?4))=?4";
constexpr std::string_view kExactScoped =
    "SELECT fts_exact.rowid, chunks.note, bm25(fts_exact, 8.0, 4.0, 1.0) FROM fts_exact "
    "JOIN chunks ON chunks.id = fts_exact.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_exact MATCH ?1 AND fts_exact.rowid BETWEEN ?2 AND ?3 AND substr(notes.path,1,length(?4))=?4";

// The same matches fetched without scores, for the lists whose scores are
// never used.
constexpr std::string_view kMorphUnscored =
    "SELECT fts_morph.rowid, chunks.note FROM fts_morph JOIN chunks ON chunks.id = fts_morph.rowid "
    "WHERE fts_morph MATCH ?1";
constexpr std::string_view kExactUnscored =
    "SELECT fts_exact.rowid, chunks.note FROM fts_exact JOIN chunks ON chunks.id = fts_exact.rowid "
    "WHERE fts_exact MATCH ?1";
constexpr std::string_view kMorphUnscoredScoped =
    "SELECT fts_morph.rowid, chunks.note FROM fts_morph JOIN chunks ON chunks.id = fts_morph.rowid "
    "JOIN notes ON notes.id = chunks.note WHERE fts_morph MATCH ?1 AND substr(notes.path,1,length(?2))=?2";
constexpr std::string_view kExactUnscoredScoped =
    "SELECT fts_exact.rowid, chunks.note FROM fts_exact JOIN chunks ON chunks.id = fts_exact.rowid "
    "JOIN notes ON notes.id = chunks.note WHERE fts_exact MATCH ?1 AND substr(notes.path,1,length(?2))=?2";

// One scan for bm25_kept: every matching row with its note, as the other
// scans; the notes of the rows some list took are kept.
constexpr std::string_view kMorphKept =
    "SELECT fts_morph.rowid, chunks.note, bm25_kept(fts_morph, ?5, 8.0, 4.0, 3.0, 1.0) FROM fts_morph "
    "JOIN chunks ON chunks.id = fts_morph.rowid WHERE fts_morph MATCH ?1 AND fts_morph.rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kExactKept =
    "SELECT fts_exact.rowid, chunks.note, bm25_kept(fts_exact, ?5, 8.0, 4.0, 1.0) FROM fts_exact "
    "JOIN chunks ON chunks.id = fts_exact.rowid WHERE fts_exact MATCH ?1 AND fts_exact.rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kMorphKeptScoped =
    "SELECT fts_morph.rowid, chunks.note, bm25_kept(fts_morph, ?5, 8.0, 4.0, 3.0, 1.0) FROM fts_morph "
    "JOIN chunks ON chunks.id = fts_morph.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_morph MATCH ?1 AND fts_morph.rowid BETWEEN ?2 AND ?3 AND substr(notes.path,1,length(?4))=?4";
constexpr std::string_view kExactKeptScoped =
    "SELECT fts_exact.rowid, chunks.note, bm25_kept(fts_exact, ?5, 8.0, 4.0, 1.0) FROM fts_exact "
    "JOIN chunks ON chunks.id = fts_exact.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_exact MATCH ?1 AND fts_exact.rowid BETWEEN ?2 AND ?3 AND substr(notes.path,1,length(?4))=?4";

// The same scans without the chunks table, for a reader that keeps the
// chunks' notes itself.
constexpr std::string_view kMorphBare =
    "SELECT rowid, bm25(fts_morph, 8.0, 4.0, 3.0, 1.0) FROM fts_morph WHERE fts_morph MATCH ?1 "
    "AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kExactBare =
    "SELECT rowid, bm25(fts_exact, 8.0, 4.0, 1.0) FROM fts_exact WHERE fts_exact MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kMorphUnscoredBare = "SELECT rowid FROM fts_morph WHERE fts_morph MATCH ?1";
constexpr std::string_view kExactUnscoredBare = "SELECT rowid FROM fts_exact WHERE fts_exact MATCH ?1";
constexpr std::string_view kMorphKeptBare =
    "SELECT rowid, bm25_kept(fts_morph, ?5, 8.0, 4.0, 3.0, 1.0) FROM fts_morph WHERE fts_morph MATCH ?1 "
    "AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kExactKeptBare =
    "SELECT rowid, bm25_kept(fts_exact, ?5, 8.0, 4.0, 1.0) FROM fts_exact WHERE fts_exact MATCH ?1 "
    "AND rowid BETWEEN ?2 AND ?3";

// Every row holding a phrase of the expression, for bm25_count (counted
// beforehand on the trigram table only; see kept_pass).
constexpr std::string_view kExactCount =
    "SELECT bm25_count(fts_exact, ?5) FROM fts_exact WHERE fts_exact MATCH ?1 AND rowid BETWEEN ?2 AND ?3";

// Whether `match` only joins quoted phrases by OR, grouped by parentheses
// at most (no column filter, no AND, no NEAR): then a row holds one of its
// phrases exactly when it matches, so the scan's own rows tell how many rows
// hold each phrase. `phrases`: how many it has.
bool joins_phrases_by_or(std::string_view match, std::size_t& phrases) {
  phrases = 0;
  bool after_operand = false;  // a phrase or ")" just ended: next must be OR or ")"
  for (std::size_t i = 0; i < match.size();) {
    const char c = match[i];
    if (c == ' ') {
      ++i;
    } else if (c == '"') {
      if (after_operand) return false;  // two operands side by side: AND
      for (++i;; ++i) {
        if (i >= match.size()) return false;
        if (match[i] != '"') continue;
        if (i + 1 < match.size() && match[i + 1] == '"') {
          ++i;
          continue;
        }
        break;
      }
      ++i;
      ++phrases;
      after_operand = true;
    } else if (c == '(') {
      if (after_operand) return false;
      ++i;
    } else if (c == ')') {
      if (!after_operand) return false;
      ++i;
    } else if (match.substr(i, 3) == "OR " && after_operand) {
      after_operand = false;
      i += 3;
    } else {
      return false;
    }
  }
  return after_operand && phrases > 0;
}

constexpr RowRange kEveryRow{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};

// A scored scan's statement, kept by the connection, with its match, rowid
// range and scope bound.
sql::Expected<sql::Statement*> scan_statement(sql::Connection& db, std::string_view sql, std::string_view match,
                                              RowRange rows, const std::optional<std::string>& scope) {
  auto st = db.cached(sql);
  if (!st) return st;
  auto bound = (*st)->bind_all(match, rows.first, rows.last);
  if (bound && scope) bound = (*st)->bind(4, *scope);
  if (!bound) {
    (*st)->reset();
    return std::unexpected(bound.error());
  }
  return st;
}

// slice(k, *on[k]) for every k below n at once, each on a thread of its
// own. The first failure in slice order is the answer.
template <class Slice>
sql::Expected<void> run_slices(const std::vector<sql::Connection*>& on, std::size_t n, Slice&& slice) {
  std::vector<sql::Expected<void>> done(n);
  std::vector<std::thread> threads;
  // Every slice on a thread of its own, the first too: measured faster in
  // a fresh process than scanning one slice on the calling thread.
  std::size_t threaded = 0;
  for (; n > 1 && threaded < n; ++threaded) {
    try {
      threads.emplace_back([&, k = threaded] { done[k] = slice(k, *on[k]); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest run here
    }
  }
  for (std::size_t k = threaded; k < n; ++k) done[k] = slice(k, *on[k]);
  for (auto& t : threads) t.join();
  for (auto& d : done)
    if (!d) return d;
  return {};
}

// What one kept scan found over its connections.
struct KeptPass {
  IndexReader::KeptLists lists;
  // It met a chunk the kept notes did not know: its answer is to be asked
  // again without them.
  bool missed = false;
};

// One kept scan (see IndexReader::kept_scan), its rows split by `ranges`,
// the k-th on on[k], all reading one state of the index; through `walk`
// when given, else joining the chunks table.
sql::Expected<KeptPass> kept_pass(const IndexReader::KeptScan& scan, const std::vector<sql::Connection*>& on,
                                  const std::vector<RowRange>& ranges, const std::optional<ChunkNotes::Walk>& walk) {
  const bool morph = scan.table == FtsTable::morph;
  const std::string_view sql = walk ? (morph ? kMorphKeptBare : kExactKeptBare)
                               : morph ? (scan.scope ? kMorphKeptScoped : kMorphKept)
                                       : (scan.scope ? kExactKeptScoped : kExactKept);
  // Where the row's note and its kept flag stand.
  const int note_column = walk ? -1 : 1, kept_column = walk ? 1 : 2;
  struct Part {
    KeptRows kept;
    std::vector<std::int64_t> notes;  // by a kept row's `seen`: its note
    bool missed = false;
  };
  std::vector<Part> parts;
  parts.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k)
    parts.push_back(Part{KeptRows(scan.lists, scan.phrases, static_cast<std::size_t>(kHitLimit)), {}, false});
  // Split, the slices first count each phrase's rows together, each over its
  // own rows: else every slice counts them over the whole table before it
  // scores a row.
  // Only on the trigram table: matching a phrase of trigrams takes their
  // positions, as costly as the scan itself, while a morpheme phrase is
  // mostly one term whose rows FTS5 counts faster than a pass over the
  // expression could (measured both ways).
  std::size_t or_phrases = 0;
  if (parts.size() > 1 && !morph && joins_phrases_by_or(scan.match, or_phrases)) {
    std::vector<PhraseCounts> counts(parts.size(), PhraseCounts{parts[0].kept.within_columns(), {}, {}, {}});
    auto counted = run_slices(on, parts.size(), [&](std::size_t k, sql::Connection& db) -> sql::Expected<void> {
      auto st = scan_statement(db, kExactCount, scan.match, ranges[k], std::nullopt);
      if (!st) return std::unexpected(st.error());
      auto bound = (*st)->bind(5, counts[k].pointer());
      auto r = bound ? (*st)->run() : bound;
      (*st)->reset();
      (void)(*st)->bind(5, std::nullopt);
      return r;
    });
    if (!counted) return std::unexpected(counted.error());
    for (std::size_t k = 1; k < counts.size(); ++k) counts[0].add(counts[k]);
    for (auto& part : parts) part.kept.use_counts(counts[0]);
  }
  auto scanned = run_slices(on, parts.size(), [&](std::size_t k, sql::Connection& db) -> sql::Expected<void> {
    auto& part = parts[k];
    auto st = scan_statement(db, sql, scan.match, ranges[k], walk ? std::nullopt : scan.scope);
    if (!st) return std::unexpected(st.error());
    // The statement stays cached: it must not keep the address once the scan is over.
    auto done = [&] {
      (*st)->reset();
      (void)(*st)->bind(5, std::nullopt);
    };
    if (auto bound = (*st)->bind(5, part.kept.pointer()); !bound) {
      done();
      return bound;
    }
    std::optional<ChunkNotes::Walk> notes = walk;  // each slice its own place in them
    for (;;) {
      auto r = (*st)->step();
      if (!r) {
        done();
        return std::unexpected(r.error());
      }
      if (!*r) break;
      std::optional<std::int64_t> note;
      if (notes) {
        note = notes->note_of((*st)->integer(0));
        if (!note) {
          part.missed = true;
          break;
        }
      }
      if ((*st)->integer(kept_column) != 0) {
        part.notes.resize(part.kept.seen());
        part.notes.back() = note ? *note : (*st)->integer(note_column);
      }
    }
    done();
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.missed; })) return KeptPass{{}, true};
  // The slices in rowid order, as one scan would have met their rows.
  KeptRows& kept = parts[0].kept;
  std::vector<std::int64_t>& notes = parts[0].notes;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    notes.resize(kept.seen());
    notes.insert(notes.end(), parts[k].notes.begin(), parts[k].notes.end());
    kept.absorb(std::move(parts[k].kept));
  }
  if (!kept.usable()) return KeptPass{};
  auto kept_lists = kept.take_lists();
  std::vector<IndexReader::KeptHits> out;
  for (const auto& list : kept_lists) {
    IndexReader::KeptHits h;
    h.scored = list.scored;
    h.hits.reserve(list.rows.size());
    for (const auto& row : list.rows) {
      if (row.seen >= notes.size()) return KeptPass{};  // cannot be: a list took it
      h.hits.push_back(ChunkHit{row.rowid, notes[row.seen], row.score});
    }
    out.push_back(std::move(h));
  }
  return KeptPass{std::move(out), false};
}

// The ids as one JSON array, for "IN (SELECT value FROM json_each(?1))".
std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  out.reserve(ids.size() * 8 + 2);
  char digits[24];
  for (auto id : ids) {
    if (out.size() > 1) out += ',';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  }
  return out + "]";
}

// Runs a statement kept by the connection with `args` bound, calling `row`
// for each result row, and resets it.
template <class Row, class... A>
sql::Expected<void> each_row(sql::Connection& db, std::string_view sql, Row&& row, const A&... args) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return b;
  for (;;) {
    auto r = (*st)->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    row(**st);
  }
  (*st)->reset();
  return {};
}

// The first row of a statement kept by the connection, read by `read`;
// nullopt when there is none.
template <class Read, class... A>
auto first_row(sql::Connection& db, std::string_view sql, Read&& read, const A&... args)
    -> sql::Expected<std::optional<decltype(read(std::declval<sql::Statement&>()))>> {
  using Value = decltype(read(std::declval<sql::Statement&>()));
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(b.error());
  auto r = (*st)->step();
  if (!r) return std::unexpected(r.error());
  std::optional<Value> out;
  if (*r) out = read(**st);
  (*st)->reset();
  return out;
}

// The connection's data_version: it changes once another connection
// commits; inside a transaction, it names the state the transaction reads.
sql::Expected<std::optional<std::int64_t>> data_version(sql::Connection& db) {
  return first_row(db, "PRAGMA data_version", [](sql::Statement& st) { return st.integer(0); });
}

}  // namespace

std::optional<std::int64_t> ChunkNotes::Walk::note_of(std::int64_t chunk) {
  const auto& runs = *runs_;
  if (at_ < runs.size() && chunk < runs[at_][0]) {
    // Asked out of order: start again from the run that may hold it.
    auto after = std::upper_bound(runs.begin(), runs.end(), chunk,
                                  [](std::int64_t c, const auto& run) { return c < run[0]; });
    if (after == runs.begin()) return std::nullopt;
    at_ = static_cast<std::size_t>(after - runs.begin()) - 1;
  }
  while (at_ < runs.size() && runs[at_][1] < chunk) ++at_;
  if (at_ == runs.size() || chunk < runs[at_][0]) return std::nullopt;
  return runs[at_][2];
}

void IndexReader::forget_chunk_notes() {
  notes_->missed_ = notes_->version_;
  notes_->version_ = -1;
  notes_->runs_.clear();
}

sql::Expected<const ChunkNotes*> IndexReader::chunk_notes() {
  if (!notes_ || sqlite3_get_autocommit(db_->handle())) return nullptr;
  // Read inside the transaction, so it names the state every scan of it sees.
  auto version = data_version(*db_);
  if (!version) return std::unexpected(version.error());
  if (!*version || **version == notes_->missed_) return nullptr;
  if (notes_->version_ == **version) return notes_;
  notes_->version_ = -1;
  auto& runs = notes_->runs_;
  runs.clear();
  // Each note's chunks in id order from the note index; a new run wherever
  // the next id is not the one after.
  auto read = each_row(*db_, "SELECT note, id FROM chunks ORDER BY note, id", [&](sql::Statement& st) {
    const std::int64_t note = st.integer(0), id = st.integer(1);
    if (!runs.empty() && runs.back()[2] == note && runs.back()[1] + 1 == id)
      runs.back()[1] = id;
    else
      runs.push_back({id, id, note});
  });
  if (!read) {
    runs.clear();
    return std::unexpected(read.error());
  }
  std::sort(runs.begin(), runs.end());
  notes_->version_ = **version;
  return notes_;
}

sql::Expected<std::optional<ChunkNotes::Walk>> IndexReader::notes_walk(const std::optional<std::string>& scope) {
  // A scoped scan joins the notes table anyway.
  if (scope) return std::nullopt;
  auto notes = chunk_notes();
  if (!notes) return std::unexpected(notes.error());
  if (!*notes) return std::nullopt;
  return ChunkNotes::Walk(**notes);
}

sql::Expected<std::optional<sql::Transaction>> IndexReader::snapshot() {
  if (!sqlite3_get_autocommit(db_->handle())) return std::optional<sql::Transaction>();
  auto tx = sql::Transaction::begin(*db_);
  if (!tx) return std::unexpected(tx.error());
  return std::optional<sql::Transaction>(std::move(*tx));
}

sql::Expected<IndexReader::SharedSnapshot> IndexReader::shared_snapshot(const std::vector<sql::Connection*>& crew) {
  crew_.clear();
  SharedSnapshot out;
  // The crew's transactions begin between two reads of this connection's
  // data_version, the second inside its own transaction: when they agree, no
  // other connection committed in between, and every transaction reads the
  // state this one does.
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries && !crew.empty() && sqlite3_get_autocommit(db_->handle()); ++attempt) {
    auto before = data_version(*db_);
    if (!before) return std::unexpected(before.error());
    // The crew is a help, not a need: should one of its connections fail to
    // begin (busy, say), this one reads alone.
    bool begun = true;
    for (auto* c : crew) {
      auto tx = sql::Transaction::begin(*c);
      if (tx) out.crew.push_back(std::move(*tx));
      if (!tx || !data_version(*c)) {
        begun = false;
        break;
      }
    }
    if (!begun) {
      out.crew.clear();  // rolled back
      break;
    }
    auto own = sql::Transaction::begin(*db_);
    if (!own) return std::unexpected(own.error());
    out.own.emplace(std::move(*own));
    auto after = data_version(*db_);
    if (!after) return std::unexpected(after.error());
    if (*before && *after && **before == **after) {
      crew_ = crew;
      return out;
    }
    out.crew.clear();  // rolled back
    out.own.reset();
  }
  auto own = snapshot();
  if (!own) return std::unexpected(own.error());
  out.own = std::move(*own);
  return out;
}

std::vector<ChunkHit> best_hits(std::vector<ChunkHit> hits) {
  auto better = [](const ChunkHit& a, const ChunkHit& b) {
    auto c = std::strong_order(a.score, b.score);
    return c != 0 ? c < 0 : a.chunk < b.chunk;
  };
  if (hits.size() > static_cast<std::size_t>(kHitLimit)) {
    std::nth_element(hits.begin(), hits.begin() + kHitLimit, hits.end(), better);
    hits.resize(static_cast<std::size_t>(kHitLimit));
  }
  std::sort(hits.begin(), hits.end(), better);
  return hits;
}

std::vector<sql::Connection*> IndexReader::connections() const {
  std::vector<sql::Connection*> out{db_};
  if (crew_.empty() || sqlite3_get_autocommit(db_->handle())) return out;
  for (auto* c : crew_)
    if (sqlite3_get_autocommit(c->handle())) return out;  // its snapshot is over
  out.insert(out.end(), crew_.begin(), crew_.end());
  return out;
}

sql::Expected<std::vector<RowRange>> IndexReader::slices(std::size_t n) {
  std::vector<RowRange> whole{kEveryRow};
  if (n < 2) return whole;
  auto top = last_chunk();
  if (!top) return std::unexpected(top.error());
  const std::int64_t last = *top;
  const auto parts = static_cast<std::int64_t>(n);
  if (last < parts) return whole;
  // Even stretches of chunk ids; the first and last reach past either end.
  std::vector<RowRange> out;
  std::int64_t from = kEveryRow.first;
  for (std::int64_t k = 1; k < parts; ++k) {
    const std::int64_t to = last / parts * k + last % parts * k / parts;
    out.push_back({from, to});
    from = to + 1;
  }
  out.push_back({from, kEveryRow.last});
  return out;
}

sql::Expected<std::vector<ChunkHit>> IndexReader::chunk_hits(FtsTable table, std::string_view match,
                                                             const std::optional<std::string>& scope) {
  const bool morph = table == FtsTable::morph;
  auto on = connections();
  on.resize(std::min(on.size(), kMostScanSlices));
  auto ranges = slices(on.size());
  if (!ranges) return std::unexpected(ranges.error());
  // Split, a scan that keeps one scored list of the best rows gives the same
  // hits and scores, and lets its slices count each phrase's rows together.
  if (std::size_t phrases = 0; ranges->size() > 1 && joins_phrases_by_or(match, phrases)) {
    auto kept = kept_scan(table, match, scope, {PhraseList{0, phrases, ~0u, false, true}}, phrases);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return std::move((**kept)[0].hits);
  }
  auto walk = notes_walk(scope);
  if (!walk) return std::unexpected(walk.error());
  const std::string_view sql = *walk ? (morph ? kMorphBare : kExactBare)
                               : morph ? (scope ? kMorphScoped : kMorphAll)
                                       : (scope ? kExactScoped : kExactAll);
  struct Part {
    std::vector<ChunkHit> hits;
    bool missed = false;
  };
  std::vector<Part> parts(ranges->size());
  auto scanned = run_slices(on, parts.size(), [&](std::size_t k, sql::Connection& db) -> sql::Expected<void> {
    auto st = scan_statement(db, sql, match, (*ranges)[k], *walk ? std::nullopt : scope);
    if (!st) return std::unexpected(st.error());
    std::optional<ChunkNotes::Walk> notes = *walk;  // each slice its own place in them
    auto& part = parts[k];
    for (;;) {
      auto r = (*st)->step();
      if (!r) {
        (*st)->reset();
        return std::unexpected(r.error());
      }
      if (!*r) break;
      const std::int64_t chunk = (*st)->integer(0);
      if (!notes) {
        part.hits.push_back(ChunkHit{chunk, (*st)->integer(1), (*st)->real(2)});
      } else if (auto note = notes->note_of(chunk)) {
        part.hits.push_back(ChunkHit{chunk, *note, (*st)->real(1)});
      } else {
        part.missed = true;
        break;
      }
    }
    (*st)->reset();
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.missed; })) {
    forget_chunk_notes();
    return chunk_hits(table, match, scope);
  }
  std::vector<ChunkHit> hits = std::move(parts[0].hits);
  for (std::size_t k = 1; k < parts.size(); ++k) hits.insert(hits.end(), parts[k].hits.begin(), parts[k].hits.end());
  return best_hits(std::move(hits));
}

sql::Expected<std::vector<ChunkHit>> IndexReader::matching_chunks(FtsTable table, std::string_view match,
                                                                  const std::optional<std::string>& scope) {
  bool morph = table == FtsTable::morph;
  auto found = notes_walk(scope);
  if (!found) return std::unexpected(found.error());
  std::optional<ChunkNotes::Walk>& walk = *found;
  std::vector<ChunkHit> hits;
  auto st = db_->cached(walk ? (morph ? kMorphUnscoredBare : kExactUnscoredBare)
                        : morph ? (scope ? kMorphUnscoredScoped : kMorphUnscored)
                                : (scope ? kExactUnscoredScoped : kExactUnscored));
  if (!st) return std::unexpected(st.error());
  auto bound = scope ? (*st)->bind_all(match, *scope) : (*st)->bind_all(match);
  if (!bound) return std::unexpected(bound.error());
  bool over = false;
  for (;;) {
    auto r = (*st)->step();
    if (!r) {
      (*st)->reset();
      return std::unexpected(r.error());
    }
    if (!*r) break;
    std::optional<std::int64_t> note;
    if (walk) {
      note = walk->note_of((*st)->integer(0));
      if (!note) {
        (*st)->reset();
        forget_chunk_notes();
        return matching_chunks(table, match, scope);
      }
    } else {
      note = (*st)->integer(1);
    }
    if (hits.size() == static_cast<std::size_t>(kHitLimit)) {
      over = true;
      break;
    }
    hits.push_back(ChunkHit{(*st)->integer(0), *note, 0.0});
  }
  (*st)->reset();
  // Above the cap the scores choose which rows are kept.
  if (over) return chunk_hits(table, match, scope);
  return hits;
}

sql::Expected<IndexReader::KeptLists> IndexReader::kept_scan(FtsTable table, std::string_view match,
                                                             const std::optional<std::string>& scope,
                                                             std::vector<PhraseList> lists, std::size_t phrases) {
  auto answers = kept_scans({KeptScan{table, std::string(match), scope, std::move(lists), phrases}});
  if (!answers) return std::unexpected(answers.error());
  return std::move(answers->front());
}

sql::Expected<std::vector<IndexReader::KeptLists>> IndexReader::kept_scans(const std::vector<KeptScan>& scans) {
  std::vector<KeptLists> out(scans.size());
  std::vector<std::size_t> left(scans.size());  // the scans still to answer, in order
  std::iota(left.begin(), left.end(), std::size_t{0});
  while (!left.empty()) {
    const auto on = connections();
    // Fewer connections than scans: one scan at a time, over all of them.
    const std::size_t together = left.size() <= on.size() ? left.size() : 1;
    struct Run {
      std::vector<sql::Connection*> on;
      std::vector<RowRange> ranges;
      std::optional<ChunkNotes::Walk> walk;
      sql::Expected<KeptPass> pass;
    };
    std::vector<Run> runs;
    runs.reserve(together);
    for (std::size_t b = 0, from = 0; b < together; ++b) {
      auto walk = notes_walk(scans[left[b]].scope);
      if (!walk) return std::unexpected(walk.error());
      // An even share each, the first ones any left over.
      const std::size_t share = on.size() / together + (b < on.size() % together ? 1 : 0);
      const auto first = on.begin() + static_cast<std::ptrdiff_t>(from);
      Run run{{first, first + static_cast<std::ptrdiff_t>(std::min(share, kMostScanSlices))}, {}, *walk, KeptPass{}};
      from += share;
      auto ranges = slices(run.on.size());
      if (!ranges) return std::unexpected(ranges.error());
      run.ranges = std::move(*ranges);
      runs.push_back(std::move(run));
    }
    auto drive = [&](std::size_t b) {
      runs[b].pass = kept_pass(scans[left[b]], runs[b].on, runs[b].ranges, runs[b].walk);
    };
    // The first scan from this thread, each other from one of its own; each
    // runs its slices on threads of their own.
    std::vector<std::thread> drivers;
    std::size_t driven = 1;
    for (; driven < together; ++driven) {
      try {
        drivers.emplace_back(drive, driven);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the rest run here, after the first
      }
    }
    drive(0);
    for (std::size_t b = driven; b < together; ++b) drive(b);
    for (auto& t : drivers) t.join();
    std::vector<std::size_t> again;
    for (std::size_t b = 0; b < together; ++b) {
      auto& pass = runs[b].pass;
      if (!pass) return std::unexpected(pass.error());
      if (pass->missed)
        again.push_back(left[b]);
      else
        out[left[b]] = std::move(pass->lists);
    }
    // Those that met a chunk the notes did not know run again without them.
    if (!again.empty()) forget_chunk_notes();
    again.insert(again.end(), left.begin() + static_cast<std::ptrdiff_t>(together), left.end());
    left = std::move(again);
  }
  return out;
}

sql::Expected<std::map<std::int64_t, std::int64_t>> IndexReader::notes_with_term(
    std::string_view term, const std::optional<std::string>& scope) {
  std::map<std::int64_t, std::int64_t> found;
  auto read = each_row(
      *db_,
      "SELECT note, min(field) FROM exact_term JOIN notes ON notes.id=exact_term.note WHERE term=?1 AND "
      "(?2 IS NULL OR substr(notes.path,1,length(?2))=?2) GROUP BY note",
      [&](sql::Statement& st) { found[st.integer(0)] = st.integer(1); }, term, scope);
  if (!read) return std::unexpected(read.error());
  return found;
}

sql::Expected<std::int64_t> IndexReader::note_count(const std::optional<std::string>& scope) {
  auto count = [](sql::Statement& st) { return st.integer(0); };
  // Unscoped, SQLite counts the rows without reading them.
  auto n = scope ? first_row(*db_, "SELECT count(*) FROM notes WHERE substr(path,1,length(?1))=?1", count, *scope)
                 : first_row(*db_, "SELECT count(*) FROM notes", count);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

sql::Expected<std::optional<NoteRow>> IndexReader::note(std::int64_t note) {
  return first_row(
      *db_, "SELECT path, document_id, revision, hash, title FROM notes WHERE id=?1",
      [](sql::Statement& st) { return NoteRow{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4)}; }, note);
}

sql::Expected<std::unordered_map<std::int64_t, std::pair<std::string, std::string>>> IndexReader::titles_and_paths(
    const std::vector<std::int64_t>& notes) {
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> named;
  auto read = each_row(
      *db_, "SELECT id, title, path FROM notes WHERE id IN (SELECT value FROM json_each(?1))",
      [&](sql::Statement& st) { named.emplace(st.integer(0), std::pair{st.text(1), st.text(2)}); }, id_array(notes));
  if (!read) return std::unexpected(read.error());
  return named;
}

sql::Expected<std::optional<std::int64_t>> IndexReader::note_id(std::string_view path) {
  return first_row(
      *db_, "SELECT id FROM notes WHERE path=?1", [](sql::Statement& st) { return st.integer(0); }, path);
}

sql::Expected<std::set<std::int64_t>> IndexReader::notes_under(std::string_view prefix) {
  std::set<std::int64_t> notes;
  auto read = each_row(
      *db_, "SELECT id FROM notes WHERE substr(path,1,length(?1))=?1",
      [&](sql::Statement& st) { notes.insert(st.integer(0)); }, prefix);
  if (!read) return std::unexpected(read.error());
  return notes;
}

sql::Expected<std::vector<std::int64_t>> IndexReader::notes_keyed(std::string_view key,
                                                                  const std::optional<std::string>& scope) {
  std::vector<std::int64_t> notes;
  auto read = each_row(
      *db_,
      "SELECT id FROM notes WHERE (title_key=?1 OR name_key=?1) AND (?2 IS NULL OR substr(path,1,length(?2))=?2)",
      [&](sql::Statement& st) { notes.push_back(st.integer(0)); }, key, scope);
  if (!read) return std::unexpected(read.error());
  return notes;
}

sql::Expected<std::int64_t> IndexReader::last_chunk() {
  auto top = first_row(*db_, "SELECT coalesce(max(id), 0) FROM chunks", [](sql::Statement& st) { return st.integer(0); });
  if (!top) return std::unexpected(top.error());
  return top->value_or(0);
}

sql::Expected<std::optional<ChunkPlace>> IndexReader::chunk_place(std::int64_t chunk) {
  return first_row(
      *db_, "SELECT ordinal, heading_path, line_start, line_end, byte_start, byte_end FROM chunks WHERE id=?1",
      [](sql::Statement& st) {
        return ChunkPlace{st.integer(0),
                          st.text(1),
                          static_cast<std::uint32_t>(st.integer(2)),
                          static_cast<std::uint32_t>(st.integer(3)),
                          static_cast<std::uint32_t>(st.integer(4)),
                          static_cast<std::uint32_t>(st.integer(5))};
      },
      chunk);
}

sql::Expected<std::optional<std::int64_t>> IndexReader::first_chunk(std::int64_t note) {
  return first_row(
      *db_, "SELECT id FROM chunks WHERE note=?1 ORDER BY ordinal LIMIT 1",
      [](sql::Statement& st) { return st.integer(0); }, note);
}

sql::Expected<std::string> IndexReader::chunk_body(std::int64_t chunk) {
  auto body = first_row(
      *db_, "SELECT body FROM fts_exact WHERE rowid=?1", [](sql::Statement& st) { return st.text(0); }, chunk);
  if (!body) return std::unexpected(body.error());
  return body->value_or(std::string());
}

sql::Expected<std::optional<std::string>> IndexReader::chunk_body_at(std::string_view path, std::int64_t ordinal) {
  auto body = first_row(
      *db_,
      "SELECT fts_exact.body FROM fts_exact JOIN chunks ON chunks.id=fts_exact.rowid "
      "JOIN notes ON notes.id=chunks.note WHERE notes.path=?1 AND chunks.ordinal=?2",
      [](sql::Statement& st) { return st.optional_text(0); }, path, ordinal);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<std::string>();
  return std::move(**body);
}

sql::Expected<std::optional<ChunkTexts>> IndexReader::chunk_texts(std::int64_t chunk) {
  return first_row(
      *db_, "SELECT c0, c1, c2 FROM fts_exact_content WHERE id=?1",
      [](sql::Statement& st) { return ChunkTexts{st.text(0), st.text(1), st.text(2)}; }, chunk);
}

sql::Expected<std::unordered_map<std::int64_t, ChunkTexts>> IndexReader::chunk_texts(
    const std::vector<std::int64_t>& chunks) {
  std::unordered_map<std::int64_t, ChunkTexts> texts;
  auto read = each_row(
      *db_, "SELECT id, c0, c1, c2 FROM fts_exact_content WHERE id IN (SELECT value FROM json_each(?1))",
      [&](sql::Statement& st) { texts[st.integer(0)] = ChunkTexts{st.text(1), st.text(2), st.text(3)}; },
      id_array(chunks));
  if (!read) return std::unexpected(read.error());
  return texts;
}

sql::Expected<std::map<std::int64_t, std::string>> IndexReader::titles_and_bodies(
    const std::vector<std::int64_t>& chunks) {
  // One statement for the lot.
  std::map<std::int64_t, std::string> texts;
  auto read = each_row(
      *db_, "SELECT id, c0 || ' ' || c2 FROM fts_exact_content WHERE id IN (SELECT value FROM json_each(?1))",
      [&](sql::Statement& st) { texts.emplace(st.integer(0), st.text(1)); }, id_array(chunks));
  if (!read) return std::unexpected(read.error());
  return texts;
}

sql::Expected<std::pair<std::int64_t, std::int64_t>> IndexReader::vector_tally() {
  auto tally = first_row(
      *db_, "SELECT count(*), coalesce(max(chunk), 0) FROM chunk_vector",
      [](sql::Statement& st) { return std::pair{st.integer(0), st.integer(1)}; });
  if (!tally) return std::unexpected(tally.error());
  return tally->value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
}

sql::Expected<std::optional<std::string>> IndexReader::vector_model() {
  return first_row(*db_, "SELECT value FROM meta WHERE key='model_gen'", [](sql::Statement& st) { return st.text(0); });
}

sql::Expected<void> IndexReader::each_vector(
    const std::function<void(std::int64_t chunk, std::int64_t note, std::string blob)>& row) {
  auto st = db_->prepare(
      "SELECT chunk_vector.chunk, chunks.note, chunk_vector.vector FROM chunk_vector "
      "JOIN chunks ON chunks.id=chunk_vector.chunk");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    row(st->integer(0), st->integer(1), st->blob(2));
  }
}

}  // namespace knowledge_core::indexing
