// Search latency on the generated 3,000- and 10,000-note vaults, in process,
// beside the raw FTS5 floor: `MATCH ... ORDER BY bm25 LIMIT 50` of the same
// expression on the same tables; whole `mindloft search` processes beside
// ripgrep. Also the meaning side with the deterministic test embedder,
// so the figures measure our code rather than a model: loading the vector
// set, nearest notes on the cached set, and whole hybrid searches.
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

// The raw FTS5 query of the expression the keyword stage asks first: the
// terms' forms joined by OR on the morpheme table, or the identifier on the
// trigram table, best 50 by the built-in bm25.
std::pair<const char*, std::string> floor_query(const char* text) {
  auto plan = retrieval::plan::compile(text);
  std::vector<std::string> forms;
  for (const auto& t : plan.terms)
    if (t.morph) forms.push_back(*t.morph);
  if (forms.empty())
    return {"SELECT rowid FROM fts_exact WHERE fts_exact MATCH ?1 ORDER BY bm25(fts_exact) LIMIT 50",
            retrieval::quote(plan.identifiers.empty() ? std::string(text) : plan.identifiers.front())};
  std::string expr;
  for (const auto& f : forms) expr += (expr.empty() ? "" : " OR ") + f;
  return {"SELECT rowid FROM fts_morph WHERE fts_morph MATCH ?1 ORDER BY bm25(fts_morph) LIMIT 50", expr};
}

// In-process keyword searches beside the raw FTS5 query, with the goals:
// p50 within 2x of the raw query; p95 within 40 ms at 3,000 notes.
void keyword_figures(const Vault& vault, std::size_t count, int runs) {
  auto store = vault.index_store();
  std::printf("\n%zu notes\n%-14s %-22s %9s %9s %11s %11s  %s\n", count, "kind", "query", "p50 ms", "p95 ms",
              "FTS5 p50", "FTS5 p95", "goal");
  for (const auto& q : kQueries) {
    std::vector<double> ours, floor;
    auto [floor_sql, expr] = floor_query(q.text);
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = vault.search_with(SearchRequest{.query = q.text}, MeaningSource{});
      ours.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
      t = Clock::now();
      auto st = store->db().prepare(floor_sql);
      (void)st->bind_all(expr);
      while (st->step().value_or(false)) {
      }
      floor.push_back(ms_since(t));
    }
    auto o = percentiles(ours);
    auto f = percentiles(floor);
    bool p50_ok = o.p50 <= 2 * f.p50;
    bool p95_ok = count > 3000 || o.p95 <= 40;
    std::printf("%-14s %-22s %9.2f %9.2f %11.2f %11.2f  p50 %.1fx of FTS5 (goal 2x) %s%s\n", q.kind, q.text, o.p50,
                o.p95, f.p50, f.p95, o.p50 / std::max(f.p50, 1e-6), p50_ok ? "ok" : "OVER",
                count > 3000 ? "" : (p95_ok ? "; p95 ok (goal 40 ms)" : "; p95 OVER (goal 40 ms)"));
  }
}

// Whole processes: a warm `mindloft search` beside `rg -l -F` of the same
// word over the same folder (ripgrep comes with scripts/setup). Goal: faster.
void process_figures(const std::filesystem::path& root, const std::filesystem::path& state) {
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
  bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
  std::printf("\nwhole process, warm, %s:\n", have_rg ? "beside rg -l -F" : "beside grep -rlF (no rg here)");
  for (const char* word : {"검색", "snapshot", "index_store.cpp", "형태소"}) {
    std::string env = "MINDLOFT_STATE_DIR='" + state.string() + "' ";
    auto ours = time_command(env + "'" + MINDLOFT_BINARY + "' search '" + word + "' --vault '" + root.string() +
                             "' --mode keyword --freshness fast > /dev/null");
    std::string floor_cmd = std::string(have_rg ? "rg -l -F '" : "grep -rlF '") + word + "' '" + root.string() +
                            "' > /dev/null";
    auto floor = time_command(floor_cmd);
    std::printf("  %-16s mindloft search p50 %6.1f ms, p95 %6.1f ms; %s p50 %6.1f ms  %s\n", word, ours.p50, ours.p95,
                have_rg ? "rg" : "grep", floor.p50, ours.p50 < floor.p50 ? "faster (goal)" : "NOT faster");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {3'000, 10'000};
  if (argc > 1) counts = {std::strtoul(argv[1], nullptr, 10)};
  int runs = argc > 2 ? std::atoi(argv[2]) : 40;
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
    keyword_figures(*vault, count, runs);
  }
  process_figures(root, state);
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
