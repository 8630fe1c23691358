// The write locks between processes and threads, and the state database.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/sqlite.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

extern char** environ;

namespace knowledge_core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusy = "다른 작업이 저장 중입니다. 잠시 후 다시 시도하세요.";

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// A child process that holds one lock file for `hold`, then exits.
std::unique_ptr<testing::Child> hold_in_child(const std::filesystem::path& file, milliseconds hold) {
  auto child = std::make_unique<testing::Child>([file, hold](testing::Child& self) {
    auto lock = Vault::acquire_lock(file, Clock::now());
    if (!lock) return 1;
    self.ready();
    std::this_thread::sleep_for(hold);
    return 0;
  });
  child->wait_ready();
  return child;
}

// Whether anyone holds the lock file, asked with a fresh open file.
bool held_elsewhere(const std::filesystem::path& file) {
  auto probe = platform::FileLock::open(file);
  EXPECT_TRUE(probe);
  return !probe->try_lock().value();
}

TEST(WriteLocks, BusyAfterAboutSixHundredMilliseconds) {
  testing::TempVault tv;
  auto holder = hold_in_child(tv.state_folder() / "write.lock", milliseconds(1500));
  auto start = Clock::now();
  auto r = tv.vault().lock();
  long waited = elapsed_ms(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vault::error("BUSY", kBusy));
  EXPECT_TRUE(r.error().retryable);
  EXPECT_GE(waited, 600);
  EXPECT_LT(waited, 1400);  // gave up instead of waiting for the holder
}

// Time that moves only when someone sleeps: the back-off runs at once.
class ManualWaits final : public platform::Waits {
 public:
  Clock::time_point now() override { return at_; }
  void sleep_for(Clock::duration d) override {
    at_ += d;
    ++sleeps;
  }
  int sleeps = 0;

 private:
  Clock::time_point at_{};
};

TEST(WriteLocks, BackOffPollsEveryFifteenMillisecondsForSixHundred) {
  testing::TempVault tv;
  auto holder = hold_in_child(tv.state_folder() / "write.lock", milliseconds(5000));
  ManualWaits waits;
  auto start = Clock::now();
  auto r = tv.vault().with_waits(waits).lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vault::error("BUSY", kBusy));
  EXPECT_EQ(waits.sleeps, 41) << "600 ms of 15 ms polls, and one more past the limit";
  EXPECT_LT(elapsed_ms(start), 300) << "no real sleeping";
}

TEST(WriteLocks, WaitsForAHolderThatLetsGo) {
  testing::TempVault tv;
  auto holder = hold_in_child(tv.state_folder() / "write.lock", milliseconds(300));
  auto start = Clock::now();
  auto r = tv.vault().lock();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(elapsed_ms(start), 250);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(holder->wait(), 0);
}

TEST(WriteLocks, FailedSecondLockReleasesTheFirst) {
  testing::TempVault tv;
  auto holder = hold_in_child(tv.vault().state() / "write.lock", milliseconds(2000));
  auto r = tv.vault().lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_FALSE(held_elsewhere(tv.state_folder() / "write.lock"));
  EXPECT_TRUE(held_elsewhere(tv.vault().state() / "write.lock"));
}

TEST(WriteLocks, DroppingTheListReleasesBoth) {
  testing::TempVault tv;
  {
    auto held = tv.vault().lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held_elsewhere(tv.state_folder() / "write.lock"));
    EXPECT_TRUE(held_elsewhere(tv.vault().state() / "write.lock"));
  }
  EXPECT_FALSE(held_elsewhere(tv.state_folder() / "write.lock"));
  EXPECT_FALSE(held_elsewhere(tv.vault().state() / "write.lock"));
}

TEST(WriteLocks, ThreadsOfOneProcessExcludeEachOther) {
  testing::TempVault tv;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Vault copy = tv.vault();
        auto held = copy.lock();
        if (!held) continue;  // BUSY is allowed under contention; overlap is not
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        entered.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(2));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(entered.load(), 0);
}

TEST(WriteLocks, ChildProcessesDoNotInheritAHeldLock) {
  testing::TempVault tv;
  pid_t pid = -1;
  {
    auto held = tv.vault().lock();
    ASSERT_TRUE(held);
    const char* argv[] = {"sleep", "3", nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // The child still runs; had it inherited the descriptors it would keep the locks.
  auto start = Clock::now();
  auto again = tv.vault().lock();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_LT(elapsed_ms(start), 550);  // an inherited lock would keep us waiting 600 ms
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- state database ----

TEST(StateDatabase, CreatesSchemaVersionOneAndKeepsRows) {
  testing::TempVault tv;
  {
    auto db = tv.vault().database();
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->query_integer("PRAGMA user_version").value(), 1);
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM sqlite_master WHERE name IN ('documents','journal')").value(), 2);
    EXPECT_EQ(db->query_integer("PRAGMA synchronous").value(), 2);  // FULL
    ASSERT_TRUE(db->execute("INSERT INTO documents(path,id,revision,hash) VALUES (?1,?2,?3,?4)", "a.md", "i", "r", "h"));
  }
  auto again = tv.vault().database();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_text("SELECT id FROM documents WHERE path='a.md'").value(), "i");
  EXPECT_EQ(again->query_text("PRAGMA journal_mode").value(), "delete");
}

TEST(StateDatabase, SchemaVersions) {
  {
    testing::TempVault tv;
    auto raw = sql::Connection::open(tv.vault().state() / "state.sqlite");
    ASSERT_TRUE(raw->exec("PRAGMA user_version=2"));
    for (int i = 0; i < 2; ++i) {
      auto db = tv.vault().database();
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error(), vault::error("UNSUPPORTED_SCHEMA", "새 버전에서 만든 상태입니다. 앱을 업데이트하세요."));
    }
  }
  {
    testing::TempVault tv;
    auto raw = sql::Connection::open(tv.vault().state() / "state.sqlite");
    ASSERT_TRUE(raw->exec("CREATE TABLE other(x); PRAGMA user_version=0"));
    auto db = tv.vault().database();
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->query_integer("PRAGMA user_version").value(), 1);
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM sqlite_master WHERE name='other'").value(), 1);
  }
}

TEST(StateDatabase, NotADatabaseIsDamagedOnEveryCall) {
  testing::TempVault tv;
  std::string junk(8192, '\x5a');
  std::ofstream(tv.vault().state() / "state.sqlite", std::ios::binary) << junk;
  Vault fresh = Vault::assemble(tv.vault().root(), tv.state_folder(), tv.vault().id());
  for (int i = 0; i < 2; ++i) {
    auto db = fresh.database();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, "STATE_DAMAGED");
    EXPECT_NE(db.error().message.find("(file is not a database)"), std::string::npos) << db.error().message;
    EXPECT_FALSE(fresh.state_checked());
  }
}

TEST(StateDatabase, IntegrityCheckRunsOncePerHandle) {
  testing::TempVault tv;
  auto file = tv.vault().state() / "state.sqlite";
  {
    auto db = tv.vault().database();
    ASSERT_TRUE(db);
    // Enough rows to give the table pages of its own beyond the schema page.
    ASSERT_TRUE(db->exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                         "WHERE i < 2000) INSERT INTO filler SELECT randomblob(200) FROM n;"));
  }
  EXPECT_TRUE(tv.vault().state_checked());
  {
    // Garble one page in the middle of the table; page 1 (the header and schema) stays intact.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 20);
    std::string garbage(4096, '\xA5');
    f.write(garbage.data(), garbage.size());
  }
  EXPECT_TRUE(tv.vault().database()) << "the checked handle does not look again";

  Vault fresh = Vault::assemble(tv.vault().root(), tv.state_folder(), tv.vault().id());
  auto damaged = fresh.database();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "STATE_DAMAGED");
  EXPECT_EQ(damaged.error().message.rfind("앱 상태 파일이 손상되었습니다(", 0), 0u);
}

}  // namespace
}  // namespace knowledge_core
