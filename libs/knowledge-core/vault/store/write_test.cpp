// Locked reads and idempotent writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

constexpr std::string_view kOutsideChange =
    "파일이 외부에서 변경되거나 같은 이름이 있습니다. 현재 내용을 다시 확인하세요.";

mode_t mode_of(const sfs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string journal_status(const Vault& v, std::string_view request) {
  auto db = v.database();
  return db->query_text("SELECT status FROM journal WHERE request=?", request).value_or("(none)");
}

TEST(Mutate, CreateSaveDeleteRoundTrip) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  auto created = v.mutate("r1", "dir/새 노트.md", nullopt, "첫 줄\n");
  ASSERT_FALSE(created) << "the folder must exist";
  EXPECT_EQ(created.error().code, "NOT_FOUND");

  sfs::create_directories(tv.root() / "dir");
  created = v.mutate("r1", "dir/새 노트.md", nullopt, "첫 줄\n");
  ASSERT_TRUE(created && *created) << created.error();
  EXPECT_EQ((*created)->content, "첫 줄\n");
  EXPECT_EQ((*created)->relative_path, "dir/새 노트.md");
  EXPECT_EQ(tv.read("dir/새 노트.md"), "첫 줄\n");
  EXPECT_EQ(mode_of(tv.root() / "dir/새 노트.md"), 0600u);
  EXPECT_EQ(journal_status(v, "r1"), "committed");

  auto read = v.read("dir/새 노트.md");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, (*created)->revision);
  EXPECT_EQ(read->document_id, (*created)->document_id);

  auto saved = v.mutate("r2", "dir/새 노트.md", (*created)->revision, "둘째\n");
  ASSERT_TRUE(saved && *saved) << saved.error();
  EXPECT_EQ((*saved)->document_id, (*created)->document_id);
  EXPECT_NE((*saved)->revision, (*created)->revision);
  EXPECT_EQ(tv.read("dir/새 노트.md"), "둘째\n");

  auto deleted = v.mutate("r3", "dir/새 노트.md", (*saved)->revision, nullopt);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(sfs::exists(tv.root() / "dir/새 노트.md"));
  {
    auto db = v.database();
    auto st = db->prepare("SELECT deleted,hash,needs_index FROM documents");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->integer(0), 1);
    EXPECT_EQ(st->text(1), "");
    EXPECT_EQ(st->integer(2), 1);
    EXPECT_EQ(db->query_text("SELECT result FROM journal WHERE request='r3'").value(), "null");
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE before IS NOT NULL OR after IS NOT NULL").value(), 0);
  }
  auto recreated = v.mutate("r4", "dir/새 노트.md", nullopt, "again");
  ASSERT_TRUE(recreated && *recreated);
  EXPECT_NE((*recreated)->document_id, (*created)->document_id);

  auto read_gone = v.read("dir/gone.md");
  EXPECT_EQ(read_gone.error(), vault::error("NOT_FOUND", "파일이 삭제되거나 이동되었습니다."));
  tv.write("a.txt", "x");
  EXPECT_EQ(v.read("a.txt").error(), vault::error("INVALID_PATH", "Markdown 파일을 선택하세요."));
}

TEST(Mutate, SaveKeepsPermissionsAndLeavesNoTemporaryFile) {
  testing::TempVault tv;
  auto file = tv.write("a.md", "old");
  sfs::permissions(file, sfs::perms(0644));
  auto current = tv.vault().read("a.md");
  ASSERT_TRUE(current);
  ASSERT_TRUE(tv.vault().mutate("r", "a.md", current->revision, "new"));
  EXPECT_EQ(mode_of(file), 0644u);
  for (auto& e : sfs::directory_iterator(tv.root())) EXPECT_EQ(e.path().filename(), "a.md");
}

TEST(Mutate, ReplaysACommittedRequestAndRefusesOtherContent) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  auto first = v.mutate("req", "a.md", nullopt, "abc");
  ASSERT_TRUE(first && *first);
  auto journal_before = journal_status(v, "req");

  auto again = v.mutate("req", "a.md", nullopt, "abc");
  ASSERT_TRUE(again && *again) << again.error();
  EXPECT_EQ(**again, **first);  // revision and modifiedAt as first saved, content put back
  EXPECT_EQ(journal_status(v, "req"), journal_before);

  auto other = v.mutate("req", "a.md", nullopt, "abd");
  EXPECT_EQ(other.error(), vault::error("IDEMPOTENCY_MISMATCH", "같은 요청 ID에 다른 내용이 전달되었습니다."));
}

TEST(Mutate, AbortedRequestRunsAgain) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  tv.write("a.md", "outside");
  auto clash = v.mutate("req", "a.md", nullopt, "mine");  // create over an existing file
  EXPECT_EQ(clash.error(), vault::error("CONFLICT", kOutsideChange));

  // Force an aborted row the way a failed swap leaves it.
  auto db = v.database();
  ASSERT_TRUE(db->execute("INSERT INTO journal VALUES (?1,?2,'b.md','d','r',NULL,NULL,'aborted',NULL)", "req2",
                          vault::request_digest("b.md", nullopt, "text")));
  auto rerun = v.mutate("req2", "b.md", nullopt, "text");
  ASSERT_TRUE(rerun && *rerun) << rerun.error();
  EXPECT_EQ(tv.read("b.md"), "text");
  EXPECT_EQ(v.mutate("req2", "b.md", nullopt, "other").error().code, "IDEMPOTENCY_MISMATCH");
}

TEST(Mutate, UnchangedSaveTouchesNothing) {
  testing::TempVault tv;
  auto file = tv.write("a.md", "same");
  auto current = tv.vault().read("a.md");
  ASSERT_TRUE(current);
  auto mtime = sfs::last_write_time(file);
  auto saved = tv.vault().mutate("r", "a.md", current->revision, "same");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->revision, current->revision);
  EXPECT_EQ(sfs::last_write_time(file), mtime);
  EXPECT_EQ(journal_status(tv.vault(), "r"), "committed");
}

TEST(Mutate, RevisionChecks) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  auto created = v.mutate("c", "a.md", nullopt, "one");
  ASSERT_TRUE(created && *created);
  tv.write("a.md", "edited elsewhere");

  struct Case {
    std::string_view name;
    std::optional<std::string_view> expected, content;
    std::string_view path;
  } cases[] = {
      {"stale save", (*created)->revision, "mine", "a.md"},
      {"stale delete", (*created)->revision, nullopt, "a.md"},
      {"create over existing", nullopt, "mine", "a.md"},
      {"save of a missing note", std::string_view("rev"), "mine", "b.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v.mutate("x" + std::to_string(n++), c.path, c.expected, c.content);
    EXPECT_EQ(r.error(), vault::error("CONFLICT", kOutsideChange));
  }
  EXPECT_EQ(tv.read("a.md"), "edited elsewhere");

  // The edit gave the note a new revision under the same id.
  auto now = v.read("a.md");
  EXPECT_EQ(now->document_id, (*created)->document_id);
  EXPECT_NE(now->revision, (*created)->revision);
}

TEST(Mutate, RequestLimits) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  std::string id128(128, 'i');
  EXPECT_TRUE(v.mutate(id128, "a.md", nullopt, "x"));
  const VaultError invalid = vault::error("INVALID_REQUEST", "잘못된 저장 요청입니다.");
  EXPECT_EQ(v.mutate(std::string(129, 'i'), "b.md", nullopt, "x").error(), invalid);
  EXPECT_EQ(v.mutate("", "b.md", nullopt, "x").error(), invalid);
  EXPECT_EQ(v.mutate("n", "b.md", nullopt, nullopt).error(), invalid);

  EXPECT_TRUE(v.mutate("big", "big.md", nullopt, std::string(kNoteLimitBytes, 'a')));
  EXPECT_EQ(v.mutate("bigger", "../bigger.txt", nullopt, std::string(kNoteLimitBytes + 1, 'a')).error(),
            vault::error("TOO_LARGE", "Markdown 파일은 10 MiB까지 지원합니다."));
  EXPECT_EQ(v.mutate("t", "notes.txt", nullopt, "x").error(),
            vault::error("INVALID_PATH", "파일 이름은 .md 또는 .markdown으로 끝나야 합니다."));
  EXPECT_EQ(v.mutate("u", "u.md", nullopt, "\xFF").error().code, "INVALID_ENCODING");
  EXPECT_FALSE(sfs::exists(tv.root() / "u.md"));

  tv.write("huge.md", std::string(kNoteLimitBytes + 1, 'a'));
  EXPECT_EQ(v.mutate("h", "huge.md", nullopt, "x").error(),
            vault::error("CONFLICT", "같은 이름의 파일을 읽을 수 없어 저장할 수 없습니다. 현재 파일을 확인하세요."));
}

TEST(Mutate, RequestDigest) {
  EXPECT_EQ(vault::request_digest("a.md", nullopt, "abc"), vault::digest(R"(["a.md",null,"abc"])"));
  EXPECT_EQ(vault::request_digest("a.md", "r", nullopt), vault::digest(R"(["a.md","r",null])"));
  EXPECT_EQ(vault::request_digest("q\"\\.md", nullopt, "\b\t\n\f\r\x01\x7f" "한"),
            vault::digest("[\"q\\\"\\\\.md\",null,\"\\b\\t\\n\\f\\r\\u0001\x7f" "한\"]"));
  // The path as given, before respelling: composed and decomposed differ.
  EXPECT_NE(vault::request_digest("\xED\x95\x9C.md", nullopt, "x"),
            vault::request_digest("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.md", nullopt, "x"));
}

TEST(Mutate, CheckRefusesAFileChangedBeforeTheRename) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  auto current = v.mutate("c", "a.md", nullopt, "one");
  ASSERT_TRUE(current && *current);
  // The swap's own check is the last look before the rename.
  auto r = vault::swap_note(tv.root() / "a.md", "two", false,
                            [] { return Result<void>(std::unexpected(vault::error("CONFLICT", "changed"))); });
  EXPECT_EQ(r.error().code, "CONFLICT");
  EXPECT_EQ(tv.read("a.md"), "one");
  for (auto& e : sfs::directory_iterator(tv.root())) EXPECT_EQ(e.path().filename(), "a.md");

  auto create_race = vault::swap_note(tv.root() / "a.md", "two", true, [] { return Result<void>(); });
  EXPECT_EQ(create_race.error(), vault::error("CONFLICT", "같은 이름이 이미 있습니다."));
  EXPECT_EQ(tv.read("a.md"), "one");
}

TEST(StoredResults, ReplayReadsWhatWasStored) {
  DocumentSnapshot s{"v", "d", "a.md", "r", "full text", 5.5};
  std::string stored = vault::stored_result(s);
  EXPECT_EQ(stored.find("full text"), std::string::npos);
  auto back = vault::replayed_result(stored, "full text");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, s);
  EXPECT_EQ(vault::stored_result(nullopt), "null");
  EXPECT_EQ(vault::replayed_result(std::string("null"), nullopt).value(), nullopt);
  const VaultError unreadable = vault::error("RECOVERY_REQUIRED", "저장 결과를 확인하지 못했습니다.");
  EXPECT_EQ(vault::replayed_result(nullopt, nullopt).error(), unreadable);
  EXPECT_EQ(vault::replayed_result(std::string("{oops"), nullopt).error(), unreadable);
}

}  // namespace
}  // namespace knowledge_core
