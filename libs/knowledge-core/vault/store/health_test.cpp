#include "vault/store/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;

void garble(const Vault& v) { std::ofstream(v.state() / "state.sqlite", std::ios::trunc) << std::string(8192, 'g'); }

TEST(StateHealth, HealthyVaultRefusesReset) {
  testing::TempVault tv;
  tv.write("damaged-1", "a file, not a folder");
  auto h = tv.vault().state_health();
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->state, "ok");
  EXPECT_FALSE(h->message);
  EXPECT_TRUE(h->quarantined.empty());
  EXPECT_EQ(h->lost_on_reset, health::lost_by_reset());
  EXPECT_EQ(h->serialize().rfind(R"({"state":"ok","message":null,"quarantined":[],"lostOnReset":["노트마다)", 0), 0u);
  EXPECT_EQ(tv.vault().reset_state().error(),
            vault::error("INVALID_REQUEST", "앱 상태 파일이 손상되지 않았습니다. 새로 시작할 이유가 없습니다."));
}

TEST(StateHealth, DamagedStateIsResetAndTheVaultOpensCleanly) {
  testing::TempVault tv;
  auto made = tv.vault().mutate("r", "note.md", std::nullopt, "노트 본문");
  ASSERT_TRUE(made && *made);
  ASSERT_TRUE(tv.vault().reconcile_lock());  // an index folder exists
  tv.write("../state/indexes/" + tv.vault().id() + "/search.sqlite", "index");

  Vault fresh = *Vault::open(tv.root(), tv.state_folder());
  garble(fresh);
  Vault damaged = *Vault::open(tv.root(), tv.state_folder());
  auto h = damaged.state_health();
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->state, "damaged");
  EXPECT_EQ(h->message->rfind("앱 상태 파일이 손상되었습니다(", 0), 0u);
  EXPECT_EQ(damaged.read("note.md").error().code, "STATE_DAMAGED");

  auto reset = damaged.reset_state();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(sfs::exists(sfs::path(reset->quarantine_folder) / "state.sqlite"));
  EXPECT_FALSE(sfs::exists(damaged.index_dir()));
  EXPECT_EQ(reset->lost, health::lost_by_reset());

  auto after = damaged.state_health();
  EXPECT_EQ(after->state, "ok");
  EXPECT_EQ(after->quarantined, std::vector<std::string>{reset->quarantine_folder});
  auto reopened = Vault::open(tv.root(), tv.state_folder());
  ASSERT_TRUE(reopened);
  auto note = reopened->read("note.md");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->content, "노트 본문");
  EXPECT_NE(note->document_id, (*made)->document_id) << "a fresh state gives new ids";
}

using testing::set_immutable;

TEST(StateHealth, ResetReportsAnIndexFolderItCannotDelete) {
  testing::TempVault tv;
  ASSERT_TRUE(tv.vault().reconcile_lock());  // an index folder exists
  sfs::path stuck = tv.vault().index_dir() / "search.sqlite";
  std::ofstream(stuck) << "index";
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "this file system keeps no immutable flag";
  garble(tv.vault());

  auto reset = tv.vault().reset_state();
  set_immutable(stuck, false);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().code, "PERMISSION_DENIED");
  EXPECT_TRUE(sfs::exists(stuck));
  // The database went aside before the failure; the next open starts afresh.
  auto h = tv.vault().state_health();
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->state, "ok");
  EXPECT_EQ(h->quarantined.size(), 1u);
}

// Every file and folder under `dir` made immutable (or writable again).
bool freeze(const sfs::path& dir, bool on) {
  bool all = true;
  for (auto& e : sfs::recursive_directory_iterator(dir)) all = set_immutable(e.path(), on) && all;
  return set_immutable(dir, on) && all;
}

TEST(StateHealth, AnUnwritableStateFolderStillReads) {
  testing::TempVault tv;
  tv.write("note.md", "본문\n");
  ASSERT_TRUE(tv.vault().read("note.md"));
  if (!freeze(tv.state_folder(), true)) {
    freeze(tv.state_folder(), false);
    GTEST_SKIP() << "this file system keeps no immutable flag";
  }
  struct Thaw {
    sfs::path dir;
    ~Thaw() { freeze(dir, false); }
  } thaw{tv.state_folder()};

  auto opened = Vault::open(tv.root(), tv.state_folder());
  ASSERT_TRUE(opened) << opened.error();
  auto read = opened->read("note.md");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content, "본문\n");
  auto health = opened->state_health();
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->state, "ok");
  // Writing cannot work; it says why instead of asking for recovery.
  auto write = opened->mutate("w", "new.md", std::nullopt, "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), vault::error("PERMISSION_DENIED", "파일 접근 권한이 없습니다."));
}

TEST(StateHealth, NewerSchemaIsUnsupportedAndCanBeReset) {
  testing::TempVault tv;
  ASSERT_TRUE(tv.vault().database()->exec("PRAGMA user_version=2"));
  auto h = tv.vault().state_health();
  EXPECT_EQ(h->state, "unsupported");
  EXPECT_EQ(h->message, "새 버전에서 만든 상태입니다. 앱을 업데이트하세요.");
  EXPECT_TRUE(tv.vault().reset_state());
}

TEST(StateHealth, ResetWaitsForIndexWork) {
  testing::TempVault tv;
  garble(tv.vault());
  testing::Child reconciling([&](testing::Child& self) {
    auto held = tv.vault().reconcile_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  reconciling.wait_ready();
  EXPECT_EQ(tv.vault().reset_state().error(),
            vault::error("BUSY", "폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요."));
  EXPECT_TRUE(sfs::exists(tv.vault().state() / "state.sqlite"));
  for (auto& e : sfs::directory_iterator(tv.vault().state()))
    EXPECT_NE(e.path().filename().native().rfind("damaged-", 0), 0u);
}

TEST(StateHealth, ConcurrentResetsNeverQuarantineAHealthyDatabase) {
  for (int round = 0; round < 5; ++round) {
    testing::TempVault tv;
    garble(tv.vault());
    std::atomic<int> reset_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        Vault own = *Vault::open(tv.root(), tv.state_folder());
        if (own.reset_state()) reset_ok.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(reset_ok.load(), 1);
    std::vector<sfs::path> quarantined;
    for (auto& e : sfs::directory_iterator(tv.vault().state()))
      if (e.path().filename().native().rfind("damaged-", 0) == 0) quarantined.push_back(e.path());
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_EQ(tv.read("../state/" + tv.vault().id() + "/" +
                      quarantined[0].filename().native() + "/state.sqlite"),
              std::string(8192, 'g'));
  }
}

TEST(StateHealth, QuarantineFoldersOfOneMillisecondStayApart) {
  testing::TempVault tv;
  // Occupy the names of the next second's worth of milliseconds.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 200; ++i) sfs::create_directories(tv.vault().state() / ("damaged-" + std::to_string(now + i)));
  garble(tv.vault());
  auto reset = tv.vault().reset_state();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(sfs::exists(sfs::path(reset->quarantine_folder) / "state.sqlite"));
  for (int i = 0; i < 200; ++i) {
    auto f = tv.vault().state() / ("damaged-" + std::to_string(now + i));
    if (f.native() != reset->quarantine_folder) {
      EXPECT_TRUE(sfs::is_empty(f));
    }
  }
}

}  // namespace
}  // namespace knowledge_core
