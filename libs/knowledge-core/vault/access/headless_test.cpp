// The headless access modes: who may do what, the name and folder rules, and
// the create road with its folders and idempotency.
#include "vault/access/headless.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp.h"

namespace knowledge_core {
namespace {

constexpr std::string_view kRequests = "cli-create:";

namespace sfs = std::filesystem;

const VaultError kCreateOnlyRefusal = vault::error("PERMISSION_DENIED", "이 요청은 새 문서 생성만 허용합니다.");
const VaultError kReadOnlyRefusal = vault::error("PERMISSION_DENIED", "이 요청은 문서 읽기만 허용합니다.");

// A notes folder and a state folder, opened in whichever mode a test needs.
struct Folders {
  testing::TempDir dir;
  sfs::path root = dir / "notes";
  sfs::path state = dir / "state";
  Folders() { sfs::create_directories(root); }

  HeadlessAccess read_only() const { return HeadlessAccess::read_only(root, state).value(); }
  HeadlessAccess create_only(std::string inbox = "Inbox_MLF") const {
    return HeadlessAccess::create_only(root, state, std::move(inbox)).value();
  }
  HeadlessAccess both(std::string inbox = "Inbox_MLF") const {
    return HeadlessAccess::read_and_create(root, state, std::move(inbox)).value();
  }
  void write(std::string_view rel, std::string_view bytes) const { dir.write("notes/" + std::string(rel), bytes); }
};

TEST(HeadlessRules, PortableFileNames) {
  struct Case {
    std::string name;
    bool invalid;
  } cases[] = {
      {"2025-01-01 회의.md", false},
      {"COM0.md", false},
      {"CONSOLE.md", false},
      {"con-notes.md", false},
      {std::string(240, 'a'), false},
      {".hidden.md", false},
      {"", true},
      {std::string(241, 'a'), true},
      {"name.md ", true},
      {"name.", true},
      {"a/b.md", true},
      {"a\\b.md", true},
      {"a:b.md", true},
      {"what?.md", true},
      {"star*.md", true},
      {"pipe|.md", true},
      {"q\".md", true},
      {"<x>.md", true},
      {"tab\t.md", true},
      {"del\x7F.md", true},
      {"c1\u0085.md", true},
      {"con.md", true},
      {"Nul.txt", true},
      {"COM3", true},
      {"lpt9.notes.md", true},
      {"aux", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headless::invalid_name(c.name), c.invalid);
  }
}

TEST(HeadlessRules, RelativeAndCreateFolders) {
  const std::string inside = "Vault 내부 상대 경로를 사용하세요.";
  const std::string bad_piece = "생성 폴더 이름에 사용할 수 없는 문자가 있습니다.";
  struct Case {
    std::string path;
    std::string relative_error;  // with the empty path refused; "" = accepted
    std::string inbox_error;
  } cases[] = {
      {"", "문서 상대 경로가 필요합니다.", ""},
      {"Inbox_MLF", "", ""},
      {"a/b/c", "", ""},
      {"메모/2025", "", ""},
      {"a/./b.md", inside, inside},
      {"Inbox_MLF/../x", inside, inside},
      {"/abs", inside, inside},
      {"a//b", inside, inside},
      {"a/", inside, inside},
      {"c:x", inside, inside},
      {"a\\b", inside, inside},
      {"a\nb", inside, inside},
      {"a/con", "", bad_piece},
      {"a/b.", "", bad_piece},
      {"a/b?", "", bad_piece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rel = vault::validate_relative(c.path, false);
    EXPECT_EQ(rel ? "" : rel.error().message, c.relative_error);
    if (!rel) {
      EXPECT_EQ(rel.error().code, "INVALID_PATH");
    }
    auto inbox = headless::validate_inbox(c.path);
    EXPECT_EQ(inbox ? "" : inbox.error().message, c.inbox_error);
  }
  EXPECT_TRUE(vault::validate_relative("", true));
}

TEST(HeadlessAccess, EachModeRefusesWhatItMayNotDo) {
  Folders f;
  f.write("a.md", "alpha");

  auto reader = f.read_only();
  EXPECT_EQ(reader.create_with_parents(kRequests, "n.md", "x", "k", false).error(), kReadOnlyRefusal);
  auto snapshot = reader.read("a.md").value();
  EXPECT_FALSE(reader.index_created(snapshot));

  auto creator = f.create_only();
  EXPECT_FALSE(creator.can_read());
  EXPECT_EQ(creator.read("a.md").error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.list("").error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.index_status().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.reconcile().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.rebuild_index().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.embed_pending("m", nullptr, nullptr).error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.pending_saves().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.state_health().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.reset_state().error(), kCreateOnlyRefusal);
  EXPECT_EQ(creator.context_checked(ContextRequest{.query = "x"}, MeaningSource{}, nullptr, nullptr).error(),
            kCreateOnlyRefusal);
  auto made = creator.create_with_parents(kRequests, "n.md", "new", "k1", false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->relative_path, "Inbox_MLF/n.md");
  EXPECT_EQ(f.dir.read("notes/Inbox_MLF/n.md"), "new");

  auto both = f.both();
  EXPECT_EQ(both.read("Inbox_MLF/n.md").value().content, "new");
  EXPECT_TRUE(both.index_created(*made));
}

TEST(HeadlessAccess, CreateFolderIsCheckedBeforeTheVaultOpens) {
  Folders f;
  auto refused = HeadlessAccess::create_only(f.root, f.state, "Inbox_MLF/../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_PATH");
  EXPECT_FALSE(sfs::exists(f.state));

  auto at_root = f.create_only("");
  auto made = at_root.create_with_parents(kRequests, "top.md", "t", "k", false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->relative_path, "top.md");
}

TEST(HeadlessAccess, ReadAndListPaths) {
  Folders f;
  f.write("folder/n.md", "x");
  f.write("a.md", "y");
  auto access = f.read_only();

  EXPECT_EQ(access.read("").error(), vault::error("INVALID_PATH", "문서 상대 경로가 필요합니다."));
  EXPECT_EQ(access.read("folder/./n.md").error().message, "Vault 내부 상대 경로를 사용하세요.");
  EXPECT_EQ(access.read("../a.md").error().code, "INVALID_PATH");

  auto listed = access.list("folder/");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "folder/n.md");
  EXPECT_EQ(access.list("").value().size(), 2u);
  EXPECT_EQ(access.list("/").error().code, "INVALID_PATH");
  EXPECT_EQ(access.list("a//b").error().code, "INVALID_PATH");
  EXPECT_EQ(access.list("a.md").error(), vault::error("INVALID_PATH", "목록을 볼 폴더를 지정하세요."));
  EXPECT_EQ(access.list("nope").error().code, "NOT_FOUND");
}

TEST(HeadlessCreate, FileNames) {
  Folders f;
  auto access = f.create_only("");
  const std::string refusal = "경로 문자 없이 .md 또는 .markdown 파일명을 지정하세요.";
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"2025-01-01 회의.md", true}, {"Note.MARKDOWN", true}, {".hidden.md", false}, {"a/b.md", false},
      {"notes.txt", false},         {"con.md", false},       {"name.md ", false},   {"name.", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = access.create_with_parents(kRequests, c.name, "x", "key-" + std::to_string(n++), false);
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(made.error(), vault::error("INVALID_PATH", refusal));
    }
  }
}

TEST(HeadlessCreate, KeysAndSize) {
  Folders f;
  auto access = f.create_only("");
  const VaultError bad_key = vault::error("INVALID_REQUEST", "idempotency key는 1~128 bytes여야 합니다.");
  EXPECT_TRUE(access.create_with_parents(kRequests, "k128.md", "x", std::string(128, 'k'), false));
  EXPECT_EQ(access.create_with_parents(kRequests, "k129.md", "x", std::string(129, 'k'), false).error(), bad_key);
  EXPECT_EQ(access.create_with_parents(kRequests, "k0.md", "x", "", false).error(), bad_key);
  EXPECT_EQ(access.create_with_parents(kRequests, "nl.md", "x", "a\nb", false).error(), bad_key);

  EXPECT_TRUE(access.create_with_parents(kRequests, "max.md", std::string(kNoteLimitBytes, 'a'), "max", false));
  EXPECT_EQ(access.create_with_parents(kRequests, "over.md", std::string(kNoteLimitBytes + 1, 'a'), "over", false).error(),
            vault::error("TOO_LARGE", "Markdown 파일은 10 MiB까지 지원합니다."));
  EXPECT_FALSE(sfs::exists(f.root / "over.md"));
}

TEST(HeadlessCreate, SameKeyReplaysOrRefuses) {
  Folders f;
  auto access = f.create_only();
  auto first = access.create_with_parents(kRequests, "n.md", "body", "k1", false).value();
  auto again = access.create_with_parents(kRequests, "n.md", "body", "k1", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->document_id, first.document_id);
  EXPECT_EQ(again->revision, first.revision);

  EXPECT_EQ(access.create_with_parents(kRequests, "n.md", "other body", "k1", false).error().code, "IDEMPOTENCY_MISMATCH");
  EXPECT_EQ(access.create_with_parents(kRequests, "m.md", "body", "k1", false).error().code, "IDEMPOTENCY_MISMATCH");
  EXPECT_FALSE(sfs::exists(f.root / "Inbox_MLF/m.md"));

  // The same key for another create folder is another request.
  auto elsewhere = f.create_only("Other").create_with_parents(kRequests, "n.md", "body", "k1", false);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(elsewhere->relative_path, "Other/n.md");

  // A new key never replaces an existing note.
  EXPECT_EQ(access.create_with_parents(kRequests, "n.md", "body", "k2", false).error().code, "CONFLICT");
  EXPECT_EQ(f.dir.read("notes/Inbox_MLF/n.md"), "body");
}

TEST(HeadlessCreate, CreateFolderAndItsParents) {
  Folders f;
  sfs::create_directories(f.root / "a");

  // Without --parents only the last folder may be missing.
  EXPECT_TRUE(f.create_only("a/b").create_with_parents(kRequests, "n.md", "x", "k", false));
  EXPECT_TRUE(sfs::is_directory(f.root / "a/b"));
  auto no_parent = f.create_only("x/y").create_with_parents(kRequests, "n.md", "x", "k", false);
  EXPECT_EQ(no_parent.error(), vault::error("NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다."));
  EXPECT_FALSE(sfs::exists(f.root / "x"));

  EXPECT_TRUE(f.create_only("x/y/z").create_with_parents(kRequests, "n.md", "x", "k", true));
  EXPECT_TRUE(sfs::is_regular_file(f.root / "x/y/z/n.md"));

  f.write("file", "not a folder");
  auto on_file = f.create_only("file").create_with_parents(kRequests, "n.md", "x", "k", true);
  EXPECT_EQ(on_file.error(), vault::error("INVALID_PATH", "생성 위치가 폴더가 아닙니다."));
  f.write("p/q", "a file in the middle");
  EXPECT_EQ(f.create_only("p/q/r").create_with_parents(kRequests, "n.md", "x", "k", true).error().message,
            "생성 위치가 폴더가 아닙니다.");
}

TEST(HeadlessCreate, NeverThroughALink) {
  Folders f;
  testing::TempDir outside;
  sfs::create_directory_symlink(outside.path(), f.root / "Inbox_MLF");
  auto made = f.create_only().create_with_parents(kRequests, "n.md", "x", "k", false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "INVALID_PATH");
  EXPECT_TRUE(sfs::is_empty(outside.path()));
}

}  // namespace
}  // namespace knowledge_core
