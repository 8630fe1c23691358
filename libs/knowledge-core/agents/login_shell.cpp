// The user's login shell as a source of where the agents live: a desktop
// program started from a launcher lacks what the shell profile adds to PATH.
#include <algorithm>
#include <ranges>

#include "agents/environment.h"
#include "agents/runner.h"
#include "platform/process.h"
#include "text/unicode.h"

namespace knowledge_core::agents {

namespace {

constexpr int kShellTimeoutSeconds = 5;
constexpr std::string_view kMarker = "MLF\t";
constexpr std::string_view kProbe = R"(printf 'MLF\t%s\t%s\t%s\n' "$PATH" "$CLAUDE_CONFIG_DIR" "$CODEX_HOME")";

// The last line of the output that starts with the marker, marker removed.
std::optional<std::string_view> answer_in(std::string_view output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    std::string_view line = rest;
    if (line.ends_with('\n')) line.remove_suffix(1);
    auto start = line.rfind('\n');
    std::string_view candidate = start == std::string_view::npos ? line : line.substr(start + 1);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start + 1);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (candidate.size() > 3 && candidate.starts_with(kMarker)) return candidate.substr(kMarker.size());
  }
  return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool listed(const std::vector<fs::path>& dirs, const fs::path& dir) {
  return std::ranges::any_of(dirs, [&](const fs::path& d) {
    return without_trailing_slashes(d.native()) == without_trailing_slashes(dir.native());
  });
}

std::optional<fs::path> folder_value(std::string_view piece) {
  auto value = text::trim_white(piece);
  if (value.empty()) return std::nullopt;
  return fs::path(std::string(value));
}

}  // namespace

Environment Environment::with_probe_answer(Environment env, std::string_view output) {
  auto answer = answer_in(output);
  if (!answer) return env;
  std::vector<std::string_view> pieces;
  for (auto piece : std::views::split(*answer, '\t')) pieces.emplace_back(piece.begin(), piece.end());

  if (pieces.size() > 0)
    for (const auto& dir : agents::search_dirs(text::trim_white(pieces[0])))
      if (!listed(env.search_dirs, dir)) env.search_dirs.push_back(dir);
  if (pieces.size() > 1 && !env.claude_config_dir) env.claude_config_dir = folder_value(pieces[1]);
  if (pieces.size() > 2 && !env.codex_home) env.codex_home = folder_value(pieces[2]);
  return env;
}

Environment Environment::with_login_shell_of(Environment env, const fs::path& shell, int timeout_seconds) {
  // The runner starts the shell in a session of its own with the null device
  // as input, so an interactive shell cannot take over our terminal, and at
  // the time-out it kills the whole group, the profile's children included.
  auto output = run(shell, {"-ilc", std::string(kProbe)}, std::nullopt, timeout_seconds);
  if (!output) return env;
  return with_probe_answer(std::move(env), output->out);
}

Environment Environment::with_login_shell(Environment env) {
  auto shell = platform::environment_variable("SHELL");
  return with_login_shell_of(std::move(env), shell ? fs::path(*shell) : fs::path("/bin/sh"), kShellTimeoutSeconds);
}

}  // namespace knowledge_core::agents
