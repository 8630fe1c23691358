// The AI coding agents this program connects to, and the user's environment
// in which their programs and configuration folders are found. Nothing here
// writes a file or starts a program: it reads variables, lists folders and
// reads file metadata.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::agents {

namespace fs = std::filesystem;

// Always handled and reported in this order.
enum class AgentKind { claude_code, codex };
inline constexpr std::array<AgentKind, 2> kAgentKinds{AgentKind::claude_code, AgentKind::codex};

std::string_view json_value(AgentKind kind);       // "claude-code", "codex"
std::string_view label(AgentKind kind);            // "Claude Code", "Codex"
std::string_view executable_name(AgentKind kind);  // "claude", "codex"

// The link through which this program is usually installed for everyone.
inline constexpr std::string_view kStableLink = "/usr/local/bin/mindloft";

// What Environment::current reads from the process, so that a test can
// build an environment without the real home folder or system folders.
struct EnvironmentInputs {
  std::string home;  // "" when no home folder is known
  // The variables as set; nullopt when unset.
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> codex_home;
  std::optional<std::string> path;
  // The system-wide folders among the fixed ones searched for programs.
  std::vector<fs::path> system_bin_dirs{"/usr/local/bin", "/opt/homebrew/bin"};
};

// Plain data, built once and then only read.
struct Environment {
  fs::path home;
  std::optional<fs::path> claude_config_dir;  // "CLAUDE_CONFIG_DIR" when set and not empty
  std::optional<fs::path> codex_home;         // "CODEX_HOME" when set and not empty
  // Searched in order for an agent's program; duplicates are kept.
  std::vector<fs::path> search_dirs;

  // From this process's variables and the user database; "IO_ERROR" when no
  // home folder is known.
  [[nodiscard]] static Result<Environment> current();
  [[nodiscard]] static Result<Environment> from(const EnvironmentInputs& inputs);

  // The environment completed from one run of the user's login shell
  // ($SHELL, else /bin/sh, with "-ilc" and a probe; 5 s at most, in a
  // session of its own): the shell's PATH folders appended after ours, and
  // the two configuration folders where this process has none. A shell that
  // fails, hangs or prints no answer leaves the environment as it was.
  // The only operation of this file that starts a program.
  static Environment with_login_shell(Environment env);
  // The same with a given shell and time limit.
  static Environment with_login_shell_of(Environment env, const fs::path& shell, int timeout_seconds);
  // The merge of a probe's standard output (the answer is the last line
  // that starts with the marker).
  static Environment with_probe_answer(Environment env, std::string_view output);

  // The first executable regular file (links followed) named after the
  // agent's program in the search folders, as found there (a link is
  // returned as the link); nullopt when the agent is not installed.
  std::optional<fs::path> locate(AgentKind kind) const;

  // The folder of the skill `name` for the agent.
  fs::path skill_dir_named(AgentKind kind, std::string_view name) const;
};

// The file names tried for a program in a folder.
std::vector<std::string> executable_names(std::string_view program);

// The absolute entries of a PATH-style value, in order.
std::vector<fs::path> search_dirs(std::string_view path_value);

// The program folders of the Node.js versions installed under a version
// manager's root, in descending path order (textual: 9.4.0 before 22.1.0).
std::vector<fs::path> node_version_bins(const fs::path& root);

// The path of this program that registrations name: `link` itself when it
// resolves to the running executable, else the executable's canonical path.
fs::path stable_binary(const fs::path& running_executable, const fs::path& link = fs::path(kStableLink));

// A path as text for records and people: bytes that are not UTF-8 become
// U+FFFD; extended-length prefixes of other systems are dropped.
std::string display_path(const fs::path& p);

}  // namespace knowledge_core::agents
