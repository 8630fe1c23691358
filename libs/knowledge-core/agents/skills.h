// The skill each agent gets beside its MCP entry: a folder "mlf" in the
// agent's skill folder holding "SKILL.md" (when to use the notes, how to use
// the MCP tools) and "cli.md" (the same through the command line), both
// generated from fixed templates and the connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connection.h"
#include "agents/environment.h"
#include "error.h"

namespace knowledge_core::agents {

// The text as one POSIX shell word, in single quotes.
std::string shell_arg(std::string_view text);

// Whether the "SKILL.md" at `skill_md` is this program's skill `name`: it
// starts with the lines "---" and "name: <name>" and carries our heading.
bool is_our_skill_named(const std::filesystem::path& skill_md, std::string_view name);

// The agent's "mlf" skill compared with what would be written now. Whose
// skill it is plays no part: someone else's "mlf" reads as stale.
LinkState skill_state(const Environment& env, AgentKind kind, const Connection& connection);

// Writes the agent's "mlf" skill; files that already match are not touched,
// and someone else's "mlf" is never overwritten. The text for the agent's
// error list when something failed.
std::optional<std::string> write_skill(const Environment& env, AgentKind kind, const Connection& connection);

// Deletes the agent's "mlf" skill when it is ours: only the files this
// program writes, and the folder only when nothing else is left in it. The
// text for the agent's error list when that failed.
std::optional<std::string> remove_skill(const Environment& env, AgentKind kind);

// Deletes the earlier "mindloft" skill when it is ours; failures are ignored.
void remove_previous_skill(const Environment& env, AgentKind kind);

// Writes the files into `folder` (made with its parents when missing) in
// place, in order; the first failure ends the writing.
[[nodiscard]] Result<void> export_skill_files(const std::filesystem::path& folder, const std::vector<SkillFile>& files);

}  // namespace knowledge_core::agents
