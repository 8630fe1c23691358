// Listing, bounded note reads, stamps and the identity rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;

std::vector<std::string> names(const std::vector<VaultEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(List, FoldersFirstThenByLowerCasedName) {
  testing::TempVault tv;
  tv.write(".hidden.md", "");
  tv.write("b.md", "");
  tv.write("A.md", "");
  tv.write("img.png", "");
  tv.write("c.MARKDOWN", "");
  tv.write("z/inner.md", "");
  tv.write("Y/inner.md", "");
  tv.write("bad:name.md", "");
  sfs::create_symlink(tv.root() / "b.md", tv.root() / "link.md");
  ::mkfifo((tv.root() / "pipe.md").c_str(), 0600);

  auto root = tv.vault().list("");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(names(*root), (std::vector<std::string>{"Y", "z", "A.md", "b.md", "c.MARKDOWN"}));
  EXPECT_EQ(root->front(), (VaultEntry{"Y", "Y", true}));
  EXPECT_EQ(root->back(), (VaultEntry{"c.MARKDOWN", "c.MARKDOWN", false}));
  EXPECT_EQ(json::dump(root->front().to_json()), R"({"path":"Y","name":"Y","directory":true})");

  auto sub = tv.vault().list("z/");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ(sub->front().path, "z/inner.md");

  EXPECT_EQ(tv.vault().list("nope").error().code, "NOT_FOUND");
  EXPECT_EQ(tv.vault().list("../x").error().code, "INVALID_PATH");
}

TEST(List, NamesEqualAfterLowerCasingKeepListingOrder) {
  testing::TempVault tv;
  tv.write("Note.md", "");
  tv.write("note.md", "");
  auto raw = platform::list_names(tv.root());
  std::vector<std::string> on_disk_order;
  for (auto& n : *raw) on_disk_order.push_back(n);
  auto listed = tv.vault().list("");
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), on_disk_order);
}

TEST(List, TenThousandEntriesAtMost) {
  testing::TempVault tv;
  for (int i = 0; i < 10'000; ++i) {
    int fd = ::open((tv.root() / ("n" + std::to_string(i) + ".md")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  tv.write(".ignored.md", "");
  tv.write("ignored.txt", "");
  auto full = tv.vault().list("");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 10'000u);
  tv.write("one-more.md", "");
  auto over = tv.vault().list("");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), vault::error("TOO_LARGE", "한 폴더에 항목이 너무 많습니다."));
}

TEST(NoteBytes, LimitsEncodingAndKinds) {
  testing::TempVault tv;
  tv.write("exact.md", std::string(kNoteLimitBytes, 'a'));
  tv.write("over.md", std::string(kNoteLimitBytes + 1, 'a'));
  tv.write("latin1.md", "caf\xE9");
  tv.write("a.txt", "text");
  tv.write("dir.md/x.md", "");
  ::mkfifo((tv.root() / "fifo.md").c_str(), 0600);
  const auto& v = tv.vault();

  auto exact = v.note_bytes("exact.md");
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), kNoteLimitBytes);
  EXPECT_EQ(v.note_bytes("missing.md").value(), std::nullopt);

  struct Case {
    std::string_view path;
    VaultError error;
  } cases[] = {
      {"over.md", vault::error("TOO_LARGE", "Markdown 파일 읽기 한도(10 MiB)를 초과했습니다.")},
      {"latin1.md", vault::error("INVALID_ENCODING", "UTF-8 Markdown 파일만 지원합니다.")},
      {"a.txt", vault::error("INVALID_PATH", "Markdown 파일을 선택하세요.")},
      {"dir.md", vault::error("INVALID_PATH", "Markdown 파일을 선택하세요.")},
      {"fifo.md", vault::error("INVALID_PATH", "Markdown 파일을 선택하세요.")},
      {"../x.md", vault::error("INVALID_PATH", "상위 경로나 특수 경로를 사용할 수 없습니다.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = v.note_bytes(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NoteStamps, StampAndModifiedTime) {
  testing::TempVault tv;
  auto file = tv.write("a.md", "12345");
  sfs::create_symlink(file, tv.root() / "link.md");
  timespec times[2] = {{1'700'000'000, 500'000}, {1'700'000'000, 500'000}};  // 0.5 ms past a second
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto stamp = tv.vault().note_stamp("a.md");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (NoteStamp{1'700'000'000'000'500'000, 5}));
  EXPECT_EQ(tv.vault().modified_at("a.md"), 1'700'000'000'000.5);
  EXPECT_FALSE(tv.vault().note_stamp("link.md"));
  EXPECT_FALSE(tv.vault().note_stamp("missing.md"));

  timespec before_epoch[2] = {{-2, 500'000'000}, {-2, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(tv.vault().modified_at("a.md"), -1500.0);
}

TEST(Observe, IdentityFollowsTheBytes) {
  testing::TempVault tv;
  tv.write("a.md", "one");
  auto db = tv.vault().database();
  ASSERT_TRUE(db);
  auto first = tv.vault().observe(*db, "a.md", "one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->vault_id, tv.vault().id());
  EXPECT_EQ(first->content, "one");
  EXPECT_TRUE(first->modified_at);

  auto same = tv.vault().observe(*db, "a.md", "one");
  EXPECT_EQ(same->document_id, first->document_id);
  EXPECT_EQ(same->revision, first->revision);

  ASSERT_TRUE(db->exec("UPDATE documents SET needs_index=0"));
  auto again = tv.vault().observe(*db, "a.md", "one");
  EXPECT_EQ(db->query_integer("SELECT needs_index FROM documents").value(), 0) << "unchanged keeps the flag";

  auto edited = tv.vault().observe(*db, "a.md", "two");
  EXPECT_EQ(edited->document_id, first->document_id);
  EXPECT_NE(edited->revision, first->revision);
  EXPECT_EQ(db->query_integer("SELECT needs_index FROM documents").value(), 1);

  ASSERT_TRUE(db->exec("UPDATE documents SET deleted=1"));
  auto reborn = tv.vault().observe(*db, "a.md", "two");
  EXPECT_NE(reborn->document_id, first->document_id);
  EXPECT_EQ(db->query_integer("SELECT deleted FROM documents").value(), 0);

  auto bad = tv.vault().observe(*db, "a.md", "\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), vault::error("INVALID_ENCODING", "UTF-8 파일만 지원합니다."));
}

}  // namespace
}  // namespace knowledge_core
