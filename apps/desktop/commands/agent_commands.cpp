// Connecting the AI coding agents to the open folder: their report, and
// connecting or disconnecting the skill and the MCP entry.
#include <mutex>

#include "agents/connect.h"
#include "commands/rows.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "vault/access/headless.h"

namespace mindloft::desktop {

namespace {

namespace agents = kc::agents;

}  // namespace

kc::Result<std::filesystem::path> bundled_cli(const Settings& settings) {
  std::filesystem::path folder;
  if (settings.program_folder) {
    folder = *settings.program_folder;
  } else if (auto exe = kc::platform::current_executable(); exe) {
    folder = exe->parent_path();
  }
  auto path = folder / "mindloft";
  if (auto meta = kc::platform::metadata(path, /*follow_links=*/true); !folder.empty() && meta && meta->is_file())
    return path;
  return std::unexpected(kc::vault::error(
      kc::code::not_found,
      "동봉된 mindloft 명령을 찾지 못했습니다. 개발 트리에서 실행한다면 mindloft를 먼저 빌드하세요."));
}

kc::Result<agents::Environment> agent_environment(Services& s) {
  const Settings& settings = s.settings;
  auto& cache = s.agent_environment;
  {
    std::lock_guard lock(cache.mu);
    if (cache.value) return *cache.value;
  }
  auto env = KC_TRY(settings.environment());
  // The login shell runs outside the lock: two first calls may both run it,
  // and the value stored first wins.
  auto completed = settings.login_shell(std::move(env));
  std::lock_guard lock(cache.mu);
  if (!cache.value) cache.value = std::move(completed);
  return *cache.value;
}

kc::Result<agents::Connection> agent_connection(const Services& s, std::string_view vault_id, std::string inbox) {
  auto v = KC_TRY(s.vaults.authorized(vault_id));
  KC_TRY(kc::headless::validate_inbox(inbox));
  auto cli = KC_TRY(bundled_cli(s.settings));
  return agents::Connection::make(agents::stable_binary(cli), v.root(), std::move(inbox));
}

namespace {

enum class Action { report, connect, disconnect };

Prepare agent_row(Action action) {
  return [action](Context& cx, const Args& args) -> std::expected<Work, Answer> {
    auto id = DESK_ARG(args.text("vaultId"));
    auto inbox = DESK_ARG(args.text("inbox"));
    agents::Parts parts;
    if (action != Action::report) {
      parts.skill = DESK_ARG(args.flag("skill"));
      parts.mcp = DESK_ARG(args.flag("mcp"));
    }
    auto connection = DESK_CHECK(agent_connection(cx.services, id, inbox));
    Services& s = cx.services;
    return Work([&s, action, parts, connection]() -> kc::Result<Json> {
      auto env = KC_TRY(agent_environment(s));
      std::vector<agents::AgentKind> kinds(agents::kAgentKinds.begin(), agents::kAgentKinds.end());
      switch (action) {
        case Action::report: return agents::report(env, connection).to_json();
        case Action::connect: return agents::connect(env, connection, kinds, parts).to_json();
        case Action::disconnect: return agents::disconnect(env, connection, kinds, parts).to_json();
      }
      return Json(nullptr);
    });
  };
}

}  // namespace

std::vector<Row> agent_rows() {
  using kc::code::io_error;
  return {
      {"agent_report", Mode::async, std::pair{io_error, "에이전트 상태를 확인하지 못했습니다."},
       agent_row(Action::report)},
      {"agent_connect", Mode::async, std::pair{io_error, "에이전트 연결에 실패했습니다."}, agent_row(Action::connect)},
      {"agent_disconnect", Mode::async, std::pair{io_error, "에이전트 연결 해제에 실패했습니다."},
       agent_row(Action::disconnect)},
  };
}

}  // namespace mindloft::desktop
