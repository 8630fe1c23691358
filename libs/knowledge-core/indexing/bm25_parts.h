// bm25_parts(table, weights...): an FTS5 auxiliary function that splits the
// built-in bm25 of the current row into one part per phrase of the match
// expression. bm25 is minus the sum of the parts, added in phrase order, so
// one scan of an OR of several forms also gives each form's own bm25 (minus
// the sum of its phrases' parts) without querying it again.
//
// bm25_parts_within(table, columns, weights...) gives besides each part the
// part the phrase would have under the column filter `columns` (bit c:
// column c), so the same scan also scores the expression asked within those
// columns alone.
//
// bm25_kept(table, rows, weights...) hands the same parts to a KeptRows
// (bound as a pointer) that keeps only the best rows of some lists; a row
// that cannot reach any of them is never scored in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/sqlite.h"

namespace knowledge_core::indexing {

// How many rows hold each phrase of a match expression, and how many hold
// it in the columns `within` (bit c: column c): what bm25 learns with one
// pass over each phrase's rows before it scores any row. bm25_count(table,
// counts) adds the rows of a scan to them (bound as a pointer); for an
// expression that only joins phrases by OR, every row holding a phrase
// matches it, so scans that together cover every rowid count them all.
struct PhraseCounts {
  std::uint32_t within = 0;
  std::vector<std::int64_t> hits;
  std::vector<std::int64_t> within_hits;
  std::vector<unsigned char> row;  // scratch for bm25_count: the phrases of one row

  void add(const PhraseCounts& more);
  sql::Pointer pointer() { return {this, kPointerType}; }
  static constexpr const char* kPointerType = "mindloft_phrase_counts";
};

struct PhrasePart {
  double part = 0.0;          // 0.0 when the phrase is not in the row
  std::uint32_t columns = 0;  // bit c: the phrase occurs in column c
  double within = 0.0;        // the part within the asked columns; 0.0 from bm25_parts
};

// Registers bm25_parts, bm25_parts_within, bm25_kept and bm25_count on the
// connection.
[[nodiscard]] sql::Expected<void> register_bm25_parts(sql::Connection& db);

// A value of bm25_parts: the row's parts, in the order the phrases stand in
// the expression.
std::size_t phrase_count(std::string_view value);
PhrasePart phrase_part(std::string_view value, std::size_t phrase);

// One list of rows a scan keeps: the rows in which some phrase of
// [first, last) stands in one of `columns`, scored as bm25 of those phrases
// asked alone (minus the sum of their parts) or, `within`, as bm25 of the
// whole expression asked within `columns` (minus the sum of every phrase's
// part within them).
struct PhraseList {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint32_t columns = ~0u;
  bool within = false;
  // Always the best rows by score. Otherwise, when no more rows than the
  // cap belong to the list, they all are the list, in scan order, unscored.
  bool scored = true;
};

// The rows of a bm25_kept scan: per list its best `cap` rows (lowest score,
// ties by rowid). A row is scored in full (which costs FTS5 a look-up of its
// length) only when, with the fewest tokens its matches allow, it could
// still enter some list; bm25_kept gives 1 for a row some list took, else 0.
// Within lists share one set of columns.
class KeptRows {
 public:
  struct Row {
    std::int64_t rowid = 0;
    double score = 0.0;    // 0.0 in a list that stayed unscored
    std::size_t seen = 0;  // the rows of any list scanned before it
  };
  struct List {
    std::vector<Row> rows;  // best first; in scan order when unscored
    bool scored = false;
  };

  KeptRows(std::vector<PhraseList> lists, std::size_t phrases, std::size_t cap);

  // The rows holding each phrase, counted beforehand over every row (see
  // PhraseCounts, whose `within` must be the within lists' columns): the
  // scan then scores with them instead of counting each phrase's rows
  // itself, to the same scores.
  void use_counts(PhraseCounts counts) { given_ = std::move(counts); }
  // The columns the within lists ask; 0 when there is none.
  std::uint32_t within_columns() const;

  // The value to bind for bm25_kept's second argument.
  sql::Pointer pointer() { return {this, kPointerType}; }
  static constexpr const char* kPointerType = "mindloft_kept_rows";

  // False when FTS5 saw another number of phrases than told (should it
  // leave one out): the lists then mean nothing.
  bool usable() const { return !phrases_differ_; }
  // The rows of any list scanned so far: after a row some list took, that
  // row's `seen` is one less.
  std::size_t seen() const { return seen_; }
  // Takes in the rows `later` kept from a scan of the same expression over
  // rowids after every rowid this one scanned, as if this scan had gone on
  // over them: its lists then hold what one scan of both would. No row may
  // be offered after.
  void absorb(KeptRows&& later);

  // After the scan, once.
  std::vector<List> take_lists();

 private:
  friend struct KeptRowsScan;
  struct Entry {
    double score = 0.0;
    std::int64_t key = 0;  // the score's place in the IEEE total order, as an integer
    std::int64_t rowid = 0;
    std::size_t seen = 0;  // rows offered before it
  };
  struct State {
    PhraseList spec;
    bool unscored = false;       // too few rows can belong to it to pass the cap
    std::size_t count = 0;       // rows that belong to it
    std::vector<Entry> entries;  // once full, a heap with the worst on top; in scan order when unscored
  };
  std::vector<State> lists_;
  std::size_t phrases_ = 0;
  std::size_t cap_ = 0;
  std::size_t seen_ = 0;
  bool started_ = false;
  bool phrases_differ_ = false;
  std::vector<char> member_;  // per row, reused: the lists it belongs to
  std::optional<PhraseCounts> given_;
};

}  // namespace knowledge_core::indexing
