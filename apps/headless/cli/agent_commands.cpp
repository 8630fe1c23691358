#include "cli/agent_commands.h"

#include "agents/skills.h"
#include "cli/commands.h"
#include "cli/support.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/state_dir.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "vault/access/headless.h"

namespace mindloft::cli {

namespace agents = kc::agents;
namespace json = kc::json;

namespace agent {

namespace {

json::Value files_json(const std::vector<agents::SkillFile>& files) {
  json::Value out = json::Value::array();
  for (const auto& f : files) out.push_back(f.to_json());
  return out;
}

}  // namespace

kc::Result<agents::Connection> connection(const Scope& scope, const fs::path& state, const fs::path& executable,
                                          const fs::path& stable_link) {
  auto vault = kc::platform::canonical(scope.vault);
  if (!vault) return std::unexpected(kc::vault::error(kc::code::invalid_path, "Vault 폴더를 찾지 못했습니다."));
  KC_TRY(kc::HeadlessAccess::read_and_create(*vault, state, scope.inbox));
  return agents::Connection::make(agents::stable_binary(executable, stable_link), *vault, scope.inbox);
}

kc::Result<std::vector<agents::AgentKind>> kinds(const std::optional<std::string>& only) {
  if (!only) return std::vector(agents::kAgentKinds.begin(), agents::kAgentKinds.end());
  if (*only == "codex") return std::vector{agents::AgentKind::codex};
  if (*only == "claude" || *only == "claude-code") return std::vector{agents::AgentKind::claude_code};
  return std::unexpected(kc::vault::error(kc::code::invalid_request, "--only는 claude-code 또는 codex 중 하나입니다."));
}

kc::Result<void> print(const agents::AgentReport& report, bool as_json, const Io& io) {
  if (as_json) return print_json(io, report.to_json());
  std::string out;
  for (const auto& a : report.agents) {
    if (!a.executable)
      out += a.name + "  (명령을 찾지 못함)\n";
    else
      out += a.name + " " + a.version.value_or("?") + "  " + *a.executable + "\n";
    out += "  스킬 " + std::string(agents::label(a.skill)) + "  MCP " + std::string(agents::label(a.mcp)) + "\n";
  }
  return io.out(out);
}

kc::Result<void> checked(const agents::AgentReport& report, bool as_json, const Io& io) {
  std::vector<std::string> failures;
  for (const auto& a : report.agents)
    if (a.error) failures.push_back(a.name + ": " + *a.error);
  if (!failures.empty()) return std::unexpected(kc::vault::error(kc::code::io_error, kc::text::join(failures, " / ")));
  return print(report, as_json, io);
}

kc::Result<void> install(const Host& host, const Scope& scope, const std::optional<std::string>& only,
                         agents::Parts parts, const fs::path& state, bool as_json, const Io& io) {
  auto conn = KC_TRY(connection(scope, state, host.executable, host.stable_link));
  auto chosen = KC_TRY(kinds(only));
  bool any = std::any_of(chosen.begin(), chosen.end(), [&](auto k) { return host.env.locate(k).has_value(); });
  if (!any)
    return std::unexpected(
        kc::vault::error(kc::code::not_found, "이 컴퓨터에서 Claude Code나 Codex 명령을 찾지 못했습니다."));
  return checked(agents::connect(host.env, conn, chosen, parts), as_json, io);
}

kc::Result<void> status(const Host& host, const Scope& scope, const fs::path& state, bool as_json, const Io& io) {
  auto conn = KC_TRY(connection(scope, state, host.executable, host.stable_link));
  return print(agents::report(host.env, conn), as_json, io);
}

kc::Result<void> uninstall(const Host& host, const Scope& scope, const std::optional<std::string>& only,
                           agents::Parts parts, bool as_json, const Io& io) {
  auto conn =
      agents::Connection::make(agents::stable_binary(host.executable, host.stable_link), scope.vault, scope.inbox);
  auto chosen = KC_TRY(kinds(only));
  return checked(agents::disconnect(host.env, conn, chosen, parts), as_json, io);
}

kc::Result<void> mcp_config(const Scope& scope, const fs::path& state, const fs::path& executable, const Io& io) {
  auto conn = KC_TRY(connection(scope, state, executable, fs::path(agents::kStableLink)));
  return io.out(json::dump_pretty(conn.mcp_config()) + "\n");
}

kc::Result<void> skill(const Scope& scope, const std::optional<fs::path>& output, const fs::path& state,
                       const fs::path& executable, bool as_json, const Io& io) {
  auto conn = KC_TRY(connection(scope, state, executable, fs::path(agents::kStableLink)));
  auto files = conn.skill_files(std::nullopt);
  if (!output) {
    if (as_json) return print_json(io, json::Value{{"files", files_json(files)}, {"path", nullptr}});
    std::string out;
    for (const auto& f : files) {
      out += "==> " + f.name + " <==\n" + f.content;
      if (f.content.empty() || !f.content.ends_with('\n')) out += "\n";
    }
    return io.out(out);
  }
  auto target = *output / std::string(agents::kServerName);
  KC_TRY(agents::export_skill_files(target, files));
  if (!as_json) return io.out(target.native() + "\n");
  if (!kc::text::valid_utf8(target.native()))
    return std::unexpected(kc::vault::error(
        kc::code::invalid_encoding, "스킬 파일은 썼지만 폴더 경로가 UTF-8이 아니어서 JSON으로 알릴 수 없습니다."));
  return print_json(io, json::Value{{"files", files_json(files)}, {"path", target.native()}});
}

}  // namespace agent

namespace {

agent::Scope scope_of(const Invocation& in) {
  return agent::Scope{.vault = in.path_of("vault").value_or(std::filesystem::path()),
                      .inbox = in.text("inbox").value_or("Inbox_MLF")};
}

agents::Parts parts_of(const Invocation& in) { return {.skill = !in.flag("no_skill"), .mcp = !in.flag("no_mcp")}; }

kc::Result<agent::Host> this_host() {
  auto env = KC_TRY(agents::Environment::current());
  auto executable = KC_TRY(kc::platform::current_executable());
  return agent::Host{.env = std::move(env), .executable = std::move(executable)};
}

}  // namespace

Result<void> run_agent_install(const Invocation& in, Io& io) {
  KC_TRY(in.need_path("vault"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto host = KC_TRY(this_host());
  return agent::install(host, scope_of(in), in.text("only"), parts_of(in), state, in.json(), io);
}

Result<void> run_agent_status(const Invocation& in, Io& io) {
  KC_TRY(in.need_path("vault"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto host = KC_TRY(this_host());
  return agent::status(host, scope_of(in), state, in.json(), io);
}

Result<void> run_agent_uninstall(const Invocation& in, Io& io) {
  KC_TRY(kc::platform::local_state_dir());
  auto host = KC_TRY(this_host());
  return agent::uninstall(host, scope_of(in), in.text("only"), parts_of(in), in.json(), io);
}

Result<void> run_mcp_config(const Invocation& in, Io& io) {
  KC_TRY(in.need_path("vault"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto executable = KC_TRY(kc::platform::current_executable());
  return agent::mcp_config(scope_of(in), state, executable, io);
}

Result<void> run_skill_export(const Invocation& in, Io& io) {
  KC_TRY(in.need_path("vault"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto executable = KC_TRY(kc::platform::current_executable());
  return agent::skill(scope_of(in), in.path_of("output"), state, executable, in.json(), io);
}

}  // namespace mindloft::cli
