// Where the agents' programs and folders are looked for, with every location
// given by the test: no real home folder or system folder is consulted.
#include "agents/environment.h"

#include <gtest/gtest.h>

#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

using Paths = std::vector<fs::path>;

EnvironmentInputs inputs_for(const fs::path& home) {
  return EnvironmentInputs{.home = home.string(), .system_bin_dirs = {"/sys-a", "/sys-b"}};
}

Paths fixed_dirs(const fs::path& home) {
  return {home / ".local/bin", "/sys-a", "/sys-b", home / ".npm-global/bin", home / ".volta/bin", home / ".bun/bin"};
}

TEST(Environment, BuiltFromVariablesAndFixedFolders) {
  testing::TempDir dir;
  const auto home = dir.path();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    Paths from_path;
  } cases[] = {
      {"unset PATH", std::nullopt, {}},
      {"empty and relative entries dropped", ":bin:/usr/bin", {"/usr/bin"}},
      {"duplicates kept", "/usr/bin:/sys-a:/usr/bin", {"/usr/bin", "/sys-a", "/usr/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs_for(home);
    in.path = c.path;
    auto env = Environment::from(in);
    ASSERT_TRUE(env) << env.error();
    Paths want = c.from_path;
    for (const auto& d : fixed_dirs(home)) want.push_back(d);
    EXPECT_EQ(env->search_dirs, want);
  }

  auto in = inputs_for(home);
  in.claude_config_dir = "";
  in.codex_home = "relative/codex";
  auto env = Environment::from(in);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->home, home);
  EXPECT_EQ(env->claude_config_dir, std::nullopt);
  EXPECT_EQ(env->codex_home, fs::path("relative/codex"));  // used as given

  auto homeless = Environment::from(EnvironmentInputs{});
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), vault::error("IO_ERROR", "홈 폴더를 찾지 못했습니다."));
}

TEST(Environment, NodeVersionFoldersInDescendingPathOrder) {
  testing::TempDir dir;
  const auto home = dir.path();
  auto nvm = home / ".nvm/versions/node";
  fs::create_directories(nvm / "v20.11.0/bin");
  fs::create_directories(nvm / "v9.4.0/bin");
  fs::create_directories(nvm / "v18.0.0/lib");  // neither installation nor bin
  dir.write(".nvm/versions/node/README", "a file, not a version");
  auto fnm = home / ".local/share/fnm/node-versions";
  fs::create_directories(fnm / "v22.1.0/installation/bin");
  fs::create_directories(fnm / "v21.0.0/installation");

  EXPECT_EQ(node_version_bins(nvm), (Paths{nvm / "v9.4.0/bin", nvm / "v20.11.0/bin"}));
  EXPECT_EQ(node_version_bins(home / "missing"), Paths{});

  auto env = Environment::from(inputs_for(home));
  ASSERT_TRUE(env);
  Paths want = fixed_dirs(home);
  for (const auto& d :
       {fnm / "v22.1.0/installation/bin", fnm / "v21.0.0/installation", nvm / "v9.4.0/bin", nvm / "v20.11.0/bin"})
    want.push_back(d);
  EXPECT_EQ(env->search_dirs, want);
}

TEST(Environment, LocateTakesTheFirstExecutableFile) {
  testing::TempDir dir;
  auto real = dir.write_executable("elsewhere/claude-real", "#!/bin/sh\n");
  fs::create_directories(dir / "a");
  fs::create_symlink(dir / "nowhere", dir / "a/claude");  // broken link
  fs::create_directories(dir / "b/claude");               // a folder
  dir.write("c/claude", "#!/bin/sh\n");                   // no execute bit
  fs::create_directories(dir / "d");
  fs::create_symlink(real, dir / "d/claude");  // link to an executable
  dir.write_executable("e/claude", "#!/bin/sh\n");
  dir.write_executable("e/codex", "#!/bin/sh\n");
  dir.write_executable("f/codex", "#!/bin/sh\n");

  Environment env{.home = dir.path(),
                  .search_dirs = {dir / "a", dir / "b", dir / "c", dir / "d", dir / "e", dir / "f"}};
  EXPECT_EQ(env.locate(AgentKind::claude_code), dir / "d/claude");  // the link's own path
  EXPECT_EQ(env.locate(AgentKind::codex), dir / "e/codex");
  env.search_dirs = {dir / "a", dir / "b", dir / "c"};
  EXPECT_EQ(env.locate(AgentKind::claude_code), std::nullopt);
}

TEST(Environment, SkillFolders) {
  Environment env{.home = "/h", .codex_home = fs::path("/codex-home")};
  EXPECT_EQ(env.skill_dir_named(AgentKind::claude_code, "mlf"), fs::path("/h/.claude/skills/mlf"));
  EXPECT_EQ(env.skill_dir_named(AgentKind::codex, "mlf"), fs::path("/h/.agents/skills/mlf"));
  env.claude_config_dir = "/cc";
  EXPECT_EQ(env.skill_dir_named(AgentKind::claude_code, "mindloft"), fs::path("/cc/skills/mindloft"));
}

TEST(Environment, StableBinaryPrefersTheLinkThatLeadsHere) {
  testing::TempDir dir;
  auto program = dir.write_executable("app/mindloft", "");
  auto copy = dir.write_executable("copy/mindloft", "");
  fs::create_directories(dir / "bin");
  auto link = dir / "bin/mindloft";

  EXPECT_EQ(stable_binary(program, link), program);  // no link
  fs::create_symlink(copy, link);
  EXPECT_EQ(stable_binary(program, link), program);  // a link to another copy
  fs::remove(link);
  fs::create_symlink(program, link);
  EXPECT_EQ(stable_binary(program, link), link);
  // The running path itself is canonicalised first.
  fs::create_symlink(dir / "app", dir / "app-link");
  EXPECT_EQ(stable_binary(dir / "app-link/mindloft", link), link);
  EXPECT_EQ(stable_binary(dir / "gone/mindloft", dir / "nothing"), dir / "gone/mindloft");
}

TEST(Environment, DisplayPath) {
  EXPECT_EQ(display_path("/Users/me/My Notes"), "/Users/me/My Notes");
  EXPECT_EQ(display_path(fs::path(std::string("/tmp/a\xff"
                                              "b"))),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(display_path(R"(\\?\C:\x)"), R"(C:\x)");
  EXPECT_EQ(display_path(R"(\\?\UNC\server\share)"), R"(\\server\share)");
}

}  // namespace
}  // namespace knowledge_core::agents
