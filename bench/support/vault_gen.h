// The shared benchmark vault: synthetic notes of mixed Korean, English and
// code (front matter, nested headings, fenced code, lists, links) spread over
// nested folders. Everything depends only on the seed, and note k is the same
// whatever the count, so a bigger vault extends a smaller one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace knowledge_core::bench {

struct GeneratedNote {
  std::string relative_path;  // "/"-separated, ends in ".md"
  std::string text;
};

// The notes of a vault, in memory.
std::vector<GeneratedNote> generate_notes(std::size_t notes, std::uint32_t seed);

// Writes the notes of generate_notes under `root` (created when missing).
Result<void> generate_vault(const std::filesystem::path& root, std::size_t notes, std::uint32_t seed);

}  // namespace knowledge_core::bench
