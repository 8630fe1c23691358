// Reading the agents' files and our skill files as text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace knowledge_core::agents {

// The whole file as UTF-8 text, following links; nullopt when it cannot be
// opened, is not a regular file (a FIFO is not waited on), is larger than
// `limit` bytes, or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p, std::size_t limit);

}  // namespace knowledge_core::agents
