// The embedding pass with a deterministic stand-in model.
#include <gtest/gtest.h>

#include <thread>

#include "indexing/index_store.h"
#include "testing/hash_embedder.h"
#include "testing/temp.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

EmbedFn with(testing::HashEmbedder& e) {
  return [&e](const std::vector<std::string>& texts) { return e.embed(texts, false); };
}

TEST(EmbedPass, EmptyIndexIsComplete) {
  testing::TempVault tv;
  testing::HashEmbedder e;
  auto r = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (EmbedReport{0, 0, true}));
  EXPECT_EQ(e.calls.load(), 0);
}

TEST(EmbedPass, EmbedsEveryChunkOnceAndSharesRepeatedPassages) {
  testing::TempVault tv;
  tv.write("a.md", "# Same\n\nrepeated body\n");
  tv.write("dir/a.md", "# Same\n\nrepeated body\n");  // same title, headings and text: one passage
  for (int i = 0; i < 40; ++i) tv.write("n" + std::to_string(i) + ".md", "# N" + std::to_string(i) + "\n\nbody\n");
  ASSERT_TRUE(tv.vault().reconcile(false));
  testing::HashEmbedder e;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  auto r = tv.vault().embed_pending(e.generation(), with(e), [&](std::uint32_t v, std::uint32_t c) {
    progress.emplace_back(v, c);
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->embedded, 42u);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(e.texts_seen.load(), 41) << "the repeated passage is embedded once";
  EXPECT_EQ(e.calls.load(), 2) << "batches of 32";
  EXPECT_EQ(progress.front(), (std::pair<std::uint32_t, std::uint32_t>{0, 42}));
  auto status = tv.vault().index_status();
  EXPECT_EQ(status->semantic_state, "ready");
  EXPECT_EQ(status->model_generation, e.generation());
}

TEST(EmbedPass, StopsWhenAskedAndResumes) {
  testing::TempVault tv;
  for (int i = 0; i < 5; ++i) tv.write("n" + std::to_string(i) + ".md", "text " + std::to_string(i));
  ASSERT_TRUE(tv.vault().reconcile(false));
  testing::HashEmbedder e;
  auto stopped = tv.vault().embed_pending(e.generation(), with(e), [](auto, auto) { return false; });
  EXPECT_EQ(*stopped, (EmbedReport{0, 5, false}));
  EXPECT_EQ(e.calls.load(), 0);

  e.fail_next = vault::error("EMBEDDING_PAUSED", "잠시 멈춤");
  auto paused = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(*paused, (EmbedReport{0, 5, false}));

  auto resumed = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  EXPECT_EQ(*resumed, (EmbedReport{5, 0, true}));
}

TEST(EmbedPass, RefusesVectorsOffTheUnitLength) {
  testing::TempVault tv;
  tv.write("a.md", "alpha");
  ASSERT_TRUE(tv.vault().reconcile(false));
  testing::HashEmbedder e;
  e.scale = 1.02f;
  auto bad = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  EXPECT_EQ(bad.error(), vault::error("SEMANTIC_UNAVAILABLE",
                                      "임베딩 결과가 모델 규격(차원·단위 길이)에 맞지 않아 저장하지 않았습니다."));
  EXPECT_EQ(tv.vault().index_status()->embedded_chunks, 0u);
  e.scale = 1.005f;
  EXPECT_TRUE(tv.vault().embed_pending(e.generation(), with(e), nullptr));

  EmbedFn wrong_count = [](const std::vector<std::string>&) -> Result<std::vector<embedding::Vector>> {
    return std::vector<embedding::Vector>{};
  };
  tv.write("b.md", "beta");
  ASSERT_TRUE(tv.vault().reconcile(false));
  EXPECT_EQ(tv.vault().embed_pending(e.generation(), wrong_count, nullptr).error(),
            vault::error("SEMANTIC_UNAVAILABLE", "임베딩 결과 개수가 입력과 다릅니다."));
}

TEST(EmbedPass, SecondPassReportsCountsAtOnce) {
  testing::TempVault tv;
  tv.write("a.md", "alpha");
  ASSERT_TRUE(tv.vault().reconcile(false));
  testing::Child holder([&](testing::Child& self) {
    auto held = tv.vault().embed_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  holder.wait_ready();
  testing::HashEmbedder e;
  auto r = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  EXPECT_EQ(*r, (EmbedReport{0, 1, false}));
}

TEST(EmbedPass, ChunksWithoutTheirRowsEndThePass) {
  testing::TempVault tv;
  tv.write("a.md", "alpha");
  ASSERT_TRUE(tv.vault().reconcile(false));
  {
    // A chunk whose full-text row went missing: counted, never listed.
    auto store = tv.vault().index_store();
    ASSERT_TRUE(store->db().exec("DELETE FROM fts_exact"));
  }
  testing::HashEmbedder e;
  auto r = tv.vault().embed_pending(e.generation(), with(e), nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (EmbedReport{0, 1, false}));
}

}  // namespace
}  // namespace knowledge_core
