// Power cuts: every write not synced is lost (testing::FaultEnv), at each
// step of a save; the note is whole, old or new, and reopening settles it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fault.h"
#include "testing/fault_env.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

constexpr int kCut = 42;
constexpr std::string_view kAfterReturn = "(returned)";

std::string g_cut_at;
testing::FaultEnv* g_env = nullptr;

[[noreturn]] void cut_now() {
  auto cut = g_env->power_cut();
  ::_exit(cut ? kCut : 3);
}

void cut_here(std::string_view point) {
  if (point == g_cut_at) cut_now();
}

// Runs `body` in a child whose power fails at the named point (or right
// after `body` returns); kCut when it did.
int run_until_cut(std::string_view point, const std::function<void(const Vault&)>& body, const Vault& vault) {
  g_cut_at = std::string(point);
  testing::Child child([&](testing::Child&) {
    testing::FaultEnv env;
    g_env = &env;
    platform::fault::set_hook(cut_here);
    body(vault.with_env(env));
    if (point == kAfterReturn) cut_now();
    return 0;
  });
  return child.wait();
}

std::optional<std::string> file_text(const testing::TempVault& tv, const char* rel) {
  if (!sfs::exists(tv.root() / rel)) return nullopt;
  return tv.read(rel);
}

// The model itself: what a cut keeps after each way of replacing a file.
TEST(PowerCut, KeepsOnlyWhatWasSynced) {
  using Step = std::function<void(testing::FaultEnv&, const platform::Directory&)>;
  auto temp_written = [](bool synced) {
    return [synced](testing::FaultEnv& env, const platform::Directory& dir) {
      auto fd = env.create_exclusive(dir, ".tmpAAAAAA", 0600);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(env.write_all(*fd, "new"));
      if (synced) ASSERT_TRUE(env.sync(*fd));
      ASSERT_TRUE(env.rename(dir, ".tmpAAAAAA", "note.md", /*replace=*/true));
    };
  };
  Step folder_synced = [](testing::FaultEnv& env, const platform::Directory& dir) { ASSERT_TRUE(env.sync_folder(dir)); };
  Step removed = [](testing::FaultEnv& env, const platform::Directory& dir) { ASSERT_TRUE(env.remove(dir, "note.md")); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"rename without the folder's sync", {temp_written(true)}, "old"},
      {"rename of an unsynced file, folder synced", {temp_written(false), folder_synced}, ""},
      {"synced file, rename, folder synced", {temp_written(true), folder_synced}, "new"},
      {"unlink without the folder's sync", {removed}, "old"},
      {"unlink, folder synced", {removed, folder_synced}, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("note.md", "old");
    auto folder = platform::Directory::open(dir.path());
    ASSERT_TRUE(folder);
    testing::FaultEnv env;
    for (const auto& step : c.steps) step(env, *folder);
    ASSERT_TRUE(env.power_cut());
    std::optional<std::string> left;
    if (sfs::exists(dir / "note.md")) left = dir.read("note.md");
    EXPECT_EQ(left, c.left);
    EXPECT_FALSE(sfs::exists(dir / ".tmpAAAAAA"));
  }
}

TEST(PowerCut, EveryStepOfTheSaveLeavesOldOrNewAndReopens) {
  // The folder's sync is the step after which the new text must survive;
  // a delete writes no temporary file.
  struct Point {
    const char* name;
    bool durable;
    bool writes_text;
  };
  const Point points[] = {{"mutate:pending-written", false, false}, {"swap:written", false, true},
                          {"swap:synced", false, true},            {"swap:checked", false, false},
                          {"swap:renamed", false, false},          {"mutate:folder-synced", true, false},
                          {"mutate:finished", true, false},        {kAfterReturn.data(), true, false}};
  enum class Kind { create, update, remove };
  const std::pair<const char*, Kind> kinds[] = {{"create", Kind::create}, {"update", Kind::update}, {"delete", Kind::remove}};
  const std::string old_text = "오래된 내용\n", new_text = "새 내용\n";

  for (const auto& [kind_name, kind] : kinds) {
    for (const auto& point : points) {
      if (point.writes_text && kind == Kind::remove) continue;
      SCOPED_TRACE(std::string(kind_name) + ", power lost at " + point.name);
      testing::TempVault tv;
      std::optional<std::string> revision;
      if (kind != Kind::create) {
        auto made = tv.vault().mutate("setup", "note.md", nullopt, old_text);
        ASSERT_TRUE(made && *made);
        revision = (*made)->revision;
      }
      std::optional<std::string_view> expected, content;
      if (revision) expected = *revision;
      if (kind != Kind::remove) content = new_text;
      std::optional<std::string> before = kind == Kind::create ? nullopt : std::optional(old_text);
      std::optional<std::string> after = kind == Kind::remove ? nullopt : std::optional(new_text);

      int status = run_until_cut(
          point.name, [&](const Vault& v) { (void)v.mutate("req", "note.md", expected, content); }, tv.vault());
      ASSERT_EQ(status, kCut);

      auto on_disk = file_text(tv, "note.md");
      EXPECT_TRUE(on_disk == before || on_disk == after) << on_disk.value_or("(none)");
      if (point.durable) EXPECT_EQ(on_disk, after);

      auto opened = Vault::open(tv.root(), tv.state_folder());
      ASSERT_TRUE(opened) << opened.error();
      const Vault& reopened = *opened;
      {
        auto db = reopened.database();
        ASSERT_TRUE(db);
        auto journal = db->query_text("SELECT status FROM journal WHERE request='req'");
        EXPECT_EQ(journal.value_or("(none)"), on_disk == after ? "committed" : "aborted");
        EXPECT_EQ(db->query_integer("SELECT count(*) FROM journal WHERE status='pending'").value(), 0);
      }
      auto replay = reopened.mutate("req", "note.md", expected, content);
      ASSERT_TRUE(replay) << replay.error();
      EXPECT_EQ(file_text(tv, "note.md"), after);
      auto listed = reopened.list("");
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), after ? 1u : 0u);
      for (auto& e : sfs::directory_iterator(tv.root()))
        EXPECT_FALSE(vault::temp_file_name(e.path().filename().native())) << e.path();
    }
  }
}

}  // namespace
}  // namespace knowledge_core
