// Search latency on the generated 3,000- and 10,000-note vaults, in process,
// beside the raw FTS5 floor: `MATCH ... ORDER BY bm25 LIMIT 50` of the same
// expression, on the first table asked and on every table scored; whole
// `mindloft search` processes beside ripgrep. Also the meaning side with the
// deterministic test embedder, so the figures measure our code rather than a
// model: loading the vector set, nearest notes on the cached set, and whole
// hybrid searches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "indexing/index_store.h"
#include "platform/sha256.h"
#include "retrieval/plan.h"
#include "retrieval/vector_set.h"
#include "support/index_fill.h"
#include "support/vault_gen.h"
#include "testing/hash_embedder.h"
#include "testing/temp.h"
#include "text/unicode.h"
#include "vault/maintenance/maintenance.h"
#include "vault/search/search.h"
#include "vault/store/vault.h"

using namespace knowledge_core;
using bench::Clock;
using bench::ms_since;
using bench::percentiles;

namespace {

struct Query {
  const char* kind;
  const char* text;
};

constexpr Query kQueries[] = {
    {"one word", "검색"},     {"one word", "snapshot"},       {"multi-word", "검색 색인 성능"},
    {"multi-word", "cache index build"}, {"identifier", "index_store.cpp"}, {"identifier", "src/main.rs:12"},
    {"Korean phrase", "형태소 분석기"},  {"Korean phrase", "문서를 정리했다"},
};

// A raw FTS5 query: the best 50 rows of one expression on one table by the
// built-in bm25.
struct RawQuery {
  const char* sql;
  std::string expr;
};

constexpr const char* kRawMorph = "SELECT rowid FROM fts_morph WHERE fts_morph MATCH ?1 ORDER BY bm25(fts_morph) LIMIT 50";
constexpr const char* kRawExact = "SELECT rowid FROM fts_exact WHERE fts_exact MATCH ?1 ORDER BY bm25(fts_exact) LIMIT 50";

// The floor the goal was first set against: the expression the keyword stage
// asks first, on one table: the terms' forms joined by OR on the morpheme
// table, or the identifier on the trigram table.
RawQuery one_table_floor(const char* text) {
  auto plan = retrieval::plan::compile(text);
  std::vector<std::string> forms;
  for (const auto& t : plan.terms)
    if (t.morph) forms.push_back(*t.morph);
  if (forms.empty())
    return {kRawExact, retrieval::quote(plan.identifiers.empty() ? std::string(text) : plan.identifiers.front())};
  std::string expr;
  for (const auto& f : forms) expr += (expr.empty() ? "" : " OR ") + f;
  return {kRawMorph, expr};
}

// The same raw query on every table the ranking scores: the terms' morpheme
// forms joined by OR on the morpheme table, their trigram forms joined by OR
// on the trigram table, each long identifier on the trigram table.
std::vector<RawQuery> tables_floor(const char* text) {
  auto plan = retrieval::plan::compile(text);
  std::string morph, exact;
  for (const auto& t : plan.terms) {
    if (t.morph) morph += (morph.empty() ? "" : " OR ") + *t.morph;
    if (t.exact) exact += (exact.empty() ? "" : " OR ") + *t.exact;
  }
  std::vector<RawQuery> out;
  if (!morph.empty()) out.push_back({kRawMorph, morph});
  if (!exact.empty()) out.push_back({kRawExact, exact});
  for (const auto& id : plan.identifiers)
    if (text::count_chars(id) > 2) out.push_back({kRawExact, retrieval::quote(id)});
  return out;
}

double run_raw(sql::Connection& db, const RawQuery& q) {
  auto t = Clock::now();
  auto st = db.prepare(q.sql);
  (void)st->bind_all(q.expr);
  while (st->step().value_or(false)) {
  }
  return ms_since(t);
}

// In-process keyword searches beside two raw FTS5 floors, with the goals:
// p50 within 2x of the raw query; p95 within 40 ms at 3,000 notes. Both
// ratios are printed: against the one-table query the goal was first set
// against, and against the same query on each table the ranking scores.
// The searches run on one vault handle, as in the MCP server and the desktop
// host, so from the second on they reuse its index connection, as the raw
// queries run on one warm connection. `only`, when given, is the one query
// run.
void keyword_figures(const Vault& vault, std::size_t count, int runs, const char* only) {
  auto store = vault.index_store();
  std::printf("\n%zu notes (floors: 1 table = one raw query; tables = the raw query on each table scored, summed)\n"
              "%-14s %-22s %8s %8s %9s %9s %9s %9s  %s\n",
              count, "kind", "query", "p50 ms", "p95 ms", "1 tbl p50", "1 tbl p95", "tbls p50", "tbls p95", "goal");
  for (const auto& q : kQueries) {
    if (only && std::string_view(only) != q.text) continue;
    std::vector<double> ours, one, all;
    auto one_floor = one_table_floor(q.text);
    auto all_floor = tables_floor(q.text);
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = vault.search_with(SearchRequest{.query = q.text}, MeaningSource{});
      ours.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
      if (only) continue;
      one.push_back(run_raw(store->db(), one_floor));
      double sum = 0;
      for (const auto& f : all_floor) sum += run_raw(store->db(), f);
      all.push_back(sum);
    }
    auto o = percentiles(ours);
    if (only) {
      std::printf("%-14s %-22s %8.2f %8.2f\n", q.kind, q.text, o.p50, o.p95);
      continue;
    }
    auto f1 = percentiles(one);
    auto fa = percentiles(all);
    auto verdict = [&](double floor) { return o.p50 <= 2 * floor ? "ok" : "OVER"; };
    bool p95_ok = count > 3000 || o.p95 <= 40;
    std::printf("%-14s %-22s %8.2f %8.2f %9.2f %9.2f %9.2f %9.2f  p50 %.1fx of the first table %s, %.1fx of the %zu "
                "table%s scored %s (goal 2x)%s\n",
                q.kind, q.text, o.p50, o.p95, f1.p50, f1.p95, fa.p50, fa.p95, o.p50 / std::max(f1.p50, 1e-6),
                verdict(f1.p50), o.p50 / std::max(fa.p50, 1e-6), all_floor.size(), all_floor.size() == 1 ? "" : "s",
                verdict(fa.p50), count > 3000 ? "" : (p95_ok ? "; p95 ok (goal 40 ms)" : "; p95 OVER (goal 40 ms)"));
  }
}

// Whole processes: a warm `mindloft search` beside `rg -l -F` of the same
// word over the same folder (ripgrep comes with scripts/setup). Goal: faster.
// Beside them the same search in this process twice: on a vault handle opened
// for it, whose index connection starts cold as the program's does (so the
// difference is the process's own start, fresh memory and exit), and on the
// long-lived handle, whose kept connection is warm.
void process_figures(const Vault& vault, const std::filesystem::path& root, const std::filesystem::path& state) {
  auto time_command = [&](const std::string& cmd) {
    std::vector<double> times;
    for (int i = 0; i < 12; ++i) {
      auto t = Clock::now();
      int rc = std::system(cmd.c_str());
      (void)rc;
      if (i >= 2) times.push_back(ms_since(t));  // the first runs warm the caches
    }
    return percentiles(times);
  };
  auto time_search = [&](const char* word, bool fresh_handle) {
    std::vector<double> times;
    for (int i = 0; i < 12; ++i) {
      auto t = Clock::now();
      std::optional<Vault> opened;
      if (fresh_handle) {
        auto v = Vault::open(root, state);
        if (!v) {
          std::fprintf(stderr, "%s\n", v.error().text().c_str());
          break;
        }
        opened.emplace(std::move(*v));
      }
      const Vault& on = fresh_handle ? *opened : vault;
      auto r = on.search_with(SearchRequest{.query = word, .mode = SearchMode::keyword}, MeaningSource{});
      opened.reset();
      if (i >= 2) times.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    }
    return percentiles(times);
  };
  bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
  std::printf("\nwhole process, warm, %s (in process: on a handle opened for the search / on a kept one):\n",
              have_rg ? "beside rg -l -F" : "beside grep -rlF (no rg here)");
  for (const char* word : {"검색", "snapshot", "index_store.cpp", "형태소"}) {
    std::string env = "MINDLOFT_STATE_DIR='" + state.string() + "' ";
    auto ours = time_command(env + "'" + MINDLOFT_BINARY + "' search '" + word + "' --vault '" + root.string() +
                             "' --mode keyword --freshness fast > /dev/null");
    std::string floor_cmd = std::string(have_rg ? "rg -l -F '" : "grep -rlF '") + word + "' '" + root.string() +
                            "' > /dev/null";
    auto floor = time_command(floor_cmd);
    auto cold = time_search(word, true);
    auto warm = time_search(word, false);
    std::printf("  %-16s mindloft search p50 %6.1f ms, p95 %6.1f ms (in process %5.1f / %5.1f ms); %s p50 %6.1f ms  %s\n",
                word, ours.p50, ours.p95, cold.p50, warm.p50, have_rg ? "rg" : "grep", floor.p50,
                ours.p50 < floor.p50 ? "faster (goal)" : "NOT faster");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {3'000, 10'000};
  if (argc > 1) counts = {std::strtoul(argv[1], nullptr, 10)};
  int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  // bench_search COUNT RUNS only QUERY: that query alone, no floors (for a profiler).
  const char* only = argc > 4 && std::string_view(argv[3]) == "only" ? argv[4] : nullptr;
  testing::TempDir dir;
  std::filesystem::path root, state;
  std::optional<Vault> vault;
  for (std::size_t count : counts) {
    root = dir / ("vault-" + std::to_string(count));
    state = dir / ("state-" + std::to_string(count));
    if (auto r = bench::generate_vault(root, count, 5); !r) return 1;
    auto opened = Vault::open(root, state);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().text().c_str());
      return 1;
    }
    vault.emplace(std::move(*opened));
    auto start = Clock::now();
    bench::fill_index(*vault, root);
    std::printf("index of %zu notes built in %.1f s\n", count, ms_since(start) / 1000);
    keyword_figures(*vault, count, runs, only);
  }
  if (only) return 0;
  process_figures(*vault, root, state);
  if (argc > 3 && std::string_view(argv[3]) == "keyword") return 0;

  // Meaning, on the last vault.
  auto store = vault->index_store();
  testing::HashEmbedder embedder;
  auto start = Clock::now();
  auto embedded = vault->embed_pending(embedder.generation(),
                                       [&](const std::vector<std::string>& t) { return embedder.embed(t, false); },
                                       nullptr);
  std::printf("\nembedding pass with the test embedder: %.1f s (%u chunks)\n", ms_since(start) / 1000,
              embedded ? embedded->embedded : 0);
  start = Clock::now();
  auto set = retrieval::VectorSet::load(store->reader(), 384);
  std::printf("vector set load: %.1f ms (%zu vectors)\n", ms_since(start), set ? set->size() : 0);
  if (set) {
    auto qv = testing::HashEmbedder::vector_of("검색 색인 성능");
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto n = set->nearest(qv, 10, nullptr);
      times.push_back(ms_since(t));
    }
    auto p = percentiles(times);
    std::printf("nearest on the cached set: p50 %.2f ms, p95 %.2f ms\n", p.p50, p.p95);
  }
  VectorCache cache;
  for (auto mode : {SearchMode::hybrid, SearchMode::semantic}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = vault->search_with(SearchRequest{.query = "검색 색인 성능", .mode = mode}, MeaningSource{&embedder, &cache});
      times.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    }
    auto p = percentiles(times);
    std::printf("%s search (cached set): p50 %.2f ms, p95 %.2f ms\n", std::string(to_string(mode)).c_str(), p.p50, p.p95);
  }
  return 0;
}
