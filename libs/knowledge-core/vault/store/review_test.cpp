// Interrupted saves that wait for the user: listed, then resolved either way
// with the losing side kept as a draft.
#include "vault/store/review.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vault/store/drafts.h"
#include "vault/store/internal.h"
#include "testing/temp.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

// A save of `path` from "before" to "requested", interrupted and then
// overtaken by another program that left `now` (nullopt: removed).
void interrupted_save(const testing::TempVault& tv, std::string_view request, std::string path,
                      std::optional<std::string_view> before, std::optional<std::string_view> requested,
                      std::optional<std::string> now) {
  auto db = tv.vault().database();
  std::optional<sql::Blob> b, r;
  if (before) b = sql::Blob(*before);
  if (requested) r = sql::Blob(*requested);
  ASSERT_TRUE(db->execute("INSERT INTO journal VALUES (?1,'digest',?2,'doc-1','rev-1',?3,?4,'pending',NULL)", request,
                          path, b, r));
  if (now) {
    tv.write(path, *now);
  } else {
    sfs::remove(tv.root() / path);
  }
}

std::optional<json::Value> review_draft(const Vault& v, std::string_view request) {
  auto db = v.drafts_db();
  auto text = db->query_text("SELECT record FROM drafts WHERE id=?1", review::draft_id(request));
  if (!text) return nullopt;
  return json::parse(*text);
}

TEST(Review, ListsSavesThatNeedADecision) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "edited.md", "before", "requested", "someone else's");
  interrupted_save(tv, "r2", "removed.md", "before", "requested", nullopt);
  interrupted_save(tv, "r3", "big.md", "before", "requested", std::string(kNoteLimitBytes + 1, 'x'));
  interrupted_save(tv, "r4", "settles.md", "before", "requested", "requested");
  interrupted_save(tv, "r5", "bad-bytes.md", "bef\xFFore", "req\xFE", "other");

  auto list = tv.vault().pending_saves();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (PendingSave{"r1", "edited.md", "doc-1", "update", "before", "requested", "someone else's",
                                     "changed"}));
  EXPECT_EQ((*list)[1].current_state, "missing");
  EXPECT_EQ((*list)[1].current, nullopt);
  EXPECT_EQ((*list)[2].current_state, "unreadable:TOO_LARGE");
  EXPECT_EQ((*list)[3].before, "bef\uFFFDore");
  EXPECT_EQ((*list)[3].requested, "req\uFFFD");
  EXPECT_EQ((*list)[1].serialize(),
            R"({"request":"r2","relativePath":"removed.md","documentId":"doc-1","kind":"update","before":"before",)"
            R"("requested":"requested","current":null,"currentState":"missing"})");
}

TEST(Review, KeepCurrentAbortsAndKeepsTheRequestAsADraft) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "a.md", "before", "requested", "theirs");
  auto kept = tv.vault().resolve_pending_save("r1", SaveResolution::keep_current);
  ASSERT_TRUE(kept && *kept) << kept.error();
  EXPECT_EQ((*kept)->content, "theirs");
  EXPECT_EQ(tv.read("a.md"), "theirs");
  auto d = review_draft(tv.vault(), "r1");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["content"], "requested");
  EXPECT_EQ((*d)["base"]["content"], "theirs");
  EXPECT_EQ((*d)["base"]["revision"], (*kept)->revision);
  EXPECT_EQ(review::draft_id("r1").size(), 7u + 32u);

  EXPECT_EQ(tv.vault().resolve_pending_save("r1", SaveResolution::keep_current).error(),
            vault::error("NOT_FOUND", "검토할 저장 요청이 없습니다."));
  EXPECT_TRUE(tv.vault().read("a.md")) << "reads work again";
}

TEST(Review, ApplyRequestedWritesAndKeepsTheDisplacedText) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "a.md", "before", "requested", "theirs");
  auto applied = tv.vault().resolve_pending_save("r1", SaveResolution::apply_requested);
  ASSERT_TRUE(applied && *applied) << applied.error();
  EXPECT_EQ(tv.read("a.md"), "requested");
  EXPECT_EQ((*applied)->revision, "rev-1");
  auto db = tv.vault().database();
  EXPECT_EQ(db->query_text("SELECT status FROM journal WHERE request='r1'").value(), "committed");
  auto d = review_draft(tv.vault(), "r1");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["content"], "theirs");
  EXPECT_EQ((*d)["base"]["content"], "requested");
  EXPECT_FALSE((*d)["base"].contains("modifiedAt"));
}

TEST(Review, ApplyRequestedRecreatesADeletedNoteWithItsFolders) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "deep/er/a.md", "before", "requested", "x");
  sfs::remove_all(tv.root() / "deep");
  auto applied = tv.vault().resolve_pending_save("r1", SaveResolution::apply_requested);
  ASSERT_TRUE(applied && *applied) << applied.error();
  EXPECT_EQ(tv.read("deep/er/a.md"), "requested");
  EXPECT_FALSE(review_draft(tv.vault(), "r1")) << "nothing was displaced";
}

TEST(Review, ApplyRequestedNeverCreatesFoldersThroughALink) {
  testing::TempVault tv;
  testing::TempDir outside;
  interrupted_save(tv, "r1", "sub/dir/a.md", "before", "requested", "x");
  sfs::remove_all(tv.root() / "sub");
  sfs::create_symlink(outside.path(), tv.root() / "sub");
  auto applied = tv.vault().resolve_pending_save("r1", SaveResolution::apply_requested);
  ASSERT_FALSE(applied);
  EXPECT_FALSE(sfs::exists(outside / "dir"));

  // The folder maker itself, when the link appears after the note was looked at.
  auto made = vault::detail::make_parent_folders(tv.vault(), "sub/dir/a.md");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), vault::error("INVALID_PATH", "연결된 경로는 지원하지 않습니다."));
  EXPECT_FALSE(sfs::exists(outside / "dir"));
  ASSERT_TRUE(vault::detail::make_parent_folders(tv.vault(), "x/y/z/a.md"));
  EXPECT_TRUE(sfs::is_directory(tv.root() / "x/y/z"));
}

TEST(Review, UnreadableFiles) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "big.md", "before", "requested", std::string(kNoteLimitBytes + 1, 'x'));
  EXPECT_EQ(tv.vault().resolve_pending_save("r1", SaveResolution::apply_requested).error(),
            vault::error("CONFLICT",
                         "지금 파일을 읽을 수 없어(TOO_LARGE) 요청했던 내용으로 덮어쓸 수 없습니다. 파일을 확인한 뒤 "
                         "다시 시도하세요."));
  auto kept = tv.vault().resolve_pending_save("r1", SaveResolution::keep_current);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);
  auto d = review_draft(tv.vault(), "r1");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["base"]["content"], "");
}

TEST(Review, AlreadySettledByTheFileIgnoresTheResolution) {
  testing::TempVault tv;
  interrupted_save(tv, "r1", "a.md", "before", "requested", "theirs");
  tv.write("a.md", "requested");  // the save's own bytes came back
  auto r = tv.vault().resolve_pending_save("r1", SaveResolution::keep_current);
  ASSERT_TRUE(r && *r) << r.error();
  EXPECT_EQ((*r)->content, "requested");
  auto db = tv.vault().database();
  EXPECT_EQ(db->query_text("SELECT status FROM journal WHERE request='r1'").value(), "committed");
}

TEST(Review, Resolutions) {
  EXPECT_EQ(to_string(SaveResolution::keep_current), "keep-current");
  EXPECT_EQ(parse_resolution("apply-requested"), SaveResolution::apply_requested);
  EXPECT_EQ(parse_resolution("keep"), nullopt);
}

}  // namespace
}  // namespace knowledge_core
