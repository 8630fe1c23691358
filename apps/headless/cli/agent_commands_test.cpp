// The agent commands with an environment of the test's making: agents that
// are not installed anywhere it looks, and a program path of its choosing.
#include "cli/agent_commands.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "testing/fake_agent.h"
#include "testing/temp.h"

namespace mindloft::cli {
namespace {

namespace kc = knowledge_core;
using kc::agents::AgentKind;

std::string contents(int fd) {
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ::pread(fd, out.data(), out.size(), 0);
  return out;
}

struct Place {
  kc::testing::TempDir dir;
  agent::Host host{.env = {.home = dir / "home", .search_dirs = {dir / "bin"}},
                   .executable = dir.write_executable("app/mindloft", ""),
                   .stable_link = dir / "links/mindloft"};
  agent::Scope scope{.vault = dir / "vault"};
  std::filesystem::path state = dir / "state";
  int out = ::memfd_create("out", 0);
  Io io{-1, out, -1};

  Place() {
    dir.write("vault/a.md", "# a\n");
    std::filesystem::create_directories(dir / "home");
  }
  ~Place() { ::close(out); }
};

TEST(AgentCommandsInProcess, AgentNames) {
  using Kinds = std::vector<AgentKind>;
  EXPECT_EQ(agent::kinds(std::nullopt), (Kinds{AgentKind::claude_code, AgentKind::codex}));
  EXPECT_EQ(agent::kinds("codex"), Kinds{AgentKind::codex});
  EXPECT_EQ(agent::kinds("claude"), Kinds{AgentKind::claude_code});
  EXPECT_EQ(agent::kinds("claude-code"), Kinds{AgentKind::claude_code});
  for (const char* wrong : {"Codex", "", "both"}) {
    auto r = agent::kinds(std::string(wrong));
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error(), kc::vault::error("INVALID_REQUEST", "--only는 claude-code 또는 codex 중 하나입니다."));
  }
}

TEST(AgentCommandsInProcess, InstallNeedsAChosenAgentInstalled) {
  Place s;
  kc::testing::FakeAgent claude{.config = s.dir / "home/.claude.json", .log = s.dir / "claude.log"};
  claude.install(s.dir / "bin");
  auto r = agent::install(s.host, s.scope, "codex", {}, s.state, false, s.io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kc::vault::error("NOT_FOUND", "이 컴퓨터에서 Claude Code나 Codex 명령을 찾지 못했습니다."));
  EXPECT_TRUE(claude.calls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(s.dir / "home"));
  EXPECT_EQ(contents(s.out), "");
}

TEST(AgentCommandsInProcess, StatusOfAgentsNotInstalled) {
  Place s;
  ASSERT_TRUE(agent::status(s.host, s.scope, s.state, false, s.io));
  EXPECT_EQ(
      contents(s.out),
      "Claude Code  (명령을 찾지 못함)\n  스킬 없음  MCP 없음\nCodex  (명령을 찾지 못함)\n  스킬 없음  MCP 없음\n");
}

TEST(AgentCommandsInProcess, ConnectionNamesTheStableLink) {
  Place s;
  auto plain = agent::connection(s.scope, s.state, s.host.executable, s.host.stable_link);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->binary, s.host.executable.string());
  EXPECT_EQ(plain->vault, (s.dir / "vault").string());
  std::filesystem::create_directories(s.dir / "links");
  std::filesystem::create_symlink(s.host.executable, s.host.stable_link);
  s.scope.vault = s.dir / "vault/../vault";
  s.scope.inbox = "";
  auto linked = agent::connection(s.scope, s.state, s.host.executable, s.host.stable_link);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->binary, s.host.stable_link.string());
  EXPECT_EQ(linked->vault, (s.dir / "vault").string());  // canonical
  EXPECT_EQ(linked->inbox, "");
}

}  // namespace
}  // namespace mindloft::cli
