#include "agents/connection.h"

namespace knowledge_core::agents {

std::string_view json_value(LinkState state) {
  switch (state) {
    case LinkState::absent:
      return "absent";
    case LinkState::stale:
      return "stale";
    case LinkState::current:
      return "current";
  }
  return "absent";
}

std::string_view label(LinkState state) {
  switch (state) {
    case LinkState::absent:
      return "없음";
    case LinkState::stale:
      return "오래됨";
    case LinkState::current:
      return "현재";
  }
  return "없음";
}

json::Value SkillFile::to_json() const { return json::Value{{"name", name}, {"content", content}}; }

Connection Connection::make(const fs::path& binary, const fs::path& vault, std::string inbox) {
  return Connection{.binary = display_path(binary), .vault = display_path(vault), .inbox = std::move(inbox)};
}

std::vector<std::string> Connection::serve_args() const { return {"mcp", "serve", "--vault", vault, "--inbox", inbox}; }

json::Value Connection::mcp_config() const {
  json::Value entry{{"command", binary}, {"args", serve_args()}};
  return json::Value{{"mcpServers", {{std::string(kServerName), entry}}}};
}

json::Record Connection::to_json() const {
  json::Record r = json::Record::object();
  r["binary"] = binary;
  r["vault"] = vault;
  r["inbox"] = inbox;
  return r;
}

}  // namespace knowledge_core::agents
