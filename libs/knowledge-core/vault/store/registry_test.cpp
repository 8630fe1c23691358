// Opening vaults, the registry, adoption of older state, stale vaults and
// pruning, and the index folder's locks.
#include "vault/store/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

std::int64_t count_rows(const sfs::path& state) {
  auto db = vault::registry::registry(state);
  return db->query_integer("SELECT count(*) FROM vaults").value();
}

TEST(Open, RegistersAndRefreshes) {
  testing::TempDir dir;
  sfs::create_directories(dir / "notes");
  auto v = Vault::open(dir / "notes", dir / "state");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->root(), dir / "notes");
  EXPECT_EQ(v->state(), dir / "state" / v->id());
  EXPECT_TRUE(sfs::exists(v->state() / "state.sqlite"));
  EXPECT_TRUE(sfs::exists(dir / "state" / "write.lock"));
  EXPECT_EQ(sfs::status(dir / "state").permissions() & sfs::perms::all, sfs::perms::owner_all);
  EXPECT_EQ(sfs::status(v->state()).permissions() & sfs::perms::all, sfs::perms::owner_all);
  EXPECT_FALSE(sfs::exists(v->index_dir())) << "made only when asked for";

  // Opened again within the hour: the row stays as it is (nothing that reads
  // it could tell); later, the last opening moves on.
  auto db = vault::registry::registry(dir / "state");
  auto first = db->query_integer("SELECT last_opened FROM vaults").value();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Vault::open(dir / "notes", dir / "state"));
  EXPECT_EQ(count_rows(dir / "state"), 1);
  EXPECT_EQ(db->query_integer("SELECT last_opened FROM vaults").value(), first);
  std::int64_t two_hours_ago = first - 7'200'000;
  ASSERT_TRUE(db->execute("UPDATE vaults SET last_opened=?1", two_hours_ago));
  ASSERT_TRUE(Vault::open(dir / "notes", dir / "state"));
  EXPECT_EQ(count_rows(dir / "state"), 1);
  EXPECT_GE(db->query_integer("SELECT last_opened FROM vaults").value(), first);
}

TEST(Open, RefusesWhatIsNoFolder) {
  testing::TempDir dir;
  dir.write("file.md", "x");
  sfs::create_directories(dir / "notes");
  sfs::create_symlink(dir / "notes", dir / "link");

  EXPECT_EQ(Vault::open(dir / "file.md", dir / "state").error(), vault::error("INVALID_PATH", "폴더를 선택하세요."));
  EXPECT_EQ(Vault::open(dir / "absent", dir / "state").error().code, "NOT_FOUND");
  auto inside = Vault::open(dir / "notes", dir / "notes" / ".state");
  EXPECT_EQ(inside.error(), vault::error("INVALID_PATH", "앱 상태 폴더를 문서 폴더로 열 수 없습니다."));
  EXPECT_TRUE(sfs::exists(dir / "notes" / ".state")) << "made before the check, as documented";
  EXPECT_EQ(Vault::open(dir / "notes", dir / "notes").error().code, "INVALID_PATH");

  auto linked = Vault::open(dir / "link", dir / "state");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->root(), dir / "notes");
}

TEST(Open, SettlesInterruptedSavesAndToleratesDamage) {
  testing::TempVault tv;
  tv.write("a.md", "after");
  {
    auto db = tv.vault().database();
    ASSERT_TRUE(db->execute("INSERT INTO journal VALUES ('r','d','a.md','doc','rev',?1,?2,'pending',NULL)",
                            sql::Blob(std::string_view("before")), sql::Blob(std::string_view("after"))));
  }
  auto v = Vault::open(tv.root(), tv.state_folder());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->database()->query_text("SELECT status FROM journal").value(), "committed");

  // A save that waits for review and a damaged state both still open.
  tv.write("b.md", "changed by someone");
  ASSERT_TRUE(v->database()->execute(
      "INSERT INTO journal VALUES ('s','d','b.md','doc','rev',?1,?2,'pending',NULL)",
      sql::Blob(std::string_view("before")), sql::Blob(std::string_view("after"))));
  EXPECT_TRUE(Vault::open(tv.root(), tv.state_folder()));
  std::ofstream(v->state() / "state.sqlite", std::ios::trunc) << std::string(4096, 'x');
  EXPECT_TRUE(Vault::open(tv.root(), tv.state_folder()));
}

TEST(Registry, MigratesAnOlderRegistry) {
  testing::TempDir dir;
  sfs::create_directories(dir / "state");
  {
    auto db = sql::Connection::open(dir / "state" / "vaults.sqlite");
    ASSERT_TRUE(db->exec("CREATE TABLE vaults (id TEXT PRIMARY KEY, root TEXT NOT NULL);"
                         "INSERT INTO vaults VALUES ('a','/x'),('b','/y');"));
  }
  auto before = vault::registry::now_ms();
  auto db = vault::registry::registry(dir / "state");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_integer("SELECT count(*) FROM vaults WHERE last_opened >= ?1", before).value(), 2);
}

// An older id of the same root whose state lists `live` notes, `present` of them on disk.
std::string plant_old_state(const testing::TempDir& dir, const sfs::path& root, int live, int present,
                            std::int64_t opened, std::string old_id = std::string(64, 'a')) {
  sfs::create_directories(dir / "state" / old_id);
  sfs::create_directories(dir / "state" / "indexes" / old_id);
  dir.write("state/indexes/" + old_id + "/search.sqlite", "index");
  auto db = sql::Connection::open(dir / "state" / old_id / "state.sqlite");
  EXPECT_TRUE(db->exec("CREATE TABLE documents(path TEXT PRIMARY KEY, id TEXT NOT NULL, revision TEXT NOT NULL, "
                       "hash TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, needs_index INTEGER NOT NULL DEFAULT "
                       "1); CREATE TABLE journal(request TEXT PRIMARY KEY, digest TEXT NOT NULL, path TEXT NOT NULL, "
                       "document_id TEXT NOT NULL, revision TEXT NOT NULL, before BLOB, after BLOB, status TEXT NOT "
                       "NULL, result TEXT); PRAGMA user_version=1;"));
  for (int i = 0; i < live; ++i) {
    std::string p = "n" + std::to_string(i) + ".md";
    EXPECT_TRUE(db->execute("INSERT INTO documents VALUES (?1, ?2, 'rev', 'h', 0, 0)", p, "doc-" + p));
    if (i < present) std::ofstream(root / p) << "note " << i;
  }
  auto reg = vault::registry::registry(dir / "state");
  EXPECT_TRUE(reg->execute("INSERT INTO vaults VALUES (?1, ?2, ?3)", old_id, root.native(), opened));
  return old_id;
}

TEST(Registry, AdoptsOlderStateThatStillDescribesTheFolder) {
  struct Case {
    int live, present;
    bool adopted;
  } cases[] = {{4, 2, true}, {4, 1, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.present) + " of " + std::to_string(c.live));
    testing::TempDir dir;
    sfs::create_directories(dir / "notes");
    std::string old_id = plant_old_state(dir, dir / "notes", c.live, c.present, 1000);
    auto v = Vault::open(dir / "notes", dir / "state");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(sfs::exists(dir / "state" / old_id), !c.adopted);
    EXPECT_EQ(sfs::exists(dir / "state" / "indexes" / v->id() / "search.sqlite"), c.adopted);
    EXPECT_EQ(count_rows(dir / "state"), c.adopted ? 1 : 2);
    if (c.adopted) {
      auto note = v->read("n0.md");
      ASSERT_TRUE(note) << note.error();
      EXPECT_EQ(note->document_id, "doc-n0.md") << "notes keep their document ids";
    }
  }
}

TEST(Registry, AdoptsTheMostRecentOlderIdThatHolds) {
  testing::TempDir dir;
  sfs::create_directories(dir / "notes");
  std::string older = plant_old_state(dir, dir / "notes", 2, 2, 1000, std::string(64, 'b'));
  std::string newer = plant_old_state(dir, dir / "notes", 2, 2, 2000, std::string(64, 'c'));
  ASSERT_TRUE(Vault::open(dir / "notes", dir / "state"));
  EXPECT_FALSE(sfs::exists(dir / "state" / newer));
  EXPECT_TRUE(sfs::exists(dir / "state" / older));
  EXPECT_EQ(count_rows(dir / "state"), 2);
}

TEST(Registry, NeverDeletesAStateFolderThatHoldsUserData) {
  testing::TempDir dir;
  sfs::create_directories(dir / "notes");
  std::string old_id = plant_old_state(dir, dir / "notes", 2, 2, 1000);
  // The new id's folder has drafts but no state database (as after a reset).
  auto identity = vault::registry::identity(dir / "notes");
  std::string id = vault::digest(*identity);
  dir.write("state/" + id + "/drafts.sqlite", "drafts");
  auto v = Vault::open(dir / "notes", dir / "state");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(dir.read("state/" + id + "/drafts.sqlite"), "drafts");
  EXPECT_TRUE(sfs::exists(dir / "state" / old_id / "state.sqlite"));
}

TEST(Registry, StaleVaultsAreListedAndRemoved) {
  testing::TempDir dir;
  sfs::create_directories(dir / "gone");
  sfs::create_directories(dir / "kept");
  auto gone = Vault::open(dir / "gone", dir / "state");
  auto kept = Vault::open(dir / "kept", dir / "state");
  ASSERT_TRUE(gone && kept);
  ASSERT_TRUE(gone->reconcile_lock());  // makes the index folder with its lock files
  dir.write("state/indexes/" + gone->id() + "/search.sqlite", std::string(100, 'i'));
  sfs::remove_all(dir / "gone");

  auto stale = vault::registry::stale_vaults(dir / "state");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->size(), 1u);
  const auto& s = stale->front();
  EXPECT_EQ(s.vault_id, gone->id());
  EXPECT_EQ(s.reason, "missing");
  EXPECT_GE(s.index_bytes, 100u);
  EXPECT_GT(s.state_bytes, 0u);
  EXPECT_EQ(json::dump(s.to_json()).rfind(R"({"vaultId":")", 0), 0u);

  EXPECT_EQ(vault::registry::remove_stale_vaults(dir / "state", {kept->id()}).error(),
            vault::error("INVALID_REQUEST", "쓰고 있는 폴더의 기록은 지울 수 없습니다."));
  EXPECT_TRUE(vault::registry::remove_stale_vaults(dir / "state", {})->empty());

  auto removed = vault::registry::remove_stale_vaults(dir / "state", {gone->id()});
  ASSERT_TRUE(removed) << removed.error();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->front(), s);
  EXPECT_FALSE(sfs::exists(gone->state()));
  EXPECT_FALSE(sfs::exists(gone->index_dir()));
  EXPECT_EQ(count_rows(dir / "state"), 1);

  // A folder renamed in place of another: "replaced".
  sfs::create_directories(dir / "other");
  auto other = Vault::open(dir / "other", dir / "state");
  sfs::rename(dir / "other", dir / "moved");
  sfs::create_directories(dir / "other");
  EXPECT_EQ(vault::registry::stale_reason(other->id(), dir / "other"), std::nullopt)
      << "same path, same identity: not stale";
  EXPECT_EQ(vault::registry::stale_reason(other->id(), dir / "moved"), "replaced");
}

TEST(Registry, PrunesIndexesOfLongGoneVaults) {
  testing::TempDir dir;
  const std::int64_t day = 86'400'000;
  auto plant = [&](const std::string& id, std::int64_t age_days) {
    dir.write("state/indexes/" + id + "/search.sqlite", "x");
    auto reg = vault::registry::registry(dir / "state");
    ASSERT_TRUE(reg->execute("INSERT INTO vaults VALUES (?1, ?2, ?3)", id, (dir / ("missing-" + id)).native(),
                             vault::registry::now_ms() - age_days * day));
  };
  std::string old_id(64, '1'), young_id(64, '2'), busy_id(64, '3');
  plant(old_id, 31);
  plant(young_id, 29);
  plant(busy_id, 31);
  auto busy = platform::FileLock::try_acquire(dir / "state/indexes" / busy_id / "embed.lock");
  ASSERT_TRUE(busy && *busy);

  sfs::create_directories(dir / "notes");
  ASSERT_TRUE(Vault::open(dir / "notes", dir / "state"));
  EXPECT_FALSE(sfs::exists(dir / "state/indexes" / old_id));
  EXPECT_TRUE(sfs::exists(dir / "state/indexes" / young_id));
  EXPECT_TRUE(sfs::exists(dir / "state/indexes" / busy_id / "search.sqlite"));
  EXPECT_EQ(count_rows(dir / "state"), 4) << "rows stay";
}

TEST(Registry, TamperedIdsNeverLeadOutsideTheStateFolder) {
  testing::TempDir dir;
  dir.write("victim/keep.txt", "precious");
  sfs::create_directories(dir / "state/indexes");
  auto reg = vault::registry::registry(dir / "state");
  // "../../victim" joined under indexes/ would name dir/victim.
  ASSERT_TRUE(reg->execute("INSERT INTO vaults VALUES ('../../victim', '/nowhere', 0)"));
  ASSERT_TRUE(reg->execute("INSERT INTO vaults VALUES ('../victim', '/nowhere', 0)"));
  vault::registry::prune_stale_indexes(dir / "state");
  auto stale = vault::registry::stale_vaults(dir / "state");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  EXPECT_FALSE(vault::registry::remove_stale_vaults(dir / "state", {"../victim"}));
  EXPECT_EQ(dir.read("victim/keep.txt"), "precious");
}

TEST(IndexLocks, HeldElsewhereAnswersAtOnce) {
  testing::TempVault tv;
  EXPECT_EQ(tv.vault().index_dir(), tv.state_folder() / "indexes" / tv.vault().id());
  testing::Child holder([&](testing::Child& self) {
    auto held = tv.vault().reconcile_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  holder.wait_ready();
  auto start = std::chrono::steady_clock::now();
  auto mine = tv.vault().reconcile_lock();
  ASSERT_TRUE(mine);
  EXPECT_FALSE(*mine);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  auto embed = tv.vault().embed_lock();
  ASSERT_TRUE(embed && *embed);
}

TEST(IndexLocks, PatientLockGivesUpAfterFiveWaits) {
  testing::TempVault tv;
  testing::Child holder([&](testing::Child& self) {
    auto held = tv.vault().lock();
    if (!held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  });
  holder.wait_ready();
  auto start = std::chrono::steady_clock::now();
  auto r = tv.vault().patient_lock();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace knowledge_core
