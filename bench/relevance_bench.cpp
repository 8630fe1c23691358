// Relevance on the example vault: a judged set of queries (bench/relevance/
// judgements.tsv) run as keyword and as hybrid searches (the hybrid one with
// the deterministic test embedder). Prints each query's first relevant rank,
// then recall@5 and MRR.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/hash_embedder.h"
#include "testing/temp.h"
#include "vault/maintenance/maintenance.h"
#include "vault/search/search.h"
#include "vault/store/vault.h"

using namespace knowledge_core;

int main() {
  const std::filesystem::path source = MINDLOFT_SOURCE_DIR;
  std::ifstream in(source / "bench/relevance/judgements.tsv");
  struct Judged {
    std::string query;
    std::vector<std::string> relevant;
  };
  std::vector<Judged> judged;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    Judged j{line.substr(0, tab), {}};
    std::stringstream rest(line.substr(tab + 1));
    for (std::string p; std::getline(rest, p, '|');) j.relevant.push_back(p);
    judged.push_back(std::move(j));
  }

  testing::TempDir state;
  auto vault = Vault::open(source / "examples/vault", state / "state");
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().text().c_str());
    return 1;
  }
  if (auto r = vault->reconcile(true); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  testing::HashEmbedder embedder;
  (void)vault->embed_pending(embedder.generation(),
                             [&](const std::vector<std::string>& t) { return embedder.embed(t, false); }, nullptr);
  VectorCache cache;

  for (auto mode : {SearchMode::keyword, SearchMode::hybrid}) {
    double recall = 0, mrr = 0;
    std::printf("== %s\n", std::string(to_string(mode)).c_str());
    for (const auto& j : judged) {
      auto r = vault->search_with(SearchRequest{.query = j.query, .limit = 10, .mode = mode},
                                  MeaningSource{&embedder, &cache});
      if (!r) {
        std::printf("  %-20s error %s\n", j.query.c_str(), r.error().text().c_str());
        continue;
      }
      int first = 0, found5 = 0;
      for (std::size_t i = 0; i < r->hits.size(); ++i) {
        bool relevant = std::find(j.relevant.begin(), j.relevant.end(), r->hits[i].relative_path) != j.relevant.end();
        if (relevant && !first) first = static_cast<int>(i) + 1;
        if (relevant && i < 5) ++found5;
      }
      recall += static_cast<double>(found5) / static_cast<double>(j.relevant.size());
      if (first) mrr += 1.0 / first;
      std::printf("  %-24s first relevant at %s\n", j.query.c_str(), first ? std::to_string(first).c_str() : "-");
    }
    double n = static_cast<double>(judged.size());
    std::printf("%s: recall@5 %.3f, MRR %.3f over %zu queries\n\n", std::string(to_string(mode)).c_str(), recall / n,
                mrr / n, judged.size());
  }
  return 0;
}
