// Replacing a running program's folder and the running program itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace knowledge_core::platform {

// Exchanges two existing paths in one step (renameat2 RENAME_EXCHANGE): at
// no moment is either name missing, so a crash leaves one whole folder
// under each name.
[[nodiscard]] Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Replaces this process by `program` with `arguments` (execv); returns only
// on failure.
[[nodiscard]] Result<void> replace_process(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace knowledge_core::platform
