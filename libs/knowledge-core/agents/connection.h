// What an agent is connected to: this program's MCP server for one vault and
// one folder for new notes, as an entry in the agent's list of MCP servers
// and as a skill. The entries are made only through the agents' own command
// lines; their configuration files are read, never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/environment.h"
#include "text/json.h"

namespace knowledge_core::agents {

// The name of the MCP entry and of the skill this program manages, and the
// name an earlier version used (removed on connection, never created).
inline constexpr std::string_view kServerName = "mlf";
inline constexpr std::string_view kPreviousName = "mindloft";

// An entry or skill compared with what would be written now.
enum class LinkState { absent, stale, current };
std::string_view json_value(LinkState state);  // "absent", "stale", "current"
std::string_view label(LinkState state);       // "없음", "오래됨", "현재"

// One generated skill file.
struct SkillFile {
  std::string name;
  std::string content;

  json::Value to_json() const;  // {"content", "name"}
};

struct Connection {
  std::string binary;  // path of this program
  std::string vault;   // the vault folder
  std::string inbox;   // vault-relative folder for agents' new notes; "" is the root

  // The paths through display_path; the inbox unchanged.
  static Connection make(const fs::path& binary, const fs::path& vault, std::string inbox);

  // The arguments after the program: mcp serve --vault <vault> --inbox <inbox>.
  std::vector<std::string> serve_args() const;
  // {"mcpServers": {"mlf": {"args": [...], "command": binary}}}.
  json::Value mcp_config() const;
  // "SKILL.md" then "cli.md". Claude Code's front matter lists the commands
  // it may run without asking; Codex and no agent (an export) get none.
  std::vector<SkillFile> skill_files(std::optional<AgentKind> kind) const;

  json::Record to_json() const;  // {"binary", "vault", "inbox"}
  bool operator==(const Connection&) const = default;
};

}  // namespace knowledge_core::agents
