// The MCP entry: the commands that make and remove it, and reading it back
// from each agent's own file.
#include "agents/registration.h"

#include <gtest/gtest.h>

#include "testing/temp.h"

namespace knowledge_core::agents {
namespace {

using Args = std::vector<std::string>;

const Connection kConnection{.binary = "/usr/local/bin/mindloft", .vault = "/Users/me/My Notes", .inbox = ""};

TEST(Registration, CommandLines) {
  EXPECT_EQ(kConnection.serve_args(), (Args{"mcp", "serve", "--vault", "/Users/me/My Notes", "--inbox", ""}));
  EXPECT_EQ(add_command(AgentKind::claude_code, kConnection),
            (Args{"mcp", "add", "--scope", "user", "--transport", "stdio", "mlf", "--", "/usr/local/bin/mindloft",
                  "mcp", "serve", "--vault", "/Users/me/My Notes", "--inbox", ""}));
  EXPECT_EQ(add_command(AgentKind::codex, kConnection),
            (Args{"mcp", "add", "mlf", "--", "/usr/local/bin/mindloft", "mcp", "serve", "--vault", "/Users/me/My Notes",
                  "--inbox", ""}));
  EXPECT_EQ(remove_args_named(AgentKind::claude_code, "mindloft"), (Args{"mcp", "remove", "mindloft", "-s", "user"}));
  EXPECT_EQ(remove_args_named(AgentKind::codex, "mlf"), (Args{"mcp", "remove", "mlf"}));

  EXPECT_EQ(json::dump(kConnection.mcp_config()),
            R"({"mcpServers":{"mlf":{"args":["mcp","serve","--vault","/Users/me/My Notes","--inbox",""],)"
            R"("command":"/usr/local/bin/mindloft"}}})");
  EXPECT_EQ(json::dump(kConnection.to_json()),
            R"({"binary":"/usr/local/bin/mindloft","vault":"/Users/me/My Notes","inbox":""})");
}

TEST(Registration, ClaudeEntryReadBack) {
  testing::TempDir dir;
  Environment env{.home = dir / "home"};
  auto entry = [](std::string_view command, std::string_view args) {
    return R"({"numStartups": 3, "mcpServers": {"other": {"command": "x"}, "mlf": {"type": "stdio", "command": )" +
           std::string(command) + R"(, "args": )" + std::string(args) + R"(, "env": {}}}})";
  };
  const std::string wanted_args = R"(["mcp","serve","--vault","/Users/me/My Notes","--inbox",""])";
  struct Case {
    const char* name;
    std::string file;
    LinkState state;
  } cases[] = {
      {"the wanted entry", entry(R"("/usr/local/bin/mindloft")", wanted_args), LinkState::current},
      {"another vault", entry(R"("/usr/local/bin/mindloft")", R"(["mcp","serve","--vault","/else","--inbox",""])"),
       LinkState::stale},
      {"another program", entry(R"("/opt/mindloft")", wanted_args), LinkState::stale},
      {"a number among the arguments is skipped",
       entry(R"("/usr/local/bin/mindloft")", R"(["mcp","serve",7,"--vault","/Users/me/My Notes","--inbox",""])"),
       LinkState::current},
      {"arguments missing", entry(R"("/usr/local/bin/mindloft")", "null"), LinkState::stale},
      {"command not a string", entry("42", wanted_args), LinkState::absent},
      {"no entry", R"({"mcpServers": {"other": {"command": "x"}}})", LinkState::absent},
      {"malformed", R"({"mcpServers": )", LinkState::absent},
      {"not UTF-8", "{\"x\": \"\xff\"}", LinkState::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("home/.claude.json", c.file);
    EXPECT_EQ(mcp_state(env, AgentKind::claude_code, kConnection), c.state);
  }
  dir.write("home/.claude.json", cases[0].file);
  auto other = registered_named(env, AgentKind::claude_code, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->command, "x");
  EXPECT_EQ(other->args, Args{});

  // With CLAUDE_CONFIG_DIR the file in the home folder is not read.
  dir.write("home/.claude.json", entry(R"("/usr/local/bin/mindloft")", wanted_args));
  env.claude_config_dir = dir / "cc";
  EXPECT_EQ(mcp_state(env, AgentKind::claude_code, kConnection), LinkState::absent);
  dir.write("cc/.claude.json", entry(R"("/usr/local/bin/mindloft")", wanted_args));
  EXPECT_EQ(mcp_state(env, AgentKind::claude_code, kConnection), LinkState::current);
  EXPECT_EQ(mcp_state(env, AgentKind::codex, kConnection), LinkState::absent);  // no codex file
}

TEST(Registration, CodexEntryReadBack) {
  testing::TempDir dir;
  Environment env{.home = dir.path()};
  const std::string entry =
      "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.mlf]\n"
      "command = \"/usr/local/bin/mindloft\"\n"
      "args = [\"mcp\", \"serve\", \"--vault\", \"/Users/me/My Notes\", \"--inbox\", \"\"]\n";
  struct Case {
    const char* name;
    std::string file;
    LinkState state;
  } cases[] = {
      {"the wanted entry", entry, LinkState::current},
      {"inline table form", "mcp_servers = { mlf = { command = \"/usr/local/bin/mindloft\", args = [\"mcp\"] } }\n",
       LinkState::stale},
      {"no servers table", "model = \"o3\"\n", LinkState::absent},
      {"command not a string", "[mcp_servers.mlf]\ncommand = 1\n", LinkState::absent},
      {"malformed", "[mcp_servers.mlf\ncommand = \"x\"\n", LinkState::absent},
      {"a key twice", entry + "command = \"again\"\n", LinkState::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(".codex/config.toml", c.file);
    EXPECT_EQ(mcp_state(env, AgentKind::codex, kConnection), c.state);
  }
  env.codex_home = dir / "ch";
  EXPECT_EQ(mcp_state(env, AgentKind::codex, kConnection), LinkState::absent);
  dir.write("ch/config.toml", entry);
  EXPECT_EQ(mcp_state(env, AgentKind::codex, kConnection), LinkState::current);
}

}  // namespace
}  // namespace knowledge_core::agents
