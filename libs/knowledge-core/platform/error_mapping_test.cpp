// The errno and SQLite mappings, seen through the calls that use them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/sqlite.h"
#include "testing/temp.h"

namespace knowledge_core {
namespace {

TEST(ErrorMapping, FileCallsReportMappedErrors) {
  testing::TempDir dir;
  auto missing = platform::remove_file(dir / "nothing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), vault::error("NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다."));
  dir.write("taken", "x");
  auto taken = platform::create_directory(dir / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), vault::error("CONFLICT", "같은 이름이 이미 있습니다."));
}

TEST(ErrorMapping, DatabaseMapping) {
  testing::TempDir dir;

  // Locked: a second connection cannot write while the first holds a write transaction.
  auto first = sql::Connection::open(dir / "a.sqlite");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->exec("CREATE TABLE t(x UNIQUE); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  auto second = sql::Connection::open(dir / "a.sqlite");
  ASSERT_TRUE(second);
  auto locked = second->exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(locked);
  auto busy = vault::db_error(locked.error());
  EXPECT_EQ(busy, vault::error("BUSY", "저장 상태가 사용 중입니다. 다시 시도하세요."));
  EXPECT_TRUE(busy.retryable);
  ASSERT_TRUE(first->exec("COMMIT"));

  // A constraint violation is "anything else".
  auto dup = first->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(vault::db_error(dup.error()).code, "RECOVERY_REQUIRED");
  EXPECT_EQ(vault::db_error(dup.error()).message, "저장 상태를 확인하지 못했습니다. 원본과 상태 데이터를 보존하세요.");

  // A failure of our own layer (no row) is "anything else" too.
  auto none = first->query_text("SELECT x FROM t WHERE x = 99");
  ASSERT_FALSE(none);
  EXPECT_EQ(vault::db_error(none.error()).code, "RECOVERY_REQUIRED");

  // Not a database: the library's text sits in the brackets.
  dir.write("junk.sqlite", std::string(4096, 'j'));
  auto junk = sql::Connection::open(dir / "junk.sqlite");
  ASSERT_TRUE(junk);
  auto notadb = junk->query_text("PRAGMA quick_check");
  ASSERT_FALSE(notadb);
  auto damaged = vault::db_error(notadb.error());
  EXPECT_EQ(damaged.code, "STATE_DAMAGED");
  EXPECT_EQ(damaged.message,
            "앱 상태 파일이 손상되었습니다(file is not a database). 노트 파일은 그대로입니다. 손상본을 보관하고 새 "
            "상태로 시작할 수 있습니다: 앱의 안내 또는 `mindloft state reset`.");
}

TEST(ErrorMapping, AFullDiskSaysSo) {
  const VaultError full = vault::error("IO_ERROR", "디스크 공간이 가득 찼습니다. 공간을 확보한 뒤 다시 시도하세요.");
  auto dev_full = platform::open("/dev/full", O_WRONLY);
  ASSERT_TRUE(dev_full);
  EXPECT_EQ(platform::write_all(*dev_full, "x").error(), full);

  // SQLite's own "database or disk is full", made by a page limit.
  testing::TempDir dir;
  auto db = sql::Connection::open(dir / "small.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x); PRAGMA max_page_count=3;"));
  auto grown = db->exec("INSERT INTO t SELECT zeroblob(100000)");
  ASSERT_FALSE(grown);
  EXPECT_EQ(vault::db_error(grown.error()), full);
}

TEST(ErrorMapping, AReadOnlyDatabaseIsAPermissionError) {
  testing::TempDir dir;
  ASSERT_TRUE(sql::Connection::open(dir / "a.sqlite")->exec("CREATE TABLE t(x)"));
  auto db = sql::Connection::open(dir / "a.sqlite", sql::Open::read_only);
  ASSERT_TRUE(db);
  auto refused = db->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(vault::db_error(refused.error()), vault::error("PERMISSION_DENIED", "파일 접근 권한이 없습니다."));
}

}  // namespace
}  // namespace knowledge_core
