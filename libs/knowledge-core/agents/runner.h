// Running an agent's own command-line program (`claude`, `codex`) as a
// short-lived child: a bounded wait, its output collected, and the PATH it
// sees. Every registration, removal and version probe goes through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::agents {

namespace fs = std::filesystem;

// Time-outs in whole seconds.
inline constexpr int kClientTimeoutSeconds = 30;  // every registration command
inline constexpr int kVersionTimeoutSeconds = 8;  // the "--version" probe

// A finished child. A stream that is not valid UTF-8 reads as "".
struct CommandOutput {
  std::string out;
  std::string err;
  bool success = false;  // exited normally with status 0
};

// Runs `program` with `args` and standard input from the null device, with
// "PATH" replaced by `path_value` when given. A non-zero exit is not an error
// here. Start failures are file errors ("NOT_FOUND", "PERMISSION_DENIED",
// ...); a child still running after the time-out is killed with everything
// it started, and the answer is "BUSY".
[[nodiscard]] Result<CommandOutput> run(const fs::path& program, const std::vector<std::string>& args,
                                        const std::optional<std::string>& path_value, int timeout_seconds);

// The PATH for an agent's child: the executable's own folder, then the
// absolute entries of `caller_path`, then the environment's search folders,
// each once. nullopt (inherit the caller's PATH) when the executable's folder
// cannot be written into a PATH value.
std::optional<std::string> command_path(const std::vector<fs::path>& search_dirs, const fs::path& executable,
                                        std::optional<std::string_view> caller_path);
// The same with this process's own PATH.
std::optional<std::string> command_path(const std::vector<fs::path>& search_dirs, const fs::path& executable);

// Runs an agent command whose only interesting answer is whether it worked:
// within kClientTimeoutSeconds, and on a non-zero exit "IO_ERROR" with the
// last line the program wrote (standard error first, else standard output).
[[nodiscard]] Result<void> run_client(const std::vector<fs::path>& search_dirs, const fs::path& executable,
                                      const std::vector<std::string>& args);

}  // namespace knowledge_core::agents
