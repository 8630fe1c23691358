#include <gtest/gtest.h>

#include "commands/desk_fixture.h"
#include "commands/rows.h"
#include "testing/temp.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace fs = std::filesystem;

std::string search_args(const std::string& id, const std::string& query, const char* mode) {
  Json a = {{"vaultId", id}, {"query", query}};
  if (mode) a["mode"] = mode;
  return a.dump();
}

class Search : public ::testing::Test {
 protected:
  virtual int notes() const { return 6; }
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < notes(); ++i)
      files.push_back({"n" + std::to_string(i) + ".md", "# 노트 " + std::to_string(i) + "\n\n형태소 분석 검색 색인\n"});
    id = desk.open(desk.folder("v", files));
    EXPECT_TRUE(desk.call("reconcile_vault", R"({"vaultId":")" + id + R"(","onProgress":1})").ok());
  }
  Desk desk;
  std::string id;
};

class ManyNotes : public Search {
  int notes() const override { return 51; }
};

TEST_F(ManyNotes, KeywordByDefaultAtMostFiftyHits) {
  auto a = desk.call("search_notes", search_args(id, "형태소", nullptr));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["hits"].size(), 50u);
  EXPECT_EQ(a.value["requestedMode"], "keyword");
  auto first = a.value.begin();
  EXPECT_EQ(first.key(), "hits");
}

TEST_F(Search, MeaningModesWithoutTheModel) {
  desk.services().semantic.embedder = std::make_shared<testing::HashSlot>();
  auto hybrid = desk.call("search_notes", search_args(id, "형태소", "hybrid"));
  ASSERT_TRUE(hybrid.ok()) << hybrid.text();
  EXPECT_EQ(hybrid.value["effectiveMode"], "keyword");
  EXPECT_FALSE(hybrid.value["semanticFallback"].is_null());
  EXPECT_EQ(code_of(desk.call("search_notes", search_args(id, "형태소", "semantic"))), "SEMANTIC_UNAVAILABLE");
}

TEST_F(Search, MeaningSearchOverTheSlotOnceVectorsExist) {
  auto slot = std::make_shared<testing::HashSlot>();
  desk.services().semantic.embedder = slot;
  desk.services().settings.embedder_model = testing::small_model("e5-test");
  testing::place_model(desk.state(), desk.services().settings.embedder_model);
  auto embedded = desk.call("embed_vault", R"({"vaultId":")" + id + R"(","onProgress":1})");
  ASSERT_TRUE(embedded.ok()) << embedded.text();
  EXPECT_EQ(embedded.value["complete"], true);
  auto a = desk.call("search_notes", search_args(id, "형태소 분석", "semantic"));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["effectiveMode"], "semantic");
  EXPECT_FALSE(a.value["hits"].empty());
}

TEST(ReconcileProgress, PacedWithinAPhaseButFirstChangeAndLastAlwaysSent) {
  std::vector<Json> sent;
  ReconcileForwarder forward([&](const Json& m) {
    sent.push_back(m);
    return false;  // a failed send changes nothing
  });
  for (std::uint32_t i = 0; i <= 1000; ++i) forward({"scanning", i, 1000});
  forward({"indexing", 0, 3});
  forward({"indexing", 1, 3});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(wire::write(sent[0]), R"({"phase":"scanning","checked":0,"total":1000})");
  EXPECT_EQ(sent[1]["checked"], 1000);
  EXPECT_EQ(sent[2]["phase"], "indexing");
}

TEST_F(Search, ReconcileAndRebuildReportAndSendProgress) {
  testing::Sent sent;
  auto a = desk.call("rebuild_index", R"({"vaultId":")" + id + R"(","onProgress":7})", &sent);
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["full"], true);
  EXPECT_EQ(a.value["indexed"], 6);
  auto messages = sent.all();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["checked"], messages.back()["total"]);
}

TEST(IndexOverview, CountsSkippedMarkdownTheIndexDoesNotHold) {
  Desk desk;
  auto id = desk.open(desk.folder("v", {{"a.md", "# a\n"}, {"big.md", std::string(11 * 1024 * 1024, 'x')}}));
  ASSERT_TRUE(desk.call("reconcile_vault", R"({"vaultId":")" + id + R"(","onProgress":1})").ok());
  auto a = desk.call("index_overview", R"({"vaultId":")" + id + "\"}");
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["status"]["indexedDocuments"], 1);
  EXPECT_EQ(a.value["status"]["skipped"].size(), 1u);
  EXPECT_EQ(a.value["markdownFiles"], 2);
}

// A second process holding the embedding lock of the previous folder.
TEST(ResetFolderIndexes, BusyFolderClearsNeither) {
  Desk desk;
  auto a = desk.open(desk.folder("a", {{"a.md", "# a\n"}}));
  ASSERT_TRUE(desk.call("reconcile_vault", R"({"vaultId":")" + a + R"(","onProgress":1})").ok());
  auto vault_a = desk.services().vaults.authorized(a);
  ASSERT_TRUE(vault_a);
  knowledge_core::testing::Child holder([&](knowledge_core::testing::Child& self) {
    auto lock = vault_a->embed_lock();
    if (!lock || !*lock) return 1;
    self.ready();
    ::pause();
    return 0;
  });
  holder.wait_ready();
  desk.picker->choices.push_back(desk.folder("b", {{"b.md", "# b\n"}}));
  auto busy = desk.call("open_folder", R"({"previousVaultId":")" + a + "\"}");
  EXPECT_EQ(busy.text(),
            R"({"code":"BUSY","message":"폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요.","retryable":true})");
  EXPECT_EQ(desk.call("index_overview", R"({"vaultId":")" + a + "\"}").value["status"]["indexedDocuments"], 1);
  ::kill(holder.pid(), SIGKILL);
}

}  // namespace
}  // namespace mindloft::desktop
