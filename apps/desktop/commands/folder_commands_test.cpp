#include <gtest/gtest.h>

#include "commands/desk_fixture.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace fs = std::filesystem;

std::string read_args(const std::string& id, const std::string& path) {
  return R"({"vaultId":")" + id + R"(","path":")" + path + "\"}";
}

TEST(OpenFolder, CancelChangesNothing) {
  Desk desk;
  auto a = desk.call("open_folder");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(fs::exists(desk.state() / "workspace.sqlite"));
  EXPECT_TRUE(desk.call("stale_vaults").value.empty());
}

TEST(OpenFolder, ChoiceWithoutLocalPathIsRefused) {
  Desk desk;
  desk.picker->choices.push_back(fs::path("remote"));
  EXPECT_EQ(desk.call("open_folder").text(),
            R"({"code":"INVALID_PATH","message":"로컬 폴더를 선택하세요.","retryable":false})");
}

TEST(OpenFolder, PreviousFolderMustBeOpenHereBeforeTheDialog) {
  Desk desk;
  desk.picker->choices.push_back(desk.folder("a"));
  auto a = desk.call("open_folder", R"({"previousVaultId":")" + std::string(64, 'b') + "\"}");
  EXPECT_EQ(message_of(a), "먼저 폴더를 열어 주세요.");
  EXPECT_EQ(desk.picker->choices.size(), 1u);  // no dialog was shown
}

TEST(OpenFolder, EarlierFoldersStayAccessibleAndTheLastIsRestored) {
  Desk desk;
  auto a = desk.open(desk.folder("a", {{"a.md", "# a\n"}}));
  auto b = desk.open(desk.folder("b", {{"b.md", "# b\n"}}), a);
  EXPECT_EQ(desk.call("read_note", read_args(a, "a.md")).value["content"], "# a\n");
  EXPECT_EQ(desk.call("read_note", read_args(b, "b.md")).value["content"], "# b\n");
  auto info = desk.call("open_folder");  // cancelled: nothing changes
  EXPECT_TRUE(info.value.is_null());

  // The next start of the program restores B, and only B is open there.
  Desk next(desk.state());
  EXPECT_EQ(code_of(next.call("read_note", read_args(b, "b.md"))), "PERMISSION_DENIED");
  auto restored = next.call("restore_folder");
  ASSERT_TRUE(restored.ok()) << restored.text();
  EXPECT_EQ(restored.value["vaultId"], b);
  EXPECT_EQ(restored.value["name"], "b");
  EXPECT_EQ(next.call("read_note", read_args(b, "b.md")).value["content"], "# b\n");
  EXPECT_EQ(code_of(next.call("read_note", read_args(a, "a.md"))), "PERMISSION_DENIED");
}

TEST(OpenFolder, SameFolderAgainKeepsItsIdAndEmptiesItsIndexOnce) {
  Desk desk;
  auto a = desk.open(desk.folder("a", {{"a.md", "# a\n"}}));
  ASSERT_TRUE(desk.call("reconcile_vault", R"({"vaultId":")" + a + R"(","onProgress":1})").ok());
  auto before = desk.call("index_overview", R"({"vaultId":")" + a + "\"}");
  EXPECT_EQ(before.value["status"]["indexedDocuments"], 1);
  EXPECT_EQ(desk.open(desk.dir.path() / "a", a), a);
  auto after = desk.call("index_overview", R"({"vaultId":")" + a + "\"}");
  EXPECT_EQ(after.value["status"]["indexedDocuments"], 0);
}

TEST(RestoreFolder, NothingRecordedCreatesTheDatabaseAndAnswersNull) {
  Desk desk;
  auto a = desk.call("restore_folder");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(fs::exists(desk.state() / "workspace.sqlite"));
}

TEST(RestoreFolder, MovedOrLinkedFolderNamesTheOldPath) {
  Desk desk;
  auto root = desk.folder("notes", {{"a.md", "# a\n"}});
  desk.open(root);
  auto canonical = fs::canonical(root).string();

  fs::rename(root, desk.dir.path() / "moved");
  auto missing = Desk(desk.state()).call("restore_folder");
  EXPECT_EQ(code_of(missing), "NOT_FOUND");
  EXPECT_EQ(message_of(missing), "지난번에 연 폴더(" + canonical +
                                     ")가 그 자리에 없습니다. 폴더를 옮기거나 이름을 바꿨다면 '폴더 열기'로 다시 "
                                     "선택하세요. 외장 디스크나 동기화 폴더에 있다면 연결한 뒤 앱을 다시 시작하세요.");

  fs::create_directory_symlink(desk.dir.path() / "moved", root);
  auto linked = Desk(desk.state()).call("restore_folder");
  EXPECT_EQ(code_of(linked), "PERMISSION_DENIED");
  EXPECT_EQ(message_of(linked),
            "지난번에 연 폴더(" + canonical + ")의 경로가 바뀌었습니다. '폴더 열기'로 다시 선택하세요.");
}

TEST(StaleVaults, FoldersOpenHereAreNeverListedNorRemoved) {
  Desk desk;
  auto gone = desk.folder("gone", {{"g.md", "# g\n"}});
  auto kept = desk.folder("kept", {{"k.md", "# k\n"}});
  auto gone_id = desk.open(gone);
  auto kept_id = desk.open(kept, gone_id);
  fs::remove_all(gone);
  fs::remove_all(kept);

  EXPECT_TRUE(desk.call("stale_vaults").value.empty());  // both are open in this window
  EXPECT_TRUE(desk.call("remove_stale_vaults", R"({"vaultIds":[")" + gone_id + R"(",")" + kept_id + "\"]}")
                  .value.empty());

  Desk other(desk.state());
  auto stale = other.call("stale_vaults");
  ASSERT_EQ(stale.value.size(), 2u);
  other.open(other.folder("third"));
  auto removed = other.call("remove_stale_vaults", R"({"vaultIds":[")" + gone_id + "\"]}");
  ASSERT_TRUE(removed.ok()) << removed.text();
  ASSERT_EQ(removed.value.size(), 1u);
  EXPECT_EQ(removed.value[0]["vaultId"], gone_id);
  EXPECT_EQ(removed.value[0]["reason"], "missing");
}

}  // namespace
}  // namespace mindloft::desktop
