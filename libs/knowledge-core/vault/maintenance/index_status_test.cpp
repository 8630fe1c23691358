#include <gtest/gtest.h>

#include <thread>

#include "indexing/index_store.h"
#include "testing/temp.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

TEST(IndexStatus, NeverReconciled) {
  testing::TempVault tv;
  auto s = tv.vault().index_status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->vault_id, tv.vault().id());
  EXPECT_EQ(s->keyword_state, "empty");
  EXPECT_EQ(s->semantic_state, "unavailable");
  EXPECT_FALSE(s->model_generation);
  EXPECT_FALSE(s->last_reconciled_at);
  EXPECT_FALSE(s->last_reconcile_complete);
  EXPECT_FALSE(s->last_embedded_at);
  EXPECT_EQ(json::dump(s->to_json()),
            R"({"vaultId":")" + tv.vault().id() +
                R"(","analyzerGeneration":1,"chunkerGeneration":1,"modelGeneration":null,"keywordState":"empty",)"
                R"("semanticState":"unavailable","embeddedChunks":0,"totalChunks":0,"indexedDocuments":0,)"
                R"("pendingDocuments":0,"skipped":[],"lastReconciledAt":null,"lastReconcileComplete":false,)"
                R"("lastEmbeddedAt":null})");
  EXPECT_EQ(json::dump(s->to_value()).rfind(R"({"analyzerGeneration":1,"chunkerGeneration":1,"embeddedChunks":0,)", 0),
            0u);
}

TEST(IndexStatus, KeywordStates) {
  testing::TempVault tv;
  {
    auto store = tv.vault().index_store();
    ASSERT_TRUE(store->set_reconciled(indexing::Reconciled{1000.0, {}, true}));
  }
  EXPECT_EQ(tv.vault().index_status()->keyword_state, "ready");

  {
    auto store = tv.vault().index_store();
    ASSERT_TRUE(store->set_reconciled(indexing::Reconciled{1000.0, {{"deep", "TOO_DEEP"}}, false}));
  }
  EXPECT_EQ(tv.vault().index_status()->keyword_state, "partial");

  // A note skipped as too large still needs indexing in the state database,
  // but is not counted as pending.
  {
    auto db = tv.vault().database();
    ASSERT_TRUE(db->exec("INSERT INTO documents VALUES ('big.md','d','r','h',0,1), ('new.md','d2','r','h',0,1)"));
    auto store = tv.vault().index_store();
    ASSERT_TRUE(store->set_reconciled(indexing::Reconciled{1000.0, {{"big.md", "TOO_LARGE"}}, true}));
  }
  auto s = tv.vault().index_status();
  EXPECT_EQ(s->pending_documents, 1u);
  EXPECT_EQ(s->keyword_state, "partial");
  EXPECT_EQ(s->skipped, (std::vector<SkippedFile>{{"big.md", "TOO_LARGE"}}));

  testing::Child reconciling([&](testing::Child& self) {
    auto held = tv.vault().reconcile_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  reconciling.wait_ready();
  EXPECT_EQ(tv.vault().index_status()->keyword_state, "reconciling");
}

TEST(IndexStatus, SemanticStates) {
  testing::TempVault tv;
  {
    auto store = tv.vault().index_store();
    auto note = indexing::prepare("a.md", "# A\n\ntext\n", "hash");
    auto tx = store->stage("a.md", &note);
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(store->adopt_model("model"));
  }
  auto pending = tv.vault().index_status();
  EXPECT_EQ(pending->semantic_state, "pending");
  EXPECT_EQ(pending->model_generation, "model");
  EXPECT_FALSE(pending->last_embedded_at);
  {
    auto store = tv.vault().index_store();
    auto todo = store->chunks_without_vector(10);
    std::vector<std::pair<std::int64_t, std::vector<float>>> v;
    for (const auto& c : *todo) v.emplace_back(c.chunk, std::vector<float>{1.0f});
    ASSERT_TRUE(store->store_vectors("model", v));
  }
  auto ready = tv.vault().index_status();
  EXPECT_EQ(ready->semantic_state, "ready");
  EXPECT_TRUE(ready->last_embedded_at);
  EXPECT_EQ(ready->embedded_chunks, ready->total_chunks);
}

TEST(MaintenanceRecords, JsonForms) {
  EXPECT_EQ(json::dump(EmbedReport{3, 1, false}.to_json()), R"({"embedded":3,"remaining":1,"complete":false})");
  EXPECT_EQ(json::dump(ReconcileProgress{"scanning", 2, 9}.to_json()), R"({"phase":"scanning","checked":2,"total":9})");
  ReconcileReport r;
  r.scanned = 1;
  EXPECT_EQ(json::dump(r.to_json()).rfind(R"({"scanned":1,"indexed":0,"unchanged":0,"removed":0,"complete":true,"verified":0,"full":false,"status":{)", 0), 0u);
}

}  // namespace
}  // namespace knowledge_core
