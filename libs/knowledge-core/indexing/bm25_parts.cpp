#include "indexing/bm25_parts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace knowledge_core::indexing {

namespace {

constexpr std::size_t kRecord = 2 * sizeof(double) + sizeof(std::uint32_t);

// What stays the same for every row of one query: FTS5's own bm25 figures
// (average row length, one inverse document frequency per phrase).
struct QueryFigures {
  double avgdl = 0.0;
  std::vector<double> idf;
  std::uint32_t within = 0;              // the asked columns; 0 for bm25_parts
  std::vector<double> within_idf;        // idf under the column filter
  std::vector<double> freq;              // per row, reused
  std::vector<double> within_freq;       // per row, reused
  std::vector<std::uint32_t> columns;    // per row, reused
  std::vector<unsigned char> value;      // per row, reused
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// Rows where the phrase occurs in one of the asked columns: the rows the
// phrase matches under that column filter.
struct WithinCount {
  std::uint32_t columns = 0;
  sqlite3_int64 hits = 0;
};
int count_row_within(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto* count = static_cast<WithinCount*>(out);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && column < 32 && (count->columns >> column & 1)) {
      ++count->hits;
      break;
    }
  }
  return rc;
}

double idf_of(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

int figures_of(const Fts5ExtensionApi* api, Fts5Context* fts, std::uint32_t within, QueryFigures** out) {
  auto* f = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0));
  if (!f) {
    auto fresh = std::make_unique<QueryFigures>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    fresh->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    // The same expression as FTS5's bm25, so the parts add up to its value
    // bit for bit.
    for (int i = 0; i < phrases; ++i) {
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, count_row);
      if (rc != SQLITE_OK) return rc;
      fresh->idf.push_back(idf_of(rows, hits));
      if (!within) continue;
      WithinCount count{within, 0};
      rc = api->xQueryPhrase(fts, i, &count, count_row_within);
      if (rc != SQLITE_OK) return rc;
      fresh->within_idf.push_back(idf_of(rows, count.hits));
    }
    fresh->within = within;
    fresh->freq.resize(fresh->idf.size());
    fresh->within_freq.resize(fresh->idf.size());
    fresh->columns.resize(fresh->idf.size());
    fresh->value.resize(fresh->idf.size() * kRecord);
    f = fresh.release();
    rc = api->xSetAuxdata(fts, f, [](void* p) { delete static_cast<QueryFigures*>(p); });
    if (rc != SQLITE_OK) return rc;  // FTS5 has freed it
  }
  *out = f;
  return SQLITE_OK;
}

void parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, std::uint32_t within, int n_weights,
           sqlite3_value** weights) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  QueryFigures* f = nullptr;
  int rc = figures_of(api, fts, within, &f);
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  std::fill(f->freq.begin(), f->freq.end(), 0.0);
  std::fill(f->columns.begin(), f->columns.end(), 0u);
  std::fill(f->within_freq.begin(), f->within_freq.end(), 0.0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    double w = n_weights > column ? sqlite3_value_double(weights[column]) : 1.0;
    f->freq[static_cast<std::size_t>(phrase)] += w;
    if (column < 32) f->columns[static_cast<std::size_t>(phrase)] |= 1u << column;
    if (column < 32 && (within >> column & 1)) f->within_freq[static_cast<std::size_t>(phrase)] += w;
  }
  int row_tokens = 0;
  rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(row_tokens);
  for (std::size_t i = 0; i < f->idf.size(); ++i) {
    double part = f->idf[i] * ((f->freq[i] * (k1 + 1.0)) / (f->freq[i] + k1 * (1 - b + b * d / f->avgdl)));
    double in = 0.0;
    if (within)
      in = f->within_idf[i] *
           ((f->within_freq[i] * (k1 + 1.0)) / (f->within_freq[i] + k1 * (1 - b + b * d / f->avgdl)));
    unsigned char* record = f->value.data() + i * kRecord;
    std::memcpy(record, &part, sizeof part);
    std::memcpy(record + sizeof part, &f->columns[i], sizeof(std::uint32_t));
    std::memcpy(record + sizeof part + sizeof(std::uint32_t), &in, sizeof in);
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
