#include "agents/registration.h"

#include <toml++/toml.h>

#include "agents/text_file.h"

namespace knowledge_core::agents {

namespace {

// ".claude.json" also keeps the agent's per-project history, so it can grow
// large; beyond this it is taken as unreadable.
constexpr std::size_t kConfigLimit = 64 << 20;

std::optional<Registration> claude_entry(std::string_view text, std::string_view name) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(std::string(name));
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  Registration r{.command = command->get<std::string>()};
  if (auto args = entry->find("args"); args != entry->end() && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) r.args.push_back(a.get<std::string>());
  return r;
}

std::optional<Registration> codex_entry(std::string_view text, std::string_view name) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::table* entry = doc["mcp_servers"][name].as_table();
  if (!entry) return std::nullopt;
  auto command = (*entry)["command"].value<std::string>();
  if (!command) return std::nullopt;
  Registration r{.command = *command};
  if (const toml::array* args = (*entry)["args"].as_array())
    for (const auto& a : *args)
      if (auto s = a.value<std::string>(); s && a.is_string()) r.args.push_back(*s);
  return r;
}

}  // namespace

std::vector<std::string> add_args(AgentKind kind) {
  if (kind == AgentKind::claude_code) return {"mcp", "add", "--scope", "user", "--transport", "stdio"};
  return {"mcp", "add"};
}

std::vector<std::string> add_command(AgentKind kind, const Connection& connection) {
  auto args = add_args(kind);
  args.insert(args.end(), {std::string(kServerName), "--", connection.binary});
  auto serve = connection.serve_args();
  args.insert(args.end(), serve.begin(), serve.end());
  return args;
}

std::vector<std::string> remove_args_named(AgentKind kind, std::string_view name) {
  if (kind == AgentKind::claude_code) return {"mcp", "remove", std::string(name), "-s", "user"};
  return {"mcp", "remove", std::string(name)};
}

fs::path config_file(const Environment& env, AgentKind kind) {
  if (kind == AgentKind::claude_code) return env.claude_config_dir.value_or(env.home) / ".claude.json";
  return env.codex_home.value_or(env.home / ".codex") / "config.toml";
}

std::optional<Registration> registered_named(const Environment& env, AgentKind kind, std::string_view name) {
  auto text = read_text_file(config_file(env, kind), kConfigLimit);
  if (!text) return std::nullopt;
  return kind == AgentKind::claude_code ? claude_entry(*text, name) : codex_entry(*text, name);
}

LinkState mcp_state(const Environment& env, AgentKind kind, const Connection& connection) {
  auto entry = registered_named(env, kind, kServerName);
  if (!entry) return LinkState::absent;
  bool same = entry->command == connection.binary && entry->args == connection.serve_args();
  return same ? LinkState::current : LinkState::stale;
}

}  // namespace knowledge_core::agents
