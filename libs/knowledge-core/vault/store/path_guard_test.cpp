// The path guard, respelling, the note-name rule and the vault's identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/temp.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kOnlyRelative = "폴더 내부 상대 경로만 사용할 수 있습니다.";
constexpr std::string_view kSpecial = "상위 경로나 특수 경로를 사용할 수 없습니다.";
constexpr std::string_view kLinked = "연결된 경로는 지원하지 않습니다.";

// "한글" spelled composed and decomposed.
const std::string kNfc = "\xED\x95\x9C\xEA\xB8\x80";
const std::string kNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";

TEST(PathGuard, ResolvesPlainPaths) {
  testing::TempVault tv;
  tv.write("a/b/note.md", "x");
  const auto& v = tv.vault();
  struct Case {
    std::string_view in;
    sfs::path want;
  } cases[] = {
      {"", tv.root()},
      {"a", tv.root() / "a"},
      {"a/b", tv.root() / "a/b"},
      {"a//b", tv.root() / "a/b"},
      {"a/b/", tv.root() / "a/b"},
      {"a/./b/note.md", tv.root() / "a/b/note.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = v.path(c.in, false);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, c.want);
  }
}

TEST(PathGuard, RefusesSpecialAndForeignText) {
  testing::TempVault tv;
  tv.write("a/b.md", "x");
  struct Case {
    std::string in;
    std::string_view message;
  } cases[] = {
      {"/a", kOnlyRelative},
      {"a\\b.md", kOnlyRelative},
      {"a:b.md", kOnlyRelative},
      {"a\tb.md", kOnlyRelative},
      {std::string("a\0b", 3), kOnlyRelative},
      {"a\x7f", kOnlyRelative},
      {"a\xC2\x85", kOnlyRelative},  // U+0085, a C1 control
      {"a\xFF.md", kOnlyRelative},   // not UTF-8
      {"./a", kSpecial},
      {".", kSpecial},
      {"a/../a/b.md", kSpecial},
      {"..", kSpecial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = tv.vault().path(c.in, true);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), vault::error("INVALID_PATH", c.message));
  }
}

TEST(PathGuard, MissingLastComponent) {
  testing::TempVault tv;
  tv.write("dir/old.md", "x");
  const auto& v = tv.vault();
  auto fresh = v.path("dir/new.md", true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, tv.root() / "dir/new.md");

  auto strict = v.path("dir/new.md", false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), vault::error("NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다."));

  auto deep = v.path("missing/new.md", true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, "NOT_FOUND");
}

TEST(PathGuard, RefusesLinksAnywhere) {
  testing::TempVault tv;
  tv.write("real/note.md", "x");
  testing::TempDir outside;
  outside.write("secret.md", "s");
  sfs::create_symlink(tv.root() / "real/note.md", tv.root() / "inner-link.md");
  sfs::create_symlink(tv.root() / "real", tv.root() / "dir-link");
  sfs::create_symlink(outside.path(), tv.root() / "escape");
  sfs::create_symlink(tv.root() / "nowhere", tv.root() / "dangling.md");
  for (std::string_view p : {"inner-link.md", "dir-link", "dir-link/note.md", "escape/secret.md", "dangling.md"}) {
    SCOPED_TRACE(p);
    auto r = tv.vault().path(p, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vault::error("INVALID_PATH", kLinked));
  }
}

TEST(PathGuard, NoticesAMovedOrReplacedRoot) {
  testing::TempVault tv;
  tv.write("a.md", "x");
  auto moved = tv.root().parent_path() / "moved";
  sfs::rename(tv.root(), moved);
  auto gone = tv.vault().path("a.md", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "NOT_FOUND");
  EXPECT_EQ(gone.error().message,
            "열어 둔 폴더를 찾을 수 없습니다. 폴더를 옮기거나 지웠는지, 외장 디스크나 동기화 폴더라면 연결이 "
            "끊기지 않았는지 확인하세요.");

  sfs::create_symlink(moved, tv.root());
  auto linked = tv.vault().path("a.md", false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), vault::error("INVALID_PATH", "열어 둔 폴더의 경로가 바뀌었습니다. 폴더를 다시 열어 주세요."));
}

TEST(PathGuard, RespellsUnicodeNormalisation) {
  testing::TempVault tv;
  tv.write(kNfd + ".md", "decomposed");
  tv.write(kNfd + "/inner.md", "x");
  const auto& v = tv.vault();

  auto file = v.path(kNfc + ".md", false);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, tv.root() / (kNfd + ".md"));  // the on-disk spelling

  auto spelled = v.spelled(kNfc + "/inner.md", false);
  ASSERT_TRUE(spelled);
  EXPECT_EQ(*spelled, kNfd + "/inner.md");
  EXPECT_EQ(v.spelled("", false).value(), "");

  // Two entries that both stand for the name: nothing is respelled.
  testing::TempVault both;
  both.write(kNfd + "-n.md", "1");
  both.write("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB" "\xEA\xB8\x80" "-n.md", "2");  // half decomposed
  auto ambiguous = both.vault().path(kNfc + "-n.md", false);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, "NOT_FOUND");
}

TEST(PathGuard, RespelledLooksOnlyAtNonAsciiNames) {
  testing::TempDir dir;
  dir.write("Readme.md", "");
  EXPECT_EQ(vault::respelled(dir / "readme.md", "readme.md"), std::nullopt);  // case is significant
  dir.write(kNfd + ".md", "");
  EXPECT_EQ(vault::respelled(dir / (kNfc + ".md"), kNfc + ".md"), kNfd + ".md");
  EXPECT_EQ(vault::respelled(dir / "x" / (kNfc + ".md"), kNfc + ".md"), std::nullopt);  // no such folder
}

TEST(NoteName, MarkdownExtensions) {
  struct Case {
    std::string_view path;
    bool note;
  } cases[] = {
      {"a.md", true},         {"a.MD", true},      {"b.Markdown", true}, {"dir/c.mArKdOwN", true},
      {"c.md.txt", false},    {"d", false},        {".md", false},       {"e.mdx", false},
      {"f.md ", false},       {"dir.md/x", false}, {"x/.markdown", false}, {"g.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vault::markdown(c.path), c.note);
  }
}

TEST(Identifiers, DigestAndUid) {
  EXPECT_EQ(vault::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vault::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = vault::uid(), b = vault::uid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

TEST(Identity, DistinctFoldersNeverShareAnId) {
  testing::TempDir dir;
  sfs::create_directories(dir / "Notes");
  sfs::create_directories(dir / "notes");
  auto upper = vault::registry::identity(dir / "Notes");
  auto lower = vault::registry::identity(dir / "notes");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(vault::digest(*upper), vault::digest(*lower));
  EXPECT_EQ(*lower, (dir / "notes").native());
  EXPECT_EQ(*upper, (dir / "Notes").native());

  // Same folder, same id; a renamed folder gets another.
  EXPECT_EQ(vault::registry::identity(dir / "notes").value(), *lower);
  sfs::rename(dir / "notes", dir / "renamed");
  EXPECT_NE(vault::registry::identity(dir / "renamed").value(), *lower);

  // A link spelled like the folded form is not a case-folding file system.
  sfs::create_directories(dir / "Mixed");
  sfs::create_symlink(dir / "Mixed", dir / "mixed");
  EXPECT_EQ(vault::registry::identity(dir / "Mixed").value(), (dir / "Mixed").native());

  auto missing = vault::registry::identity(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
}

TEST(Identity, AlreadyFoldedPathKeepsTheFoldedForm) {
  testing::TempDir dir;
  sfs::create_directories(dir / "lower-case");
  auto folded = vault::registry::identity(dir / "lower-case");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (dir / "lower-case").native());
}

TEST(VaultHandle, FieldsAndSharedFlags) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  EXPECT_EQ(v.name(), "notes");
  EXPECT_EQ(v.state(), tv.state_folder() / v.id());
  EXPECT_EQ(v.id().size(), 64u);
  Vault copy = v;
  EXPECT_FALSE(copy.stamps_verified());
  v.mark_stamps_verified();
  EXPECT_TRUE(copy.stamps_verified());
  copy.forget_checks();
  EXPECT_FALSE(v.stamps_verified());
}

}  // namespace
}  // namespace knowledge_core
