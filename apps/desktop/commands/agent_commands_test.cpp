#include <gtest/gtest.h>

#include <atomic>

#include "commands/desk_fixture.h"
#include "testing/fake_agent.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace fs = std::filesystem;
namespace agents = kc::agents;

class Agents : public ::testing::Test {
 protected:
  Agents() {
    fs::create_directories(desk.dir / "home");
    auto& settings = desk.services().settings;
    settings.program_folder = desk.dir / "app";
    desk.dir.write_executable("app/mindloft", "#!/bin/sh\n");
    settings.environment = [this]() -> kc::Result<agents::Environment> {
      ++environments;
      return agents::Environment{.home = desk.dir / "home", .search_dirs = {desk.dir / "bin"}};
    };
    settings.login_shell = [this](agents::Environment env) {
      ++shells;
      return env;
    };
    claude.install(desk.dir / "bin");
    codex.install(desk.dir / "bin");
    id = desk.open(desk.folder("v", {{"a.md", "# a\n"}}));
  }

  std::string args(const std::string& vault, const std::string& inbox, std::optional<bool> skill = std::nullopt,
                   std::optional<bool> mcp = std::nullopt) {
    Json a = {{"vaultId", vault}, {"inbox", inbox}};
    if (skill) a["skill"] = *skill;
    if (mcp) a["mcp"] = *mcp;
    return a.dump();
  }

  Desk desk;
  kc::testing::FakeAgent claude{.kind = kc::testing::FakeAgent::Kind::claude,
                                .config = desk.dir / "home/.claude.json",
                                .log = desk.dir / "claude.log"};
  kc::testing::FakeAgent codex{.kind = kc::testing::FakeAgent::Kind::codex,
                               .config = desk.dir / "home/.codex/config.toml",
                               .log = desk.dir / "codex.log"};
  std::atomic<int> environments{0}, shells{0};
  std::string id;
};

TEST_F(Agents, ReportForAFolderNotOpenHereStartsNoShell) {
  auto a = desk.call("agent_report", args(std::string(64, 'e'), "Inbox"));
  EXPECT_EQ(message_of(a), "먼저 폴더를 열어 주세요.");
  EXPECT_EQ(code_of(desk.call("agent_report", args(id, "../out"))), "INVALID_PATH");
  EXPECT_EQ(shells, 0);
  EXPECT_TRUE(claude.calls().empty());
}

TEST_F(Agents, ConnectOnlyTheMcpEntryForBothAgents) {
  auto a = desk.call("agent_connect", args(id, "Inbox", false, true));
  ASSERT_TRUE(a.ok()) << a.text();
  ASSERT_EQ(a.value["agents"].size(), 2u);
  for (const auto& agent : a.value["agents"]) {
    EXPECT_EQ(agent["mcp"], "current") << agent.dump();
    EXPECT_EQ(agent["skill"], "absent");
  }
  EXPECT_EQ(a.value["connection"]["binary"], (desk.dir / "app/mindloft").string());
  EXPECT_EQ(a.value["connection"]["inbox"], "Inbox");
  EXPECT_FALSE(fs::exists(desk.dir / "home/.claude/skills"));

  auto report = desk.call("agent_report", args(id, "Inbox"));
  EXPECT_EQ(report.value["agents"][1]["mcp"], "current");
  auto off = desk.call("agent_disconnect", args(id, "Inbox", true, true));
  ASSERT_TRUE(off.ok()) << off.text();
  EXPECT_EQ(off.value["agents"][0]["mcp"], "absent");
  // The environment was built and completed once for all three calls.
  EXPECT_EQ(environments, 1);
  EXPECT_EQ(shells, 1);
}

TEST_F(Agents, MissingBundledProgramIsNotFound) {
  fs::remove(desk.dir / "app/mindloft");
  auto a = desk.call("agent_connect", args(id, "", true, true));
  EXPECT_EQ(code_of(a), "NOT_FOUND");
  EXPECT_TRUE(message_of(a).starts_with("동봉된 mindloft 명령을 찾지 못했습니다."));
  fs::create_directories(desk.dir / "app/mindloft");  // a folder of that name is not the program
  EXPECT_EQ(code_of(desk.call("agent_connect", args(id, "", true, true))), "NOT_FOUND");
}

TEST_F(Agents, FailedEnvironmentIsNotKept) {
  int calls = 0;
  desk.services().settings.environment = [&]() -> kc::Result<agents::Environment> {
    if (++calls == 1) return std::unexpected(kc::vault::error(kc::code::io_error, "홈 폴더를 찾지 못했습니다."));
    return agents::Environment{.home = desk.dir / "home", .search_dirs = {desk.dir / "bin"}};
  };
  EXPECT_EQ(code_of(desk.call("agent_report", args(id, "Inbox"))), "IO_ERROR");
  EXPECT_TRUE(desk.call("agent_report", args(id, "Inbox")).ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace mindloft::desktop
