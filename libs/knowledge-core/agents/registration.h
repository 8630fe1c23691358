// The MCP entries in the agents' own lists: the argument lists that add and
// remove them, and reading an entry back from the agent's configuration
// file (".claude.json" as JSON, Codex's "config.toml" as TOML).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connection.h"
#include "agents/environment.h"

namespace knowledge_core::agents {

// The leading arguments of the agent's add command.
std::vector<std::string> add_args(AgentKind kind);
// The whole add command for the entry "mlf": leading part, the name, "--",
// then the program and its serve arguments, each value one argument.
std::vector<std::string> add_command(AgentKind kind, const Connection& connection);
// The whole command that removes the entry `name`.
std::vector<std::string> remove_args_named(AgentKind kind, std::string_view name);

// The configuration file in which the agent keeps its MCP entries.
fs::path config_file(const Environment& env, AgentKind kind);

struct Registration {
  std::string command;
  std::vector<std::string> args;  // the string elements, in order
};

// The entry `name` as the agent's file holds it; nullopt when the file is
// missing, unreadable, not UTF-8, malformed, or has no such entry with a
// string command.
std::optional<Registration> registered_named(const Environment& env, AgentKind kind, std::string_view name);

// The entry "mlf" judged against the connection: current only when the
// command and every argument are byte for byte what would be registered.
LinkState mcp_state(const Environment& env, AgentKind kind, const Connection& connection);

}  // namespace knowledge_core::agents
