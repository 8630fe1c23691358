// Settling interrupted saves, from rows written the way an interrupted save
// leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

constexpr std::string_view kChanged =
    "중단된 저장 뒤 파일이 변경되었습니다. 이전 내용과 저장 요청은 앱 상태에 보관되어 있습니다.";

void add_pending(sql::Connection& db, std::string_view request, std::string_view path,
                 std::optional<std::string_view> before, std::optional<std::string_view> after) {
  std::optional<sql::Blob> b, a;
  if (before) b = sql::Blob(*before);
  if (after) a = sql::Blob(*after);
  ASSERT_TRUE(db.execute("INSERT INTO journal VALUES (?1,'digest',?2,'doc-' || ?1,'rev-' || ?1,?3,?4,'pending',NULL)",
                         request, path, b, a));
}

std::string status_of(sql::Connection& db, std::string_view request) {
  return db.query_text("SELECT status FROM journal WHERE request=?", request).value();
}

std::vector<sfs::path> backups(const Vault& v) {
  std::vector<sfs::path> out;
  std::error_code ec;
  for (auto& e : sfs::directory_iterator(v.state() / "recovery-backups", ec)) out.push_back(e.path());
  return out;
}

TEST(Recover, DecisionTable) {
  testing::TempVault tv;
  tv.write("landed.md", "after");
  tv.write("not-landed.md", "before");
  tv.write("deleted-kept.md", "before");
  tv.write("too-big.md", std::string(kNoteLimitBytes + 1, 'x'));
  auto db = tv.vault().database();
  ASSERT_TRUE(db);
  struct Case {
    std::string request, path;
    std::optional<std::string_view> before, after;
    std::string status;
  } cases[] = {
      {"1-save-landed", "landed.md", "before", "after", "committed"},
      {"2-save-not-landed", "not-landed.md", "before", "after", "aborted"},
      {"3-create-not-landed", "absent.md", nullopt, "after", "aborted"},
      {"4-delete-landed", "gone.md", "before", nullopt, "committed"},
      {"5-delete-not-landed", "deleted-kept.md", "before", nullopt, "aborted"},
  };
  for (const auto& c : cases) add_pending(*db, c.request, c.path, c.before, c.after);
  ASSERT_TRUE(tv.vault().recover(*db));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(status_of(*db, c.request), c.status);
  }
  EXPECT_EQ(db->query_text("SELECT revision FROM documents WHERE path='landed.md'").value(), "rev-1-save-landed");
  EXPECT_EQ(db->query_integer("SELECT deleted FROM documents WHERE path='gone.md'").value(), 1);
  auto stored = db->query_text("SELECT result FROM journal WHERE request='1-save-landed'").value();
  auto replay = vault::replayed_result(stored, "after");
  ASSERT_TRUE(replay && *replay);
  EXPECT_EQ((*replay)->revision, "rev-1-save-landed");
  EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE before IS NOT NULL OR after IS NOT NULL").value(), 0);
  EXPECT_EQ(backups(tv.vault()).size(), 1u);
  // Notes are never touched by recovery.
  EXPECT_EQ(tv.read("not-landed.md"), "before");
}

TEST(Recover, UnresolvedRowsWaitAndBlockReadsAndWrites) {
  testing::TempVault tv;
  tv.write("a.md", "edited by another program");
  tv.write("b.md", "after");
  tv.write("big.md", std::string(kNoteLimitBytes + 1, 'x'));
  {
    auto db = tv.vault().database();
    add_pending(*db, "1", "a.md", "before", "after");
    add_pending(*db, "2", "b.md", "before", "after");
    auto r = tv.vault().recover(*db);
    EXPECT_EQ(r.error(), vault::error("RECOVERY_REQUIRED", kChanged));
    EXPECT_EQ(status_of(*db, "1"), "pending");
    EXPECT_EQ(status_of(*db, "2"), "committed") << "later rows are still settled";
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE request='1' AND before IS NOT NULL").value(), 1);
  }
  EXPECT_EQ(tv.vault().read("b.md").error(), vault::error("RECOVERY_REQUIRED", kChanged));
  EXPECT_EQ(tv.vault().mutate("x", "c.md", nullopt, "x").error(), vault::error("RECOVERY_REQUIRED", kChanged));

  // One backup for the set {1, 2}, one for {1} once row 2 was settled.
  auto folders = backups(tv.vault());
  ASSERT_EQ(folders.size(), 2u);
  for (const char* f : {"state.sqlite", "manifest.json"}) EXPECT_TRUE(sfs::exists(folders[0] / f)) << f;

  testing::TempVault unreadable;
  unreadable.write("big.md", std::string(kNoteLimitBytes + 1, 'x'));
  auto db = unreadable.vault().database();
  add_pending(*db, "1", "big.md", "before", "after");
  add_pending(*db, "2", "missing.md", nullopt, nullopt);  // neither side: removed by someone else? commit
  EXPECT_EQ(unreadable.vault().recover(*db).error(),
            vault::error("RECOVERY_REQUIRED",
                         "중단된 저장 뒤 파일을 확인할 수 없습니다(TOO_LARGE). 이전 내용과 저장 요청은 앱 상태에 "
                         "보관되어 있습니다."));
}

TEST(Recover, OneBackupPerSetOfPendingRows) {
  testing::TempVault tv;
  tv.write("a.md", "someone else's text");
  auto db = tv.vault().database();
  add_pending(*db, "1", "a.md", "before", "after");
  EXPECT_FALSE(tv.vault().recover(*db));
  EXPECT_FALSE(tv.vault().recover(*db));
  ASSERT_EQ(backups(tv.vault()).size(), 1u);

  add_pending(*db, "2", "b.md", nullopt, "new");
  EXPECT_FALSE(tv.vault().recover(*db));  // row 2 aborts, row 1 still waits
  EXPECT_EQ(backups(tv.vault()).size(), 2u);
  EXPECT_FALSE(tv.vault().recover(*db));
  EXPECT_EQ(backups(tv.vault()).size(), 2u);
}

TEST(Recover, LeftoverPartialIsRebuiltAndManifestDescribesCopies) {
  testing::TempVault tv;
  tv.write("a.md", "someone else's text");
  tv.write("drafts-marker.md", "");
  {
    auto drafts = sql::Connection::open(tv.vault().state() / "drafts.sqlite");
    ASSERT_TRUE(drafts->exec("CREATE TABLE d(x); INSERT INTO d VALUES (1);"));
  }
  auto db = tv.vault().database();
  add_pending(*db, "1", "a.md", "before", "after");
  // Learn the key from a first run, then fake a stopped attempt.
  EXPECT_FALSE(tv.vault().recover(*db));
  auto folder = backups(tv.vault()).at(0);
  sfs::path partial = folder;
  partial += ".partial";
  sfs::rename(folder, partial);
  std::ofstream(partial / "junk") << "left behind";

  EXPECT_FALSE(tv.vault().recover(*db));
  EXPECT_FALSE(sfs::exists(partial));
  EXPECT_FALSE(sfs::exists(folder / "junk"));
  ASSERT_TRUE(sfs::exists(folder / "drafts.sqlite"));

  std::ifstream in(folder / "manifest.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto manifest = json::parse(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(json::dump(*manifest), text) << "keys in byte order";
  EXPECT_EQ((*manifest)["kind"], "before-journal-recovery");
  EXPECT_EQ((*manifest)["schema"], 1);
  EXPECT_EQ((*manifest)["vaultId"], tv.vault().id());
  EXPECT_EQ((*manifest)["journalSnapshotsInline"], true);
  EXPECT_EQ((*manifest)["originalsIncluded"], false);
  auto& objects = (*manifest)["objects"];
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["path"], "state.sqlite");
  EXPECT_EQ(objects[1]["path"], "drafts.sqlite");
  std::ifstream copy(folder / "state.sqlite", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_EQ(objects[0]["bytes"], bytes.size());
  EXPECT_EQ(objects[0]["sha256"], platform::sha256_hex(bytes));

  // The copy holds the pending row with its bytes.
  auto copied = sql::Connection::open(folder / "state.sqlite");
  EXPECT_EQ(copied->query_integer("SELECT count(*) FROM journal WHERE status='pending' AND CAST(after AS TEXT)='after'").value(), 1);
}

TEST(Recover, NothingPendingMakesNoBackupButSweeps) {
  testing::TempVault tv;
  auto db = tv.vault().database();
  ASSERT_TRUE(db->exec(
      "INSERT INTO journal VALUES ('old','d','a.md','doc','rev','b','a','committed',"
      "'{\"vaultId\":\"v\",\"documentId\":\"doc\",\"relativePath\":\"a.md\",\"revision\":\"rev\",\"content\":\"text\"}');"
      "INSERT INTO journal VALUES ('bad','d','b.md','doc','rev','b','a','committed','not json');"));
  ASSERT_TRUE(tv.vault().recover(*db)) << "a malformed stored result must not stop recovery";
  EXPECT_TRUE(backups(tv.vault()).empty());
  EXPECT_EQ(db->query_text("SELECT json_extract(result,'$.content') FROM journal WHERE request='old'").value(), "");
  EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE before IS NOT NULL OR after IS NOT NULL").value(), 0);
  EXPECT_EQ(db->query_text("SELECT result FROM journal WHERE request='bad'").value(), "not json");

  // Reads and writes of the vault go on; only the bad request's own replay says so.
  tv.write("c.md", "x");
  EXPECT_TRUE(tv.vault().read("c.md"));
  auto replay = tv.vault().mutate("bad", "b.md", nullopt, "whatever");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().code, "IDEMPOTENCY_MISMATCH");
  ASSERT_TRUE(db->execute("UPDATE journal SET digest=?1 WHERE request='bad'",
                          vault::request_digest("b.md", nullopt, "whatever")));
  EXPECT_EQ(tv.vault().mutate("bad", "b.md", nullopt, "whatever").error(),
            vault::error("RECOVERY_REQUIRED", "저장 결과를 확인하지 못했습니다."));
}

TEST(Recover, CurrentStates) {
  EXPECT_EQ((Current{Current::Kind::bytes, "x", {}}).state(), "changed");
  EXPECT_EQ((Current{Current::Kind::missing, {}, {}}).state(), "missing");
  EXPECT_EQ((Current{Current::Kind::unreadable, {}, "TOO_LARGE"}).state(), "unreadable:TOO_LARGE");
}

}  // namespace
}  // namespace knowledge_core
