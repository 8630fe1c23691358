#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "agents/environment.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

namespace fs = std::filesystem;

Environment base() {
  Environment env;
  env.home = "/home/u";
  env.search_dirs = {"/usr/bin", "/home/u/.local/bin"};
  return env;
}

TEST(LoginShell, AnswerMergesAfterOurFolders) {
  struct Case {
    std::string output;
    std::vector<fs::path> dirs;
    std::optional<fs::path> claude, codex;
  } cases[] = {
      // Two absolute folders (one already listed), a relative one and an empty entry.
      {"MLF\t/opt/a/bin:rel/bin::/usr/bin/:/opt/b\t\t/codex\n",
       {"/usr/bin", "/home/u/.local/bin", "/opt/a/bin", "/opt/b"}, std::nullopt, fs::path("/codex")},
      // Profile noise before the answer, a carriage return, and an earlier marker line: the last one wins.
      {"welcome\nMLF\t/old\t/c0\t\nmore noise\r\nMLF\t/new\t /claude \t\r\n",
       {"/usr/bin", "/home/u/.local/bin", "/new"}, fs::path("/claude"), std::nullopt},
      // Pieces missing.
      {"MLF\t/only\n", {"/usr/bin", "/home/u/.local/bin", "/only"}, std::nullopt, std::nullopt},
      // No answer line (a line of just the marker is too short).
      {"MLF\nno answer\n", {"/usr/bin", "/home/u/.local/bin"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto env = Environment::with_probe_answer(base(), c.output);
    EXPECT_EQ(env.search_dirs, c.dirs);
    EXPECT_EQ(env.claude_config_dir, c.claude);
    EXPECT_EQ(env.codex_home, c.codex);
  }
  // A folder this process already has wins over the shell's.
  auto own = base();
  own.claude_config_dir = "/mine";
  EXPECT_EQ(Environment::with_probe_answer(own, "MLF\t\t/theirs\t\n").claude_config_dir, fs::path("/mine"));
}

TEST(LoginShell, ProbeRunsThroughTheUsersShellProfile) {
  testing::TempDir dir;
  // A "login shell" whose profile talks and sets its own folders, then runs the probe.
  auto shell = dir.write_executable("shell", "#!/bin/sh\necho 'Last login: today'\n"
                                              "PATH=/profile/bin:$PATH CLAUDE_CONFIG_DIR= CODEX_HOME=/profile/codex "
                                              "exec /bin/sh -c \"$2\"\n");
  testing::ScopedEnv env("SHELL", shell.string());
  auto completed = Environment::with_login_shell(base());
  ASSERT_GE(completed.search_dirs.size(), 3u);
  EXPECT_EQ(completed.search_dirs[2], fs::path("/profile/bin"));
  EXPECT_FALSE(completed.claude_config_dir);
  EXPECT_EQ(completed.codex_home, fs::path("/profile/codex"));
}

TEST(LoginShell, HangingShellIsKilledWithItsChildrenAtFiveSeconds) {
  testing::TempDir dir;
  auto pid_file = dir / "child.pid";
  auto shell = dir.write_executable("shell", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() +
                                                 "'\nprintf 'MLF\\t/late\\t\\t\\n'\nsleep 10\n");
  testing::ScopedEnv env("SHELL", shell.string());
  auto start = std::chrono::steady_clock::now();
  auto completed = Environment::with_login_shell(base());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_EQ(completed.search_dirs, base().search_dirs);  // its answer came too late to count
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Gone, or killed and waiting to be reaped by whoever adopted it.
  auto ended = [&] {
    if (::kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z" || state == "X";
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the profile's child outlived the shell";
}

TEST(LoginShell, MissingShellLeavesTheEnvironment) {
  testing::ScopedEnv env("SHELL", "/nonexistent/shell");
  EXPECT_EQ(Environment::with_login_shell(base()).search_dirs, base().search_dirs);
}

}  // namespace
}  // namespace knowledge_core::agents
