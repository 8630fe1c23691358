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

// A chunk holds at most 800 characters: one paragraph-sized piece of up to
// 800, or several pieces that together stay within 600. Paragraphs (and
// fenced code blocks, blank lines inside included) are kept whole when they
// fit; longer ones are split at lines, and overlong lines at white space.
std::vector<Chunk> chunks(std::string_view text, const markdown::Outline& outline);

}  // namespace knowledge_core::indexing::chunker
