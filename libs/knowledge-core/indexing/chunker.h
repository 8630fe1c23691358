// Cuts a note into the chunks that the index stores one row (and later one
// vector) each. Lengths are counted in Unicode scalar values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/markdown.h"

namespace knowledge_core::indexing::chunker {

// Same range conventions as markdown::Section; a chunk never leaves its
// section, and the chunks of a note cover its whole text in order.
struct Chunk {
  std::vector<std::string> heading_path;
  std::uint32_t line_start = 1;
  std::uint32_t line_end = 1;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;

  bool operator==(const Chunk&) const = default;
};

// Every chunk stores its section's heading path, so what it keeps of it is
// bounded: each heading's first 200 characters, and no more than 1,000 for
// the whole path (outer headings first; the one that crosses the bound is
// cut, deeper ones are left out). A note then prepares in memory and index
// space proportional to its size however long its headings are.
inline constexpr std::size_t kHeadingCap = 200;
inline constexpr std::size_t kHeadingPathCap = 1000;
std::vector<std::string> capped_headings(const std::vector<std::string>& path);

// A chunk holds at most 800 characters: one paragraph-sized piece of up to
// 800, or several pieces that together stay within 600. Paragraphs (and
// fenced code blocks, blank lines inside included) are kept whole when they
// fit; longer ones are split at lines, and overlong lines at white space.
std::vector<Chunk> chunks(std::string_view text, const markdown::Outline& outline);

}  // namespace knowledge_core::indexing::chunker
