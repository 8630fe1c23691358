// Connecting, disconnecting and reporting against stand-in agent programs
// that keep their entries where the real ones do, inside a throw-away home.
#include "agents/connect.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "agents/registration.h"
#include "agents/skills.h"
#include "testing/fake_agent.h"
#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

using testing::FakeAgent;
using Calls = std::vector<std::vector<std::string>>;

const Connection kConnection{.binary = "/opt/mindloft/bin/mindloft", .vault = "/notes/main", .inbox = "Inbox_MLF"};
const std::vector<AgentKind> kBoth{AgentKind::claude_code, AgentKind::codex};

// A home folder with a bin folder that holds the stand-ins installed so far.
struct Machine {
  testing::TempDir dir;
  fs::path home = dir / "home";
  Environment env{.home = home, .search_dirs = {dir / "bin"}};
  FakeAgent claude{.kind = FakeAgent::Kind::claude, .config = home / ".claude.json", .log = dir / "claude.log"};
  FakeAgent codex{.kind = FakeAgent::Kind::codex, .config = home / ".codex/config.toml", .log = dir / "codex.log"};

  Machine() { fs::create_directories(home); }
  void install(const FakeAgent& fake) const { fake.install(dir / "bin"); }

  // Every file under the home folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home))
      if (e.is_regular_file())
        out[fs::relative(e.path(), home).string()] = dir.read(fs::relative(e.path(), dir.path()).string());
    return out;
  }
};

// The calls other than the version probe.
Calls changes(const FakeAgent& fake) {
  Calls out;
  for (auto& c : fake.calls())
    if (c != std::vector<std::string>{"--version"}) out.push_back(c);
  return out;
}

TEST(Connect, VersionWords) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  } cases[] = {
      {"2.0.14 (Claude Code)\n", "2.0.14"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"tool v1.2\n", "1.2"},
      {"vv3.1 later 4.0", "3.1"},
      {"build 12\u00a07.8", "7.8"},  // a no-break space separates words too
      {"1.2-beta 3.4", "3.4"},
      {"version one\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(version_in(c.output), c.version);
  }
}

TEST(Connect, OnlyInstalledAgentsAreConnected) {
  Machine m;
  m.install(m.codex);
  auto r = connect(m.env, kConnection, kBoth, {});
  ASSERT_EQ(r.agents.size(), 2u);
  const auto& claude = r.agents[0];
  EXPECT_EQ(claude.name, "Claude Code");
  EXPECT_EQ(claude.executable, std::nullopt);
  EXPECT_EQ(claude.version, std::nullopt);
  EXPECT_EQ(claude.skill, LinkState::absent);
  EXPECT_EQ(claude.mcp, LinkState::absent);
  EXPECT_EQ(claude.error, std::nullopt);
  EXPECT_FALSE(fs::exists(m.home / ".claude"));
  EXPECT_FALSE(fs::exists(m.home / ".claude.json"));

  const auto& codex = r.agents[1];
  EXPECT_EQ(codex.executable, (m.dir / "bin/codex").string());
  EXPECT_EQ(codex.version, "0.46.0");
  EXPECT_EQ(codex.skill, LinkState::current);
  EXPECT_EQ(codex.mcp, LinkState::current);
  EXPECT_EQ(codex.error, std::nullopt);
  EXPECT_EQ(changes(m.codex), (Calls{add_command(AgentKind::codex, kConnection)}));
  EXPECT_EQ(m.dir.read("home/.agents/skills/mlf/SKILL.md"), kConnection.skill_files(AgentKind::codex)[0].content);
}

TEST(Connect, SecondConnectChangesNothingAndDisconnectRestoresTheFiles) {
  Machine m;
  m.install(m.claude);
  m.install(m.codex);
  // Earlier entries of other tools, in the form each agent writes its file.
  m.dir.write("home/.claude.json",
              "{\n  \"numStartups\": 4,\n  \"mcpServers\": {\n    \"other\": {\n      \"type\": \"stdio\",\n"
              "      \"command\": \"other-server\",\n      \"args\": [],\n      \"env\": {}\n    }\n  }\n}\n");
  m.dir.write("home/.codex/config.toml", "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"other-server\"\n");
  m.dir.write("home/.claude/skills/other/SKILL.md", "---\nname: other\n---\n");
  const auto before = m.files();

  auto first = connect(m.env, kConnection, kBoth, {});
  for (const auto& a : first.agents) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.skill, LinkState::current);
    EXPECT_EQ(a.mcp, LinkState::current);
    EXPECT_EQ(a.error, std::nullopt);
  }
  EXPECT_EQ(first.agents[0].version, "2.0.14");
  EXPECT_EQ(changes(m.claude), (Calls{add_command(AgentKind::claude_code, kConnection)}));
  auto connected = m.files();

  auto second = connect(m.env, kConnection, kBoth, {});
  EXPECT_EQ(json::dump(second.to_json()), json::dump(first.to_json()));
  EXPECT_EQ(m.files(), connected);
  EXPECT_EQ(changes(m.claude).size(), 1u);
  EXPECT_EQ(changes(m.codex).size(), 1u);

  auto gone = disconnect(m.env, kConnection, kBoth, {});
  for (const auto& a : gone.agents) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.skill, LinkState::absent);
    EXPECT_EQ(a.mcp, LinkState::absent);
    EXPECT_EQ(a.error, std::nullopt);
  }
  EXPECT_EQ(changes(m.claude).back(), remove_args_named(AgentKind::claude_code, "mlf"));
  EXPECT_EQ(changes(m.codex).back(), remove_args_named(AgentKind::codex, "mlf"));
  EXPECT_EQ(m.files(), before);
}

TEST(Connect, StaleEntriesAreReplaced) {
  Machine m;
  m.install(m.claude);
  m.install(m.codex);
  Connection old = kConnection;
  old.vault = "/notes/old";
  connect(m.env, old, kBoth, {.skill = false, .mcp = true});
  auto r = connect(m.env, kConnection, kBoth, {.skill = false, .mcp = true});
  EXPECT_EQ(r.agents[0].mcp, LinkState::current);
  EXPECT_EQ(r.agents[1].mcp, LinkState::current);
  EXPECT_EQ(r.agents[0].skill, LinkState::absent);
  // Claude Code refuses to add over an entry; Codex replaces it.
  EXPECT_EQ(changes(m.claude),
            (Calls{add_command(AgentKind::claude_code, old), remove_args_named(AgentKind::claude_code, "mlf"),
                   add_command(AgentKind::claude_code, kConnection)}));
  EXPECT_EQ(changes(m.codex), (Calls{add_command(AgentKind::codex, old), add_command(AgentKind::codex, kConnection)}));
}

TEST(Connect, EarlierRegistrationGivesWayToTheNewOne) {
  Machine m;
  m.install(m.claude);
  m.dir.write("home/.claude.json", R"({"mcpServers": {"mindloft": {"command": "/old/mindloft", "args": []}}})");
  m.dir.write("home/.claude/skills/mindloft/SKILL.md", "---\nname: mindloft\n---\n\n# Mindloft 노트\n");
  auto r = connect(m.env, kConnection, kBoth, {});
  EXPECT_EQ(r.agents[0].error, std::nullopt);
  EXPECT_EQ(r.agents[0].mcp, LinkState::current);
  EXPECT_EQ(registered_named(m.env, AgentKind::claude_code, "mindloft"), std::nullopt);
  EXPECT_FALSE(fs::exists(m.home / ".claude/skills/mindloft"));
  EXPECT_EQ(changes(m.claude), (Calls{remove_args_named(AgentKind::claude_code, "mindloft"),
                                      add_command(AgentKind::claude_code, kConnection)}));

  // Disconnecting never touches "mindloft" entries.
  m.dir.write("home/.claude.json", R"({"mcpServers": {"mindloft": {"command": "x"}}})");
  disconnect(m.env, kConnection, kBoth, {});
  EXPECT_TRUE(registered_named(m.env, AgentKind::claude_code, "mindloft"));
}

TEST(Connect, NothingAskedNothingDone) {
  Machine m;
  m.install(m.claude);
  auto r = connect(m.env, kConnection, kBoth, {.skill = false, .mcp = false});
  EXPECT_EQ(changes(m.claude), Calls{});
  EXPECT_EQ(r.agents[0].mcp, LinkState::absent);
  EXPECT_TRUE(m.files().empty());
}

TEST(Connect, FailuresBecomeTheAgentsError) {
  Machine m;
  m.claude.failures["add"] = "Error: the config file is locked";
  m.install(m.claude);
  m.install(m.codex);
  Connection odd = kConnection;
  odd.inbox = "In\tbox";
  auto r = connect(m.env, odd, kBoth, {});
  EXPECT_EQ(r.agents[0].error,
            "폴더 경로에 줄바꿈 같은 제어 문자가 있어 스킬 파일을 만들지 않았습니다. "
            "MCP 등록에 실패했습니다: Error: the config file is locked");
  EXPECT_EQ(r.agents[0].mcp, LinkState::absent);
  // The other agent goes on; its skill is refused the same way, its entry made.
  EXPECT_EQ(r.agents[1].error, "폴더 경로에 줄바꿈 같은 제어 문자가 있어 스킬 파일을 만들지 않았습니다.");
  EXPECT_EQ(r.agents[1].mcp, LinkState::current);
  EXPECT_EQ(r.agents[1].skill, LinkState::absent);
}

TEST(Connect, DisconnectWithoutTheProgram) {
  Machine m;
  m.install(m.claude);
  connect(m.env, kConnection, kBoth, {});
  fs::remove(m.dir / "bin/claude");
  auto r = disconnect(m.env, Connection{.binary = kConnection.binary, .vault = "", .inbox = "Inbox_MLF"}, kBoth, {});
  EXPECT_EQ(r.agents[0].error, "Claude Code 명령을 찾지 못해 등록을 지우지 못했습니다.");
  EXPECT_EQ(r.agents[0].executable, std::nullopt);
  EXPECT_EQ(r.agents[0].skill, LinkState::absent);  // removed all the same
  EXPECT_EQ(r.agents[0].mcp, LinkState::stale);     // judged against the empty vault
  EXPECT_EQ(r.agents[1].error, std::nullopt);
}

TEST(Connect, ReportSurvivesAgentsThatMisbehave) {
  Machine m;
  auto pid_file = m.dir / "left.pid";
  m.codex.leave_child_pid = pid_file;
  m.install(m.codex);
  auto r = report(m.env, kConnection);
  EXPECT_EQ(r.agents[1].version, "0.46.0");
  std::ifstream in(pid_file);
  pid_t left = 0;
  if (in >> left && left > 0) ::kill(left, SIGKILL);  // the stand-in's leftover is ours to end
  m.codex.leave_child_pid.reset();
  m.install(m.codex);

  m.claude.hangs = {"version"};
  m.install(m.claude);
  r = report(m.env, kConnection);
  EXPECT_EQ(r.agents[0].executable, (m.dir / "bin/claude").string());
  EXPECT_EQ(r.agents[0].version, std::nullopt);
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"connection":{"binary":"/opt/mindloft/bin/mindloft","vault":"/notes/main","inbox":"Inbox_MLF"},)"
            R"("agents":[{"kind":"claude-code","name":"Claude Code","executable":")" +
                (m.dir / "bin/claude").string() +
                R"(","version":null,"skill":"absent","mcp":"absent","error":null},)"
                R"({"kind":"codex","name":"Codex","executable":")" +
                (m.dir / "bin/codex").string() +
                R"(","version":"0.46.0","skill":"absent","mcp":"absent","error":null}]})");
}

}  // namespace
}  // namespace knowledge_core::agents
