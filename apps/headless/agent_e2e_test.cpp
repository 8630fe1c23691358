// The agent commands of the built program, run as a user would run them:
// a throw-away home folder, stand-in `claude` and `codex` programs first on
// PATH, and the program's own state folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agents/connection.h"
#include "platform/process.h"
#include "testing/fake_agent.h"
#include "testing/temp.h"
#include "text/json.h"

namespace mindloft {
namespace {

namespace kc = knowledge_core;
namespace sfs = std::filesystem;
using kc::testing::FakeAgent;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out, err;
};

struct Machine {
  kc::testing::TempDir dir;
  sfs::path home = dir / "home";
  sfs::path vault = dir / "vault";
  FakeAgent claude{.kind = FakeAgent::Kind::claude, .config = home / ".claude.json", .log = dir / "claude.log"};
  FakeAgent codex{.kind = FakeAgent::Kind::codex, .config = home / ".codex/config.toml", .log = dir / "codex.log"};

  Machine() {
    dir.write("vault/노트.md", "# 노트\n");
    sfs::create_directories(home);
  }
  void install_fakes() const {
    claude.install(dir / "bin");
    codex.install(dir / "bin");
  }

  Outcome run(Args args) const {
    kc::platform::ProcessSpec spec{.program = MINDLOFT_BINARY, .args = std::move(args)};
    spec.env = {{"HOME", home.string()},
                {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                {"MINDLOFT_STATE_DIR", (dir / "state").string()},
                {"CLAUDE_CONFIG_DIR", std::nullopt},
                {"CODEX_HOME", std::nullopt}};
    auto r = kc::platform::run(spec, {.timeout = 120s});
    if (!r) return Outcome{.err = r.error().text()};
    return Outcome{.status = r->status.code.value_or(-1), .out = r->out, .err = r->err};
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(home))
      if (e.is_regular_file())
        out[sfs::relative(e.path(), home).string()] = dir.read(sfs::relative(e.path(), dir.path()).string());
    return out;
  }
};

// The calls other than the version probe.
size_t changes(const FakeAgent& fake) {
  size_t n = 0;
  for (const auto& c : fake.calls()) n += c != Args{"--version"};
  return n;
}

TEST(AgentCommands, InstallStatusUninstall) {
  Machine m;
  m.install_fakes();
  m.dir.write("home/.codex/config.toml", "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"other-server\"\n");
  const auto before = m.files();
  const std::string vault = m.vault.string();

  auto installed = m.run({"agent", "install", "--vault", vault});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "Claude Code 2.0.14  " + (m.dir / "bin/claude").string() +
                               "\n  스킬 현재  MCP 현재\n"
                               "Codex 0.46.0  " +
                               (m.dir / "bin/codex").string() + "\n  스킬 현재  MCP 현재\n");
  EXPECT_EQ(installed.err, "");

  auto status = m.run({"agent", "status", "--vault", vault, "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto report = kc::json::parse(status.out);
  ASSERT_TRUE(report) << status.out;
  EXPECT_TRUE(status.out.ends_with("}\n"));
  EXPECT_EQ((*report)["connection"]["binary"], sfs::canonical(MINDLOFT_BINARY).string());
  EXPECT_EQ((*report)["connection"]["vault"], vault);
  EXPECT_EQ((*report)["connection"]["inbox"], "Inbox_MLF");
  ASSERT_EQ((*report)["agents"].size(), 2u);
  for (const auto& a : (*report)["agents"]) {
    EXPECT_EQ(a["skill"], "current");
    EXPECT_EQ(a["mcp"], "current");
    EXPECT_TRUE(a["error"].is_null());
  }
  // The entries as the agents keep them, written by their own commands.
  auto claude_file = kc::json::parse(m.dir.read("home/.claude.json"));
  ASSERT_TRUE(claude_file);
  EXPECT_EQ((*claude_file)["mcpServers"]["mlf"]["args"],
            kc::json::Value(Args{"mcp", "serve", "--vault", vault, "--inbox", "Inbox_MLF"}));

  // A second install runs no agent command but the version probe.
  auto again = m.run({"agent", "install", "--vault", vault});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, installed.out);
  EXPECT_EQ(changes(m.claude), 1u);
  EXPECT_EQ(changes(m.codex), 1u);

  auto removed = m.run({"agent", "uninstall", "--vault", vault, "--json"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find(R"("skill":"absent","mcp":"absent","error":null)"), std::string::npos);
  auto after = m.files();
  after.erase(".claude.json");  // the agent keeps its own file, now without our entry
  EXPECT_EQ(after, before);
  EXPECT_EQ(kc::json::parse(m.dir.read("home/.claude.json")), kc::json::parse(R"({"mcpServers": {}})"));
}

TEST(AgentCommands, FailuresAndRefusals) {
  Machine m;
  m.codex.failures["add"] = "Error: cannot write config.toml";
  m.install_fakes();
  const std::string vault = m.vault.string();

  auto partial = m.run({"agent", "install", "--vault", vault});
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.out, "");
  EXPECT_EQ(partial.err, "IO_ERROR: Codex: MCP 등록에 실패했습니다: Error: cannot write config.toml\n");
  auto status = m.run({"agent", "status", "--vault", vault});
  EXPECT_NE(status.out.find("Claude Code 2.0.14"), std::string::npos);
  EXPECT_NE(status.out.find("  스킬 현재  MCP 현재\nCodex"), std::string::npos);
  EXPECT_TRUE(status.out.ends_with("  스킬 현재  MCP 없음\n")) << status.out;

  struct Case {
    const char* name;
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {"agent name with a capital",
       {"agent", "install", "--vault", vault, "--only", "Codex", "--json"},
       2,
       R"({"code":"INVALID_REQUEST","message":"--only는 claude-code 또는 codex 중 하나입니다.","retryable":false})"
       "\n"},
      {"missing vault",
       {"mcp", "config", "--vault", (m.dir / "nothing").string()},
       2,
       "INVALID_PATH: Vault 폴더를 찾지 못했습니다.\n"},
      {"inbox outside the vault",
       {"agent", "status", "--vault", vault, "--inbox", "../out"},
       2,
       "INVALID_PATH: Vault 내부 상대 경로를 사용하세요.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AgentCommands, UninstallWithoutVaultJudgesAgainstNone) {
  Machine m;
  m.install_fakes();
  ASSERT_EQ(m.run({"agent", "install", "--vault", m.vault.string()}).status, 0);
  auto r = m.run({"agent", "uninstall", "--no-mcp", "--only", "claude"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Claude Code's skill is gone; both entries stay and no longer match.
  EXPECT_NE(r.out.find("Claude Code 2.0.14  " + (m.dir / "bin/claude").string() + "\n  스킬 없음  MCP 오래됨\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  스킬 오래됨  MCP 오래됨\n")) << r.out;
  EXPECT_TRUE(sfs::exists(m.home / ".agents/skills/mlf/SKILL.md"));
}

TEST(AgentCommands, McpConfigAndSkillExport) {
  Machine m;
  const std::string vault = m.vault.string();
  const std::string binary = sfs::canonical(MINDLOFT_BINARY).string();

  auto config = m.run({"mcp", "config", "--vault", vault, "--inbox", "", "--json"});
  ASSERT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(config.out,
            "{\n  \"mcpServers\": {\n    \"mlf\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"serve\",\n        \"--vault\",\n        \"" +
                vault + "\",\n        \"--inbox\",\n        \"\"\n      ],\n      \"command\": \"" + binary +
                "\"\n    }\n  }\n}\n");

  auto files = kc::agents::Connection{.binary = binary, .vault = vault, .inbox = "Inbox_MLF"}.skill_files(std::nullopt);
  auto printed = m.run({"skill", "export", "--vault", vault});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, "==> SKILL.md <==\n" + files[0].content + "==> cli.md <==\n" + files[1].content);

  auto as_json = m.run({"skill", "export", "--vault", vault, "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_TRUE(as_json.out.starts_with(R"({"files":[{"content":)"));
  EXPECT_TRUE(as_json.out.ends_with(R"("name":"cli.md"}],"path":null})"
                                    "\n"));

  auto out = m.dir / "export";
  auto written = m.run({"skill", "export", "--vault", vault, "--output", out.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, (out / "mlf").string() + "\n");
  EXPECT_EQ(m.dir.read("export/mlf/SKILL.md"), files[0].content);
  EXPECT_EQ(m.dir.read("export/mlf/cli.md"), files[1].content);
  auto written_json = m.run({"skill", "export", "--vault", vault, "--output", out.string(), "--json"});
  EXPECT_TRUE(written_json.out.ends_with(R"(],"path":")" + (out / "mlf").string() + "\"}\n"));
}

}  // namespace
}  // namespace mindloft
