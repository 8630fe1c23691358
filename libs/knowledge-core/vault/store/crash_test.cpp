// Saves killed with SIGKILL at every step of the save path, then recovered;
// and two processes saving one note at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/fault.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

std::string g_kill_at;

void kill_here(std::string_view point) {
  if (point == g_kill_at) ::raise(SIGKILL);
}

// Runs `body` in a child that dies at the named point; returns the child's status.
int run_until(std::string_view point, const std::function<void()>& body) {
  g_kill_at = std::string(point);
  testing::Child child([&](testing::Child&) {
    platform::fault::set_hook(kill_here);
    body();
    return 0;
  });
  return child.wait();
}

const char* kSavePoints[] = {"mutate:pending-written", "swap:written",   "swap:synced",      "swap:checked",
                             "swap:renamed",           "mutate:folder-synced", "mutate:finished", "(never)"};

enum class Kind { create, update, remove };

struct Scenario {
  const char* name;
  Kind kind;
};

std::optional<std::string> file_text(const testing::TempVault& tv, const char* rel) {
  if (!sfs::exists(tv.root() / rel)) return nullopt;
  return tv.read(rel);
}

std::vector<std::string> hidden_names(const sfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : sfs::directory_iterator(dir))
    if (e.path().filename().native().starts_with('.')) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashSafety, TheNextSaveRemovesTemporaryFilesOfAKilledOne) {
  testing::TempVault tv;
  sfs::create_directories(tv.root() / "a");
  int status = run_until("swap:synced", [&] { (void)tv.vault().mutate("killed", "a/n.md", nullopt, "text"); });
  ASSERT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(hidden_names(tv.root() / "a").size(), 1u) << "the killed save left its temporary file";
  // Names of the pattern go; anything else stays, whatever it looks like.
  tv.write("a/.tmpAbC123", "stray");
  const std::vector<std::string> kept = {".tmp", ".tmpAbC12", ".tmpAbC1234", ".tmp-bC123", ".tmpAbC12_", "tmpAbC123x"};
  for (const auto& n : kept) tv.write("a/" + n, "user's");
  sfs::create_directories(tv.root() / "a/.tmpFolder/.tmpAbC123");
  tv.write("b/.tmpXyZ789", "another folder's");

  ASSERT_TRUE(tv.vault().mutate("next", "a/m.md", nullopt, "next"));
  std::vector<std::string> want = {".tmpFolder"};
  for (const auto& n : kept)
    if (n.starts_with('.')) want.push_back(n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hidden_names(tv.root() / "a"), want);
  EXPECT_TRUE(sfs::exists(tv.root() / "a/tmpAbC123x"));
  EXPECT_TRUE(sfs::exists(tv.root() / "a/.tmpFolder/.tmpAbC123"));
  EXPECT_TRUE(sfs::exists(tv.root() / "b/.tmpXyZ789")) << "only the folder saved to is swept";
}

TEST(CrashSafety, EveryStepOfTheSavePathRecovers) {
  const Scenario scenarios[] = {{"create", Kind::create}, {"update", Kind::update}, {"delete", Kind::remove}};
  const std::string old_text = "오래된 내용\n", new_text = "새 내용\n";
  for (const auto& sc : scenarios) {
    for (const char* point : kSavePoints) {
      SCOPED_TRACE(std::string(sc.name) + " killed at " + point);
      testing::TempVault tv;
      std::optional<std::string> revision;
      if (sc.kind != Kind::create) {
        auto made = tv.vault().mutate("setup", "note.md", nullopt, old_text);
        ASSERT_TRUE(made && *made);
        revision = (*made)->revision;
      }
      std::optional<std::string_view> expected, content;
      if (revision) expected = *revision;
      if (sc.kind != Kind::remove) content = new_text;
      std::optional<std::string> before = sc.kind == Kind::create ? nullopt : std::optional(old_text);
      std::optional<std::string> after = sc.kind == Kind::remove ? nullopt : std::optional(new_text);

      int status = run_until(point, [&] { (void)tv.vault().mutate("req", "note.md", expected, content); });
      EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;

      // Whole old or whole new, never a mixture or an empty file.
      auto on_disk = file_text(tv, "note.md");
      EXPECT_TRUE(on_disk == before || on_disk == after) << on_disk.value_or("(none)");

      // Opening the vault again, as after a restart, settles the journal.
      auto opened = Vault::open(tv.root(), tv.state_folder());
      ASSERT_TRUE(opened) << opened.error();
      const Vault& reopened = *opened;
      {
        auto db = reopened.database();
        ASSERT_TRUE(db);
        auto st = db->query_text("SELECT status FROM journal WHERE request='req'");
        std::string status_text = st.value_or("(none)");
        if (on_disk == after) {
          EXPECT_EQ(status_text, "committed");
          auto doc = db->query_text("SELECT revision FROM journal WHERE request='req'").value();
          if (after) {
            EXPECT_EQ(db->query_text("SELECT revision FROM documents WHERE path='note.md'").value(), doc);
          }
        } else {
          EXPECT_TRUE(status_text == "aborted") << status_text;
        }
        EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE status='pending'").value(), 0);
      }
      std::string committed_revision;
      if (on_disk == after && after) {
        auto snap = reopened.read("note.md");
        ASSERT_TRUE(snap) << snap.error();
        committed_revision = snap->revision;
      }

      // The same request again: the first result if it landed, else it runs now.
      auto replay = reopened.mutate("req", "note.md", expected, content);
      ASSERT_TRUE(replay) << replay.error();
      EXPECT_EQ(file_text(tv, "note.md"), after);
      if (after) {
        ASSERT_TRUE(*replay);
        EXPECT_EQ((*replay)->content, *after);
        if (!committed_revision.empty()) {
          EXPECT_EQ((*replay)->revision, committed_revision);
        }
      } else {
        EXPECT_FALSE(*replay);
      }
      // A temporary file left by the kill is hidden from the listing.
      auto listed = reopened.list("");
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), after ? 1u : 0u);
    }
  }
}

TEST(CrashSafety, RecoveryItselfCanBeInterrupted) {
  for (const char* point : {"recover:backup-written", "recover:row-settled"}) {
    SCOPED_TRACE(point);
    testing::TempVault tv;
    auto made = tv.vault().mutate("setup", "note.md", nullopt, "old");
    ASSERT_TRUE(made && *made);
    std::string revision = (*made)->revision;
    EXPECT_EQ(run_until("swap:renamed", [&] { (void)tv.vault().mutate("req", "note.md", revision, "new"); }),
              128 + SIGKILL);
    EXPECT_EQ(run_until(point, [&] { (void)tv.vault().read("note.md"); }), 128 + SIGKILL);

    auto read = tv.vault().read("note.md");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->content, "new");
    auto db = tv.vault().database();
    EXPECT_EQ(db->query_text("SELECT status FROM journal WHERE request='req'").value(), "committed");
    for (auto& e : sfs::directory_iterator(tv.vault().state() / "recovery-backups"))
      EXPECT_NE(e.path().extension(), ".partial");
  }
}

TEST(CrashSafety, TwoProcessesSavingOneNoteNeverLoseAnUpdate) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    testing::TempVault tv;
    auto made = tv.vault().mutate("setup", "note.md", nullopt, "base");
    ASSERT_TRUE(made && *made);
    std::string revision = (*made)->revision;

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto saver = [&](std::string text) {
      return std::make_unique<testing::Child>([&, text](testing::Child&) {
        char c;
        if (::read(go[0], &c, 1) != 1) return 2;
        auto r = tv.vault().mutate("req-" + text, "note.md", revision, text);
        if (r) return 0;
        if (r.error().code == code::conflict) return 10;
        if (r.error().code == code::busy) return 11;
        return 1;
      });
    };
    auto a = saver("from A");
    auto b = saver("from B");
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    int sa = a->wait(), sb = b->wait();
    ::close(go[0]);
    ::close(go[1]);

    ASSERT_TRUE((sa == 0) != (sb == 0)) << sa << " " << sb;
    int loser = sa == 0 ? sb : sa;
    EXPECT_TRUE(loser == 10 || loser == 11) << loser;
    EXPECT_EQ(tv.read("note.md"), sa == 0 ? "from A" : "from B");
    auto db = tv.vault().database();
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE status='pending'").value(), 0);
  }
}

}  // namespace
}  // namespace knowledge_core
