// Search latency on the generated 10,000-note vault, in process, beside the
// raw FTS5 floor: `MATCH ... ORDER BY bm25 LIMIT 50` of the same word on the
// same tables. Also the meaning side with the deterministic test embedder,
// so the figures measure our code rather than a model: loading the vector
// set, nearest notes on the cached set, and whole hybrid searches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  testing::TempDir dir;
  auto root = dir / "vault";
  if (auto r = bench::generate_vault(root, count, 5); !r) return 1;
  auto vault = Vault::open(root, dir / "state");
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().text().c_str());
    return 1;
  }
  auto start = Clock::now();
  bench::fill_index(*vault, root);
  std::printf("index of %zu notes built in %.1f s\n", count, ms_since(start) / 1000);

  struct Query {
    const char* kind;
    const char* text;
  } queries[] = {
      {"one word", "검색"},     {"one word", "snapshot"},       {"multi-word", "검색 색인 성능"},
      {"multi-word", "cache index build"}, {"identifier", "index_store.cpp"}, {"identifier", "src/main.rs:12"},
      {"Korean phrase", "형태소 분석기"},  {"Korean phrase", "문서를 정리했다"},
  };

  auto store = vault->index_store();
  std::printf("\n%-14s %-22s %10s %10s %14s\n", "kind", "query", "p50 ms", "p95 ms", "FTS5 p50 ms");
  for (const auto& q : queries) {
    std::vector<double> ours, floor;
    auto plan = retrieval::plan::compile(q.text);
    std::string word = plan.terms.empty() ? retrieval::quote(plan.identifiers.front())
                                          : plan.terms.front().morph.value_or(retrieval::quote(q.text));
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = vault->search_with(SearchRequest{.query = q.text}, MeaningSource{});
      ours.push_back(ms_since(t));
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
      t = Clock::now();
      auto st = store->db().prepare(
          "SELECT rowid FROM fts_morph WHERE fts_morph MATCH ?1 ORDER BY bm25(fts_morph) LIMIT 50");
      (void)st->bind_all(word);
      while (st->step().value_or(false)) {
      }
      floor.push_back(ms_since(t));
    }
    auto o = percentiles(ours);
    auto f = percentiles(floor);
    std::printf("%-14s %-22s %10.2f %10.2f %14.2f\n", q.kind, q.text, o.p50, o.p95, f.p50);
  }

  // Whole processes: a warm `mindloft search` beside a plain text search of
  // the same word over the same folder.
  {
    std::string vault_arg = root.string();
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
    std::string env = "MINDLOFT_STATE_DIR='" + (dir / "state").string() + "' ";
    auto ours = time_command(env + "'" + MINDLOFT_BINARY + "' search 검색 --vault '" + vault_arg +
                             "' --mode keyword --freshness fast > /dev/null");
    bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
    std::string floor_cmd = have_rg ? "rg -l -F 검색 '" + vault_arg + "' > /dev/null"
                                    : "grep -rlF 검색 '" + vault_arg + "' > /dev/null";
    auto floor = time_command(floor_cmd);
    std::printf("\nwhole process, warm: mindloft search p50 %.1f ms; %s p50 %.1f ms\n", ours.p50,
                have_rg ? "rg -l -F" : "grep -rlF (no rg here)", floor.p50);
  }

  if (argc > 3 && std::string_view(argv[3]) == "keyword") return 0;

  // Meaning.
  testing::HashEmbedder embedder;
  start = Clock::now();
  auto embedded = vault->embed_pending(embedder.generation(),
                                       [&](const std::vector<std::string>& t) { return embedder.embed(t, false); },
                                       nullptr);
  std::printf("\nembedding pass with the test embedder: %.1f s (%u chunks)\n", ms_since(start) / 1000,
              embedded ? embedded->embedded : 0);
  start = Clock::now();
  auto set = retrieval::VectorSet::load(store->db(), 384);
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
