// The vault search service: modes, fallbacks, limits, scope, source checks.
#include "vault/search/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "indexing/index_store.h"
#include "testing/hash_embedder.h"
#include "testing/temp.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;

struct SearchVault {
  testing::TempVault tv;
  testing::HashEmbedder embedder;
  VectorCache cache;

  SearchVault() {
    tv.write("회의/주간 회의록.md", "# 주간 회의록\n\n검색 색인 속도를 개선하기로 했다.\n");
    tv.write("회의/월간 회의.md", "# 월간 회의\n\n이번 달에는 배포 일정을 정리했다.\n");
    tv.write("기술/검색 엔진.md", "# 검색 엔진\n\n형태소 분석과 트라이그램 색인을 함께 쓴다.\n");
    tv.write("기술/database.md", "# Database notes\n\nSQLite FTS5 keeps the keyword index.\n");
    tv.write("일기.md", "# 일기\n\n오늘은 산책을 했다. 날씨가 맑았다.\n");
    for (int i = 0; i < 8; ++i)
      tv.write("extra/e" + std::to_string(i) + ".md", "# 검색 메모 " + std::to_string(i) + "\n\n검색 이야기\n");
    auto r = tv.vault().reconcile(false);
    EXPECT_TRUE(r) << r.error();
  }

  void embed() {
    auto r = tv.vault().embed_pending(embedder.generation(),
                                      [&](const std::vector<std::string>& t) { return embedder.embed(t, false); },
                                      nullptr);
    ASSERT_TRUE(r && r->complete);
  }

  Result<SearchResponse> search(SearchRequest r, bool with_meaning = true) {
    MeaningSource source;
    if (with_meaning) source = MeaningSource{&embedder, &cache};
    return tv.vault().search_with(r, source);
  }
};

std::vector<std::string> paths(const SearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.relative_path);
  return out;
}

// Overwrites the first page of each named table with random bytes, as a
// disk or a crash might; the index is closed at the time.
void damage(const Vault& v, std::initializer_list<const char*> tables) {
  sfs::path file = v.index_dir() / "search.sqlite";
  std::vector<std::int64_t> pages;
  {
    auto db = sql::Connection::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    for (const char* t : tables) {
      auto st = db->prepare("SELECT rootpage FROM sqlite_master WHERE name=?1");
      ASSERT_TRUE(st->bind_all(t));
      ASSERT_TRUE(st->step().value()) << t;
      pages.push_back(st->integer(0));
    }
  }
  std::mt19937 random(7);
  std::string junk(4096, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  for (auto page : pages) {
    f.seekp((page - 1) * 4096);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

TEST(Search, ADamagedIndexIsSetAsideAndBuiltAgain) {
  const char* roads[] = {"rebuild", "sync", "search"};
  for (const char* road : roads) {
    SCOPED_TRACE(road);
    SearchVault sv;
    const Vault& v = sv.tv.vault();
    auto before = sv.search({.query = "검색", .limit = 20});
    ASSERT_TRUE(before) << before.error();
    damage(v, {"notes", "chunks"});

    if (std::string_view(road) == "rebuild") {
      auto r = v.reconcile(true);
      ASSERT_TRUE(r) << r.error();
    } else if (std::string_view(road) == "sync") {
      v.forget_checks();  // a later process: nothing trusted, every table read
      auto r = v.reconcile(false);
      ASSERT_TRUE(r) << r.error();
    }
    auto after = sv.search({.query = "검색", .limit = 20});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(paths(*after), paths(*before));
    EXPECT_EQ(v.index_status()->indexed_documents, 13u);
    if (std::string_view(road) != "rebuild") {
      EXPECT_TRUE(sfs::exists(v.index_dir() / "search.sqlite.damaged")) << "kept aside, not deleted";
    }
  }
}

TEST(Search, KeywordHitsWithEvidenceAndState) {
  SearchVault sv;
  auto r = sv.search({.query = "회의록"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].relative_path, "회의/주간 회의록.md");
  EXPECT_EQ(r->hits[0].source_state, "verified");
  EXPECT_EQ(r->hits[0].vault_id, sv.tv.vault().id());
  ASSERT_TRUE(r->hits[0].size);
  EXPECT_EQ(r->hits[0].size->lines, 3u);
  EXPECT_EQ(r->effective_mode, SearchMode::keyword);
  EXPECT_EQ(r->index_state, "ready");
  EXPECT_EQ(r->semantic_state, "unavailable");
  EXPECT_FALSE(r->semantic_fallback);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->freshness.requested, "fast");
  EXPECT_TRUE(r->freshness.checked_at);
}

TEST(Search, Limits) {
  SearchVault sv;
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t most;
  } cases[] = {{std::nullopt, 5}, {0, 1}, {2, 2}, {500, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.value_or(999));
    auto r = sv.search({.query = "검색", .limit = c.limit});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->hits.size(), std::min<std::size_t>(c.most, 10));  // ten notes hold the word
  }
}

TEST(Search, Scope) {
  SearchVault sv;
  auto a = sv.search({.query = "검색", .scope = "기술/", .limit = 50});
  auto b = sv.search({.query = "검색", .scope = "기술", .limit = 50});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(paths(*a), paths(*b));
  for (const auto& p : paths(*a)) EXPECT_EQ(p.rfind("기술/", 0), 0u) << p;
  auto root = sv.search({.query = "검색", .scope = "", .limit = 50});
  EXPECT_GT(root->hits.size(), a->hits.size());
  EXPECT_EQ(sv.search({.query = "검색", .scope = "일기.md"}).error(),
            vault::error("INVALID_PATH", "검색 범위에는 폴더를 지정하세요."));
  EXPECT_EQ(sv.search({.query = "검색", .scope = "../x"}).error().code, "INVALID_PATH");
}

TEST(Search, SourceCheckMarksStaleAndDropsVanished) {
  SearchVault sv;
  sv.tv.write("기술/검색 엔진.md", "# 검색 엔진\n\n바뀐 본문 검색\n");
  sfs::remove(sv.tv.root() / "회의/주간 회의록.md");
  auto r = sv.search({.query = "검색", .limit = 50});
  ASSERT_TRUE(r);
  for (const auto& h : r->hits) {
    EXPECT_NE(h.relative_path, "회의/주간 회의록.md");
    if (h.relative_path == "기술/검색 엔진.md") {
      EXPECT_EQ(h.source_state, "stale");
    }
  }
}

TEST(Search, HybridFallsBackWithAReason) {
  SearchVault sv;
  // No embedder given.
  auto none = sv.search({.query = "검색", .mode = SearchMode::hybrid}, /*with_meaning=*/false);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->effective_mode, SearchMode::keyword);
  EXPECT_EQ(none->semantic_fallback, SemanticFallback::model_unavailable);
  EXPECT_EQ(none->warnings, std::vector<std::string>{"로컬 임베딩 모델을 사용할 수 없어 키워드로만 찾았습니다."});
  EXPECT_FALSE(none->hits.empty());

  // An embedder, but nothing embedded yet.
  auto pending = sv.search({.query = "검색", .mode = SearchMode::hybrid});
  EXPECT_EQ(pending->semantic_fallback, SemanticFallback::index_pending);
  EXPECT_EQ(sv.search({.query = "검색", .mode = SearchMode::semantic}).error(),
            vault::error("SEMANTIC_UNAVAILABLE",
                         "의미 검색에 필요한 로컬 임베딩이 아직 준비되지 않았습니다. 키워드 검색을 사용하세요."));

  sv.embed();
  testing::HashEmbedder other("other-model@1");
  MeaningSource mismatched{&other, &sv.cache};
  auto mismatch = sv.tv.vault().search_with({.query = "검색", .mode = SearchMode::hybrid}, mismatched);
  EXPECT_EQ(mismatch->semantic_fallback, SemanticFallback::generation_mismatch);

  sv.embedder.fail_next = vault::error("SEMANTIC_UNAVAILABLE", "모델이 응답하지 않습니다.");
  auto failed = sv.search({.query = "검색", .mode = SearchMode::hybrid});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->semantic_fallback, SemanticFallback::inference_failed);
  EXPECT_EQ(failed->warnings, (std::vector<std::string>{"모델이 응답하지 않습니다.",
                                                         "의미 검색 실행에 실패해 키워드로만 찾았습니다."}));
}

TEST(Search, MeaningModesWhenReady) {
  SearchVault sv;
  sv.embed();
  auto hybrid = sv.search({.query = "회의록 검색", .mode = SearchMode::hybrid});
  ASSERT_TRUE(hybrid) << hybrid.error();
  EXPECT_EQ(hybrid->effective_mode, SearchMode::hybrid);
  EXPECT_EQ(hybrid->semantic_state, "ready");
  EXPECT_FALSE(hybrid->semantic_fallback);

  auto semantic = sv.search({.query = "산책 날씨", .limit = 3, .mode = SearchMode::semantic});
  ASSERT_TRUE(semantic) << semantic.error();
  ASSERT_FALSE(semantic->hits.empty());
  EXPECT_EQ(semantic->hits[0].relative_path, "일기.md");
  for (const auto& h : semantic->hits) EXPECT_EQ(h.match_kinds, std::vector<std::string>{"semantic"});

  auto ranked = sv.tv.vault().search_ranked({.query = "검색 색인", .mode = SearchMode::hybrid},
                                            MeaningSource{&sv.embedder, &sv.cache}, false, true);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->second.size(), ranked->first.hits.size());
  for (const auto& [hash, matches] : ranked->second) {
    EXPECT_EQ(hash.size(), 64u);
    std::set<std::int64_t> ordinals;
    for (const auto& m : matches) EXPECT_TRUE(ordinals.insert(m.ordinal).second) << "no ordinal twice";
  }
}

TEST(Search, EmptyPlanAndBadQueries) {
  SearchVault sv;
  auto empty = sv.search({.query = "!!!", .mode = SearchMode::hybrid});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_EQ(empty->effective_mode, SearchMode::hybrid);
  EXPECT_FALSE(empty->semantic_fallback);
  EXPECT_EQ(sv.search({.query = std::string(513, 'a')}).error().code, "INVALID_REQUEST");
}

TEST(Search, SyncWhileAnotherProcessReconciles) {
  SearchVault sv;
  testing::Child holder([&](testing::Child& self) {
    auto held = sv.tv.vault().reconcile_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  holder.wait_ready();
  auto r = sv.search({.query = "검색", .sync = true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->freshness.completed);
  EXPECT_EQ(r->freshness.requested, "sync");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"다른 작업이 색인 중이어서 현재 색인으로 답했습니다."});
  EXPECT_EQ(r->index_state, "reconciling");
}

TEST(Search, SyncIndexesNewNotesFirst) {
  SearchVault sv;
  sv.tv.write("새 노트.md", "# 새 노트\n\n방금 적은 독특한단어\n");
  auto fast = sv.search({.query = "독특한단어"});
  EXPECT_TRUE(fast->hits.empty());
  auto synced = sv.search({.query = "독특한단어", .sync = true});
  ASSERT_EQ(synced->hits.size(), 1u);
  EXPECT_TRUE(synced->freshness.completed);
}

// A search keeps its index connection for the next one. Whatever happens
// to the index file in between, by this handle or by another process (here
// another handle over the same folders), the next search reads the file now
// at the index's path: a note indexed only into the new file is found.
TEST(Search, KeptConnectionsFollowTheIndexFile) {
  enum class Road { rebuild, set_aside, removed };
  struct Case {
    const char* name;
    bool other_handle;
    Road road;
  } cases[] = {
      {"rebuild here", false, Road::rebuild},        {"rebuild elsewhere", true, Road::rebuild},
      {"set aside here", false, Road::set_aside},    {"set aside elsewhere", true, Road::set_aside},
      {"removed elsewhere", true, Road::removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchVault sv;
    const Vault& v = sv.tv.vault();
    auto first = sv.search({.query = "검색"}, false);
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->hits.empty());
    // The kept connection holds no read transaction between searches: a
    // checkpoint that needs every reader gone gets through.
    {
      auto db = sql::Connection::open(v.index_dir() / "search.sqlite");
      ASSERT_TRUE(db);
      auto busy = db->query_integer("PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_TRUE(busy) << busy.error().message;
      EXPECT_EQ(*busy, 0);
    }

    sv.tv.write("새 노트.md", "# 새 노트\n\n무지개떡 이야기\n");
    auto other = Vault::open(sv.tv.root(), sv.tv.state_folder());
    ASSERT_TRUE(other) << other.error();
    const Vault& by = c.other_handle ? *other : v;
    switch (c.road) {
      case Road::rebuild:
        ASSERT_TRUE(by.reconcile(true));
        break;
      case Road::set_aside:
        if (!c.other_handle) by.forget_index_connections();
        ASSERT_TRUE(indexing::IndexStore::set_aside(by.index_dir()));
        ASSERT_TRUE(by.reconcile(false));
        break;
      case Road::removed:
        for (const char* f : {"search.sqlite", "search.sqlite-wal", "search.sqlite-shm"})
          sfs::remove(by.index_dir() / f);
        ASSERT_TRUE(by.reconcile(false));
        break;
    }
    auto after = sv.search({.query = "무지개떡"}, false);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(paths(*after), std::vector<std::string>{"새 노트.md"});
  }
}

// Searches from several threads at once, each on its own connection, give
// the answers one thread alone gives.
TEST(Search, SearchesFromSeveralThreadsAtOnce) {
  SearchVault sv;
  const std::vector<std::string> queries = {"검색", "회의", "형태소 분석", "SQLite", "산책", "배포 일정"};
  std::vector<std::vector<std::string>> expected;
  for (const auto& q : queries) {
    auto r = sv.search({.query = q, .limit = 10}, false);
    ASSERT_TRUE(r) << r.error();
    expected.push_back(paths(*r));
  }
  constexpr int kThreads = 8, kRounds = 15;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::size_t q = static_cast<std::size_t>(t + i) % queries.size();
          auto r = sv.tv.vault().search_with(SearchRequest{.query = queries[q], .limit = 10}, MeaningSource{});
          if (!r)
            failures[t].push_back(r.error().message);
          else if (paths(*r) != expected[q])
            failures[t].push_back("other hits for " + queries[q]);
        }
      });
  }
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
}

TEST(VectorCacheTest, ReloadsOnlyWhenTheIndexChanges) {
  SearchVault sv;
  sv.embed();
  auto store = sv.tv.vault().index_store();
  auto a = sv.cache.current(sv.tv.vault().id(), store->reader(), 384);
  auto b = sv.cache.current(sv.tv.vault().id(), store->reader(), 384);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  sv.tv.write("new.md", "another note");
  ASSERT_TRUE(sv.tv.vault().reconcile(false));
  sv.embed();
  auto c = sv.cache.current(sv.tv.vault().id(), store->reader(), 384);
  EXPECT_NE(c->get(), a->get());
  auto other = sv.cache.current("other-vault", store->reader(), 384);
  EXPECT_NE(other->get(), c->get());
}

}  // namespace
}  // namespace knowledge_core
