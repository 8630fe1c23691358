#include "agents/connect.h"

#include "agents/registration.h"
#include "agents/runner.h"
#include "agents/skills.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::agents {

namespace {

bool is_version(std::string_view word) {
  if (word.find('.') == std::string_view::npos) return false;
  for (char ch : word)
    if (ch != '.' && (ch < '0' || ch > '9')) return false;
  return true;
}

std::optional<std::string> probe_version(const Environment& env, const fs::path& executable) {
  auto answer = run(executable, {"--version"}, command_path(env.search_dirs, executable), kVersionTimeoutSeconds);
  if (!answer) return std::nullopt;
  return version_in(answer->out);
}

std::string message_of(const Result<void>& r) { return r ? std::string() : r.error().message; }

}  // namespace

json::Record AgentLink::to_json() const {
  json::Record r = json::Record::object();
  r["kind"] = json_value(kind);
  r["name"] = name;
  r["executable"] = json::or_null<json::Record>(executable);
  r["version"] = json::or_null<json::Record>(version);
  r["skill"] = json_value(skill);
  r["mcp"] = json_value(mcp);
  r["error"] = json::or_null<json::Record>(error);
  return r;
}

json::Record AgentReport::to_json() const {
  json::Record r = json::Record::object();
  r["connection"] = connection.to_json();
  r["agents"] = json::Record::array();
  for (const auto& a : agents) r["agents"].push_back(a.to_json());
  return r;
}

std::optional<std::string> version_in(std::string_view output) {
  for (std::size_t i = 0; i < output.size();) {
    // One word: up to the next white space (any Unicode white space).
    std::size_t begin = i, end = i;
    while (i < output.size()) {
      if (text::is_white_space(text::next_code_point(output, i))) break;
      end = i;
    }
    std::string_view word = output.substr(begin, end - begin);
    while (word.starts_with('v')) word.remove_prefix(1);
    if (is_version(word)) return std::string(word);
  }
  return std::nullopt;
}

AgentLink link(const Environment& env, AgentKind kind, const Connection& connection) {
  AgentLink l{.kind = kind, .name = std::string(label(kind))};
  if (auto exe = env.locate(kind)) {
    l.executable = display_path(*exe);
    l.version = probe_version(env, *exe);
  }
  l.skill = skill_state(env, kind, connection);
  l.mcp = mcp_state(env, kind, connection);
  return l;
}

AgentReport report(const Environment& env, const Connection& connection) {
  AgentReport r{.connection = connection};
  for (auto kind : kAgentKinds) r.agents.push_back(link(env, kind, connection));
  return r;
}

AgentReport report_with(const Environment& env, const Connection& connection, const Failures& failures) {
  auto r = report(env, connection);
  for (const auto& [kind, text] : failures) {
    for (auto& a : r.agents) {
      if (a.kind == kind) {
        a.error = text;
        break;
      }
    }
  }
  return r;
}

AgentReport connect(const Environment& env, const Connection& connection, const std::vector<AgentKind>& kinds,
                    Parts parts) {
  Failures failures;
  for (auto kind : kinds) {
    auto exe = env.locate(kind);
    if (!exe) continue;
    std::vector<std::string> texts;
    if (parts.skill) remove_previous_skill(env, kind);
    if (parts.mcp && registered_named(env, kind, kPreviousName)) {
      auto removed = run_client(env.search_dirs, *exe, remove_args_named(kind, kPreviousName));
      if (!removed)
        texts.push_back("이전 등록 " + std::string(kPreviousName) + "을(를) 지우지 못했습니다: " + message_of(removed));
    }
    if (parts.skill)
      if (auto failed = write_skill(env, kind, connection)) texts.push_back(*failed);
    if (parts.mcp) {
      auto state = mcp_state(env, kind, connection);
      if (state != LinkState::current) {
        // Claude Code refuses to add a name it has; Codex replaces the entry.
        if (kind == AgentKind::claude_code && state == LinkState::stale) {
          auto removed = run_client(env.search_dirs, *exe, remove_args_named(kind, kServerName));
          if (!removed) texts.push_back("이전 등록을 지우지 못했습니다: " + message_of(removed));
        }
        auto added = run_client(env.search_dirs, *exe, add_command(kind, connection));
        if (!added) texts.push_back("MCP 등록에 실패했습니다: " + message_of(added));
      }
    }
    if (!texts.empty()) failures.emplace_back(kind, text::join(texts, " "));
  }
  return report_with(env, connection, failures);
}

AgentReport disconnect(const Environment& env, const Connection& connection, const std::vector<AgentKind>& kinds,
                       Parts parts) {
  Failures failures;
  for (auto kind : kinds) {
    std::vector<std::string> texts;
    if (parts.skill)
      if (auto failed = remove_skill(env, kind)) texts.push_back(*failed);
    if (parts.mcp && mcp_state(env, kind, connection) != LinkState::absent) {
      if (auto exe = env.locate(kind)) {
        auto removed = run_client(env.search_dirs, *exe, remove_args_named(kind, kServerName));
        if (!removed) texts.push_back("MCP 등록을 지우지 못했습니다: " + message_of(removed));
      } else {
        texts.push_back(std::string(label(kind)) + " 명령을 찾지 못해 등록을 지우지 못했습니다.");
      }
    }
    if (!texts.empty()) failures.emplace_back(kind, text::join(texts, " "));
  }
  return report_with(env, connection, failures);
}

}  // namespace knowledge_core::agents
