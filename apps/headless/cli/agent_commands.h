// The agent commands of the command line: `agent install|status|uninstall`,
// `mcp config` and `skill export`, over the core's agents module. The table
// handlers (commands.h) find the real environment and this program's path;
// everything below takes them as arguments, so a test can give its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/connect.h"
#include "agents/environment.h"
#include "cli/io.h"
#include "error.h"

namespace mindloft::cli::agent {

namespace kc = knowledge_core;
namespace fs = std::filesystem;

// The vault the agents may read and the folder their new notes go to.
struct Scope {
  fs::path vault;
  std::string inbox = "Inbox_MLF";
};

// Where this program runs: the user's environment, the running executable
// and the link through which it may be installed.
struct Host {
  kc::agents::Environment env;
  fs::path executable;
  fs::path stable_link = fs::path(kc::agents::kStableLink);
};

// The connection to register: the canonical vault, opened once to check it
// and the inbox name.
[[nodiscard]] kc::Result<kc::agents::Connection> connection(const Scope& scope, const fs::path& state,
                                                            const fs::path& executable, const fs::path& stable_link);
// "--only": both agents when absent.
[[nodiscard]] kc::Result<std::vector<kc::agents::AgentKind>> kinds(const std::optional<std::string>& only);

[[nodiscard]] kc::Result<void> print(const kc::agents::AgentReport& report, bool json, const Io& io);
// print, or "IO_ERROR" with every agent's error when any has one.
[[nodiscard]] kc::Result<void> checked(const kc::agents::AgentReport& report, bool json, const Io& io);

[[nodiscard]] kc::Result<void> install(const Host& host, const Scope& scope, const std::optional<std::string>& only,
                                       kc::agents::Parts parts, const fs::path& state, bool json, const Io& io);
[[nodiscard]] kc::Result<void> status(const Host& host, const Scope& scope, const fs::path& state, bool json,
                                      const Io& io);
// The vault may be empty (not given): it only describes what is left.
[[nodiscard]] kc::Result<void> uninstall(const Host& host, const Scope& scope, const std::optional<std::string>& only,
                                         kc::agents::Parts parts, bool json, const Io& io);

[[nodiscard]] kc::Result<void> mcp_config(const Scope& scope, const fs::path& state, const fs::path& executable,
                                          const Io& io);
[[nodiscard]] kc::Result<void> skill(const Scope& scope, const std::optional<fs::path>& output, const fs::path& state,
                                     const fs::path& executable, bool json, const Io& io);

}  // namespace mindloft::cli::agent
