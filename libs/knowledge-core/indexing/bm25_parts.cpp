#include "indexing/bm25_parts.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <compare>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace knowledge_core::indexing {

namespace {

constexpr std::size_t kRecord = 2 * sizeof(double) + sizeof(std::uint32_t);
constexpr double k1 = 1.2;
constexpr double b = 0.75;

// What stays the same for every row of one query: FTS5's own bm25 figures
// (average row length, one inverse document frequency per phrase).
struct QueryFigures {
  double avgdl = 0.0;
  std::vector<double> idf;
  std::vector<sqlite3_int64> hits;         // rows holding each phrase
  std::uint32_t within = 0;                // the asked columns; 0 for bm25_parts
  std::vector<double> within_idf;          // idf under the column filter
  std::vector<sqlite3_int64> within_hits;  // rows holding each phrase in those columns
  int columns_in_table = 0;
  // Per row, reused.
  std::vector<double> freq;
  std::vector<double> within_freq;
  std::vector<std::uint32_t> columns;
  std::vector<int> column_end;  // per column: past the last token an instance stands on
  std::vector<double> parts;
  std::vector<double> within_parts;
  std::vector<unsigned char> value;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// Rows holding the phrase, and those where it occurs in one of the asked
// columns (the rows the phrase matches under that column filter), counted
// in one pass over the phrase's rows.
struct WithinCount {
  std::uint32_t columns = 0;
  sqlite3_int64 hits = 0;
  sqlite3_int64 within = 0;
};
int count_row_within(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto* count = static_cast<WithinCount*>(out);
  ++count->hits;
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && column < 32 && (count->columns >> column & 1)) {
      ++count->within;
      break;
    }
  }
  return rc;
}

double idf_of(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// The same expression as FTS5's bm25, so the parts add up to its value bit
// for bit. It grows with `freq` and shrinks with `tokens`, step by step in
// IEEE arithmetic too, so fewer tokens than the row has give a part no
// smaller than the row's.
double part_of(double idf, double freq, double tokens, double avgdl) {
  return idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * tokens / avgdl)));
}

// `given`: the rows holding each phrase, counted beforehand; without them
// each phrase's rows are counted here, in one pass over them each.
int figures_of(const Fts5ExtensionApi* api, Fts5Context* fts, std::uint32_t within, const PhraseCounts* given,
               QueryFigures** out) {
  auto* f = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0));
  if (!f) {
    auto fresh = std::make_unique<QueryFigures>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    fresh->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    if (given && (given->hits.size() != static_cast<std::size_t>(phrases) || given->within != within))
      given = nullptr;  // not counted for this expression: count here
    for (int i = 0; i < phrases; ++i) {
      WithinCount count{within, 0, 0};
      if (given) {
        count.hits = given->hits[static_cast<std::size_t>(i)];
        count.within = within ? given->within_hits[static_cast<std::size_t>(i)] : 0;
      } else {
        rc = within ? api->xQueryPhrase(fts, i, &count, count_row_within)
                    : api->xQueryPhrase(fts, i, &count.hits, count_row);
      }
      if (rc != SQLITE_OK) return rc;
      fresh->idf.push_back(idf_of(rows, count.hits));
      fresh->hits.push_back(count.hits);
      if (!within) continue;
      fresh->within_idf.push_back(idf_of(rows, count.within));
      fresh->within_hits.push_back(count.within);
    }
    fresh->within = within;
    fresh->columns_in_table = api->xColumnCount(fts);
    const std::size_t n = fresh->idf.size();
    fresh->freq.resize(n);
    fresh->within_freq.resize(n);
    fresh->columns.resize(n);
    fresh->column_end.resize(static_cast<std::size_t>(std::max(fresh->columns_in_table, 0)));
    fresh->parts.resize(n);
    fresh->within_parts.resize(n);
    fresh->value.resize(n * kRecord);
    f = fresh.release();
    rc = api->xSetAuxdata(fts, f, [](void* p) { delete static_cast<QueryFigures*>(p); });
    if (rc != SQLITE_OK) return rc;  // FTS5 has freed it
  }
  *out = f;
  return SQLITE_OK;
}

// The current row's instances: per phrase its weighted frequency, its
// columns and its weighted frequency within the asked columns; per column
// the end of its last instance (a column holds at least that many tokens).
int gather(const Fts5ExtensionApi* api, Fts5Context* fts, QueryFigures& f, int n_weights, sqlite3_value** weights) {
  std::fill(f.freq.begin(), f.freq.end(), 0.0);
  std::fill(f.columns.begin(), f.columns.end(), 0u);
  std::fill(f.within_freq.begin(), f.within_freq.end(), 0.0);
  std::fill(f.column_end.begin(), f.column_end.end(), 0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    double w = n_weights > column ? sqlite3_value_double(weights[column]) : 1.0;
    f.freq[static_cast<std::size_t>(phrase)] += w;
    if (column < 32) f.columns[static_cast<std::size_t>(phrase)] |= 1u << column;
    if (column < 32 && (f.within >> column & 1)) f.within_freq[static_cast<std::size_t>(phrase)] += w;
    if (column >= 0 && column < f.columns_in_table)
      f.column_end[static_cast<std::size_t>(column)] = std::max(f.column_end[static_cast<std::size_t>(column)], offset + 1);
  }
  return rc;
}

// Every phrase's part (and part within) for a row of `tokens` tokens.
void score_parts(QueryFigures& f, double tokens) {
  for (std::size_t i = 0; i < f.idf.size(); ++i) {
    f.parts[i] = part_of(f.idf[i], f.freq[i], tokens, f.avgdl);
    f.within_parts[i] = f.within ? part_of(f.within_idf[i], f.within_freq[i], tokens, f.avgdl) : 0.0;
  }
}

int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, double* tokens) {
  int n = 0;
  int rc = api->xColumnSize(fts, -1, &n);
  *tokens = static_cast<double>(n);
  return rc;
}

void parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, std::uint32_t within, int n_weights,
           sqlite3_value** weights) {
  QueryFigures* f = nullptr;
  int rc = figures_of(api, fts, within, nullptr, &f);
  if (rc == SQLITE_OK) rc = gather(api, fts, *f, n_weights, weights);
  double tokens = 0.0;
  if (rc == SQLITE_OK) rc = row_tokens(api, fts, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  score_parts(*f, tokens);
  for (std::size_t i = 0; i < f->idf.size(); ++i) {
    unsigned char* record = f->value.data() + i * kRecord;
    std::memcpy(record, &f->parts[i], sizeof(double));
    std::memcpy(record + sizeof(double), &f->columns[i], sizeof(std::uint32_t));
    std::memcpy(record + sizeof(double) + sizeof(std::uint32_t), &f->within_parts[i], sizeof(double));
  }
  sqlite3_result_blob(ctx, f->value.data(), static_cast<int>(f->value.size()), SQLITE_TRANSIENT);
}

void bm25_parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_weights,
                sqlite3_value** weights) {
  parts(api, fts, ctx, 0, n_weights, weights);
}

void bm25_parts_within(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args,
                       sqlite3_value** args) {
  if (n_args < 1 || sqlite3_value_type(args[0]) != SQLITE_INTEGER || sqlite3_value_int64(args[0]) <= 0 ||
      sqlite3_value_int64(args[0]) > 0xFFFFFFFF) {
    sqlite3_result_error(ctx, "bm25_parts_within: columns must be a positive bit mask", -1);
    return;
  }
  parts(api, fts, ctx, static_cast<std::uint32_t>(sqlite3_value_int64(args[0])), n_args - 1, args + 1);
}

void bm25_kept(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args, sqlite3_value** args);

// The row's phrases, each counted once whatever its instances.
void bm25_count(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args,
                sqlite3_value** args) {
  auto* counts =
      n_args >= 1 ? static_cast<PhraseCounts*>(sqlite3_value_pointer(args[0], PhraseCounts::kPointerType)) : nullptr;
  if (!counts) {
    sqlite3_result_error(ctx, "bm25_count: the counts must be bound as its second argument", -1);
    return;
  }
  const auto phrases = static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0));
  if (counts->hits.size() < phrases) {
    counts->hits.resize(phrases);
    counts->within_hits.resize(phrases);
  }
  // Per phrase: bit 0 it stands in the row, bit 1 within the asked columns.
  auto& seen = counts->row;
  seen.assign(phrases, 0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK || phrase < 0 || static_cast<std::size_t>(phrase) >= phrases) continue;
    seen[static_cast<std::size_t>(phrase)] |= 1;
    if (column >= 0 && column < 32 && (counts->within >> column & 1)) seen[static_cast<std::size_t>(phrase)] |= 2;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (std::size_t i = 0; i < phrases; ++i) {
    counts->hits[i] += seen[i] & 1;
    counts->within_hits[i] += seen[i] >> 1 & 1;
  }
  sqlite3_result_int(ctx, 0);
}

}  // namespace

sql::Expected<void> register_bm25_parts(sql::Connection& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db.handle());
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return std::unexpected(db.error(rc));
  if (!api || api->iVersion < 2) return std::unexpected(db.error(SQLITE_ERROR));
  if (int rc = api->xCreateFunction(api, "bm25_parts", nullptr, bm25_parts, nullptr); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  if (int rc = api->xCreateFunction(api, "bm25_parts_within", nullptr, bm25_parts_within, nullptr); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  if (int rc = api->xCreateFunction(api, "bm25_kept", nullptr, bm25_kept, nullptr); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  if (int rc = api->xCreateFunction(api, "bm25_count", nullptr, bm25_count, nullptr); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  return {};
}

std::size_t phrase_count(std::string_view value) { return value.size() / kRecord; }

PhrasePart phrase_part(std::string_view value, std::size_t phrase) {
  PhrasePart p;
  std::memcpy(&p.part, value.data() + phrase * kRecord, sizeof p.part);
  std::memcpy(&p.columns, value.data() + phrase * kRecord + sizeof p.part, sizeof p.columns);
  std::memcpy(&p.within, value.data() + phrase * kRecord + sizeof p.part + sizeof p.columns, sizeof p.within);
  return p;
}

}  // namespace knowledge_core::indexing

namespace knowledge_core::indexing {

namespace {

// A double's place in the IEEE total order (std::strong_order's) as a signed
// integer, so that ordering rows compares integers.
std::int64_t order_key(double score) {
  auto bits = std::bit_cast<std::int64_t>(score);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

KeptRows::KeptRows(std::vector<PhraseList> lists, std::size_t phrases, std::size_t cap)
    : phrases_(phrases), cap_(std::max<std::size_t>(cap, 1)) {
  for (auto& spec : lists) lists_.push_back(State{spec, false, 0, {}});
}

// bm25_kept's work on one row.
struct KeptRowsScan {
  // (score, rowid) order: lower scores first, ties by rowid.
  static bool before(std::int64_t key, std::int64_t rowid, const KeptRows::Entry& other) {
    return key != other.key ? key < other.key : rowid < other.rowid;
  }
  static bool before(const KeptRows::Entry& a, const KeptRows::Entry& b) { return before(a.key, a.rowid, b); }

  // The best `cap` of `entries`, in no order.
  static void keep_best(std::vector<KeptRows::Entry>& entries, std::size_t cap) {
    if (entries.size() <= cap) return;
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(cap), entries.end(),
                     [](const KeptRows::Entry& a, const KeptRows::Entry& b) { return before(a, b); });
    entries.resize(cap);
  }

  static double score(const KeptRows::State& l, const QueryFigures& f) {
    double sum = 0.0;
    if (l.spec.within) {
      for (double p : f.within_parts) sum += p;
    } else {
      for (std::size_t i = l.spec.first; i < l.spec.last; ++i) sum += f.parts[i];
    }
    return -sum;
  }

  static bool belongs(const KeptRows::State& l, const QueryFigures& f) {
    for (std::size_t i = l.spec.first; i < l.spec.last; ++i)
      if (f.columns[i] & l.spec.columns) return true;
    return false;
  }

  // The heap's worst entry (its top) replaced by `e`, which is better, and
  // sifted down to its place.
  static void replace_worst(std::vector<KeptRows::Entry>& heap, const KeptRows::Entry& e) {
    const std::size_t n = heap.size();
    std::size_t at = 0;
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap[child], heap[child + 1]))
        ++child;  // the worse child
      if (!before(e, heap[child])) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = e;
  }

  // Which lists can only ever hold few enough rows to stay unscored, once
  // the figures tell how many rows hold each phrase.
  static void start(KeptRows& kept, const QueryFigures& f) {
    kept.started_ = true;
    if (f.idf.size() != kept.phrases_) {
      kept.phrases_differ_ = true;
      return;
    }
    for (auto& l : kept.lists_) {
      const auto& hits = l.spec.within ? f.within_hits : f.hits;
      sqlite3_int64 most = 0;
      for (std::size_t i = l.spec.first; i < l.spec.last && i < hits.size(); ++i) most += hits[i];
      l.unscored = !l.spec.scored && most <= static_cast<sqlite3_int64>(kept.cap_);
    }
  }

  static void row(KeptRows& kept, const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_weights,
                  sqlite3_value** weights) {
    QueryFigures* f = nullptr;
    int rc = figures_of(api, fts, kept.within_columns(), kept.given_ ? &*kept.given_ : nullptr, &f);
    if (rc == SQLITE_OK && !kept.started_) start(kept, *f);
    if (rc == SQLITE_OK && kept.phrases_differ_) {
      sqlite3_result_int(ctx, 0);
      return;
    }
    if (rc == SQLITE_OK) rc = gather(api, fts, *f, n_weights, weights);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    const std::int64_t rowid = api->xRowid(fts);
    // The lists the row belongs to, and whether one of them could take it:
    // one not yet full, or one whose worst row it beats even when scored
    // with the fewest tokens its instances allow (its best possible score).
    auto& member = kept.member_;
    member.assign(kept.lists_.size(), 0);
    bool any = false, full_score = false, bounded = false;
    for (std::size_t i = 0; i < kept.lists_.size(); ++i) {
      const auto& l = kept.lists_[i];
      if (!belongs(l, *f)) continue;
      member[i] = 1;
      any = true;
      if (l.unscored || full_score) continue;
      if (l.entries.size() < kept.cap_) {
        full_score = true;
        continue;
      }
      if (!bounded) {
        double least = 0.0;
        for (int end : f->column_end) least += end;
        score_parts(*f, least);
        bounded = true;
      }
      const auto& worst = l.entries.front();
      full_score = before(order_key(score(l, *f)), rowid, worst);
    }
    if (!any) {
      sqlite3_result_int(ctx, 0);
      return;
    }
    if (full_score) {
      double tokens = 0.0;
      if (int rc = row_tokens(api, fts, &tokens); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      score_parts(*f, tokens);
    }
    auto worse = [](const KeptRows::Entry& a, const KeptRows::Entry& b) { return before(a, b); };
    const std::size_t seen = kept.seen_++;
    bool keep = false;
    for (std::size_t i = 0; i < kept.lists_.size(); ++i) {
      if (!member[i]) continue;
      auto& l = kept.lists_[i];
      ++l.count;
      if (l.unscored) {
        l.entries.push_back(KeptRows::Entry{0.0, 0, rowid, seen});
        keep = true;
        continue;
      }
      if (!full_score) continue;
      const double s = score(l, *f);
      const std::int64_t key = order_key(s);
      if (l.entries.size() < kept.cap_) {
        // A heap only once full: below the cap every row stays anyway.
        l.entries.push_back(KeptRows::Entry{s, key, rowid, seen});
        if (l.entries.size() == kept.cap_) std::make_heap(l.entries.begin(), l.entries.end(), worse);
        keep = true;
      } else if (before(key, rowid, l.entries.front())) {
        replace_worst(l.entries, KeptRows::Entry{s, key, rowid, seen});
        keep = true;
      }
    }
    sqlite3_result_int(ctx, keep ? 1 : 0);
  }
};

std::uint32_t KeptRows::within_columns() const {
  for (const auto& l : lists_)
    if (l.spec.within) return l.spec.columns;
  return 0;
}

void PhraseCounts::add(const PhraseCounts& more) {
  if (hits.size() < more.hits.size()) hits.resize(more.hits.size());
  if (within_hits.size() < more.within_hits.size()) within_hits.resize(more.within_hits.size());
  for (std::size_t i = 0; i < more.hits.size(); ++i) hits[i] += more.hits[i];
  for (std::size_t i = 0; i < more.within_hits.size(); ++i) within_hits[i] += more.within_hits[i];
}

void KeptRows::absorb(KeptRows&& later) {
  phrases_differ_ = phrases_differ_ || later.phrases_differ_;
  if (!later.started_) return;  // it was offered no row
  if (!started_)
    for (std::size_t i = 0; i < lists_.size() && i < later.lists_.size(); ++i) lists_[i].unscored = later.lists_[i].unscored;
  started_ = true;
  for (std::size_t i = 0; i < lists_.size() && i < later.lists_.size(); ++i) {
    auto& l = lists_[i];
    auto& more = later.lists_[i];
    l.count += more.count;
    for (auto& e : more.entries) {
      e.seen += seen_;
      l.entries.push_back(e);
    }
    more.entries = {};
    // Either scan kept its best rows; the best of both are the best of all,
    // cut to the cap once the lists are taken (or here, should they grow
    // much past it). Unscored rows all stay: no more than the cap can
    // belong to the list.
    if (!l.unscored && l.entries.size() > 2 * cap_) KeptRowsScan::keep_best(l.entries, cap_);
  }
  seen_ += later.seen_;
}

std::vector<KeptRows::List> KeptRows::take_lists() {
  std::vector<List> out;
  for (auto& l : lists_) {
    auto& entries = l.entries;
    List list;
    list.scored = l.spec.scored || l.count > cap_;
    auto by_seen = [](const Entry& a, const Entry& b) { return a.seen < b.seen; };
    if (list.scored) {
      if (!l.unscored) KeptRowsScan::keep_best(entries, cap_);  // lists absorbed from other scans may hold more
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return KeptRowsScan::before(a, b); });
    } else if (!std::is_sorted(entries.begin(), entries.end(), by_seen)) {  // a heap that filled just so
      std::sort(entries.begin(), entries.end(), by_seen);
    }
    list.rows.reserve(entries.size());
    for (const auto& e : entries) list.rows.push_back(Row{e.rowid, list.scored ? e.score : 0.0, e.seen});
    entries = {};
    out.push_back(std::move(list));
  }
  return out;
}

namespace {

void bm25_kept(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args, sqlite3_value** args) {
  auto* kept = n_args >= 1 ? static_cast<KeptRows*>(sqlite3_value_pointer(args[0], KeptRows::kPointerType)) : nullptr;
  if (!kept) {
    sqlite3_result_error(ctx, "bm25_kept: the rows to keep must be bound as its second argument", -1);
    return;
  }
  KeptRowsScan::row(*kept, api, fts, ctx, n_args - 1, args + 1);
}

}  // namespace

}  // namespace knowledge_core::indexing
