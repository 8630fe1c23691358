// Helpers shared by the vault's own source files; not part of its interface.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace knowledge_core {
class Vault;
}

namespace knowledge_core::vault::detail {

// The path guard's textual test: valid UTF-8, no leading "/", no backslash,
// colon or control character.
bool plain_relative_text(std::string_view s);

// Whether `p` is `root` or lies below it, compared component by component.
bool within(const std::filesystem::path& p, const std::filesystem::path& root);

// Creates the missing folders above a note path one at a time, each checked
// by the path guard just before it is made, so no folder is ever created
// through a link that appeared meanwhile.
[[nodiscard]] Result<void> make_parent_folders(const Vault& v, std::string_view note_path);

}  // namespace knowledge_core::vault::detail
