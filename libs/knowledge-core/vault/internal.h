// Helpers shared by the vault's own source files; not part of its interface.
#pragma once

#include <string_view>

namespace knowledge_core::vault::detail {

// The path guard's textual test: valid UTF-8, no leading "/", no backslash,
// colon or control character.
bool plain_relative_text(std::string_view s);

}  // namespace knowledge_core::vault::detail
