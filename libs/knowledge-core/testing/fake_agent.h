// Stand-ins for the agents' command-line programs (`claude`, `codex`) for
// tests: small scripts that record every call and answer the commands this
// program runs as the real ones do, keeping their MCP entries in a
// configuration file of the test's choosing (JSON for claude, TOML for
// codex), never in the real home folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace knowledge_core::testing {

struct FakeAgent {
  enum class Kind { claude, codex };

  Kind kind = Kind::claude;
  std::filesystem::path config;  // where the entries are kept
  std::filesystem::path log;     // one JSON array of arguments per call
  std::string version;           // the "--version" answer; a default per kind when empty
  // Operations ("version", "add", "remove", "list") that exit 1 after
  // writing the message and an empty line on standard error.
  std::map<std::string, std::string> failures;
  // Operations that never answer.
  std::vector<std::string> hangs;
  // When set, every call leaves a `sleep 60` behind that holds the output
  // pipes, its pid written here.
  std::optional<std::filesystem::path> leave_child_pid;

  // Writes the program as `bin_dir`/claude or `bin_dir`/codex and returns its path.
  std::filesystem::path install(const std::filesystem::path& bin_dir) const;

  // The calls recorded so far, oldest first.
  std::vector<std::vector<std::string>> calls() const;
};

}  // namespace knowledge_core::testing
