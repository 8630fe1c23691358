// Connecting the agents to a vault, disconnecting them, and reporting what
// each has. Every operation ends with a fresh report made after all its
// changes; none fails as a whole: a problem is either a state (absent,
// stale) or the error text of one agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/connection.h"
#include "agents/environment.h"
#include "text/json.h"

namespace knowledge_core::agents {

struct AgentLink {
  AgentKind kind = AgentKind::claude_code;
  std::string name;                       // the kind's label
  std::optional<std::string> executable;  // where it was found; absent when not installed
  std::optional<std::string> version;     // as its "--version" says, when it says one
  LinkState skill = LinkState::absent;
  LinkState mcp = LinkState::absent;
  std::optional<std::string> error;  // what failed in the operation just done

  // {"kind","name","executable","version","skill","mcp","error"}, absent as null.
  json::Record to_json() const;
};

struct AgentReport {
  Connection connection;
  std::vector<AgentLink> agents;  // always Claude Code, then Codex

  json::Record to_json() const;  // {"connection", "agents"}
};

// What to connect or disconnect.
struct Parts {
  bool skill = true;
  bool mcp = true;
};

using Failures = std::vector<std::pair<AgentKind, std::string>>;

// The first word of a "--version" answer that reads as a dotted version,
// without its leading "v"s.
std::optional<std::string> version_in(std::string_view output);

AgentLink link(const Environment& env, AgentKind kind, const Connection& connection);
AgentReport report(const Environment& env, const Connection& connection);
AgentReport report_with(const Environment& env, const Connection& connection, const Failures& failures);

// For each installed agent of `kinds`: the earlier registration and skill
// removed, the skill written, the MCP entry made unless it is current.
AgentReport connect(const Environment& env, const Connection& connection, const std::vector<AgentKind>& kinds,
                    Parts parts);
// For each agent of `kinds`: our skill and our "mlf" entry removed.
AgentReport disconnect(const Environment& env, const Connection& connection, const std::vector<AgentKind>& kinds,
                       Parts parts);

}  // namespace knowledge_core::agents
