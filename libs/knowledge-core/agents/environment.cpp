#include "agents/environment.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/process.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::agents {

namespace {

std::optional<fs::path> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

bool is_folder(const fs::path& p) {
  auto m = platform::metadata(p, true);
  return m && m->is_directory();
}

bool is_executable_file(const fs::path& p) {
  auto m = platform::metadata(p, true);
  return m && m->is_file() && (m->mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::string_view json_value(AgentKind kind) { return kind == AgentKind::claude_code ? "claude-code" : "codex"; }

std::string_view label(AgentKind kind) { return kind == AgentKind::claude_code ? "Claude Code" : "Codex"; }

std::string_view executable_name(AgentKind kind) { return kind == AgentKind::claude_code ? "claude" : "codex"; }

Result<Environment> Environment::current() {
  return from(EnvironmentInputs{
      .home = platform::home_directory(),
      .claude_config_dir = platform::environment_variable("CLAUDE_CONFIG_DIR"),
      .codex_home = platform::environment_variable("CODEX_HOME"),
      .path = platform::environment_variable("PATH"),
  });
}

Result<Environment> Environment::from(const EnvironmentInputs& inputs) {
  if (inputs.home.empty()) return std::unexpected(vault::error(code::io_error, "홈 폴더를 찾지 못했습니다."));
  Environment env{.home = inputs.home,
                  .claude_config_dir = non_empty(inputs.claude_config_dir),
                  .codex_home = non_empty(inputs.codex_home)};
  auto& dirs = env.search_dirs;
  if (inputs.path) dirs = agents::search_dirs(*inputs.path);
  // Where installers put agent programs when PATH does not say: the user's
  // own bin, the system folders, then npm, Volta and Bun's folders.
  dirs.push_back(env.home / ".local" / "bin");
  dirs.insert(dirs.end(), inputs.system_bin_dirs.begin(), inputs.system_bin_dirs.end());
  for (const char* rel : {".npm-global/bin", ".volta/bin", ".bun/bin"}) dirs.push_back(env.home / rel);
  for (const char* root :
       {".local/share/fnm/node-versions", "Library/Application Support/fnm/node-versions", ".nvm/versions/node"}) {
    auto bins = node_version_bins(env.home / root);
    dirs.insert(dirs.end(), bins.begin(), bins.end());
  }
  return env;
}

std::optional<fs::path> Environment::locate(AgentKind kind) const {
  auto names = executable_names(executable_name(kind));
  for (const auto& dir : search_dirs)
    for (const auto& name : names)
      if (auto candidate = dir / name; is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

fs::path Environment::skill_dir_named(AgentKind kind, std::string_view name) const {
  if (kind == AgentKind::claude_code)
    return claude_config_dir.value_or(home / ".claude") / "skills" / std::string(name);
  return home / ".agents" / "skills" / std::string(name);
}

std::vector<std::string> executable_names(std::string_view program) { return {std::string(program)}; }

std::vector<fs::path> search_dirs(std::string_view path_value) {
  std::vector<fs::path> out;
  for (auto piece : text::split_pieces(path_value, ':'))
    if (fs::path p(piece); p.is_absolute()) out.push_back(std::move(p));
  return out;
}

std::vector<fs::path> node_version_bins(const fs::path& root) {
  std::vector<fs::path> out;
  auto names = platform::list_names(root);
  if (!names) return out;
  for (const auto& name : *names) {
    fs::path entry = root / name;
    for (auto candidate : {entry / "installation" / "bin", entry / "installation", entry / "bin"}) {
      if (is_folder(candidate)) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  // fs::path compares component by component, each as bytes.
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

fs::path stable_binary(const fs::path& running_executable, const fs::path& link) {
  fs::path resolved = platform::canonical(running_executable).value_or(running_executable);
  auto through_link = platform::canonical(link);
  if (through_link && *through_link == resolved) return link;
  return resolved;
}

std::string display_path(const fs::path& p) {
  std::string s = text::utf8_lossy(p.native());
  if (s.starts_with(R"(\\?\UNC\)")) return R"(\\)" + s.substr(8);
  if (s.starts_with(R"(\\?\)")) return s.substr(4);
  return s;
}

}  // namespace knowledge_core::agents
